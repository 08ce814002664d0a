#!/usr/bin/env bash
# Installs what the project needs from Debian's archive, only where it is missing.
# Safe to run again: a machine that already has everything installs nothing.
set -euo pipefail

packages=(
  cmake g++ make ninja-build
  gcc-arm-none-eabi libnewlib-arm-none-eabi binutils-arm-none-eabi
  libgtest-dev libgmock-dev
  libunicorn-dev
  clang clang-format clang-tidy cppcheck
  # Clients nobody here wrote, that the tests point at the board, and the libraries of the
  # board's network front-ends.
  python3-can python3-canmatrix gdb-multiarch sigrok-cli
  # canplayer, with which scripts/bench-run.sh sends a scenario's frames to a real board.
  can-utils
  # The debug path a real board is reached by (OpenOCD over JTAG), another GDB server to hold
  # the board check against (QEMU's), and an independent Thumb-2 decoder (Capstone).
  openocd qemu-system-arm libcapstone-dev
  libcli11-dev libcpp-httplib-dev nlohmann-json3-dev
  chromium chromium-driver python3-selenium
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
