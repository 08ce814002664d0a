#!/usr/bin/env bash
# Checks a board's configuration through any GDB server: the virtual board's stub or OpenOCD in
# front of a real board on an ST-Link. Runs build/host/tools/board_check on the release image.
#   scripts/board-check.sh                    # the server on 127.0.0.1:3333
#   scripts/board-check.sh 127.0.0.1:4444     # another port
#   scripts/board-check.sh --elf other.elf HOST:PORT
# BOARD_CHECK names another build's board_check (the tests run the one they built).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
tool="${BOARD_CHECK:-$repo/build/host/tools/board_check}"
if [[ ! -x "$tool" ]]; then
  echo "board-check: $tool is missing: cmake --preset host && cmake --build build/host --target board_check" >&2
  exit 2
fi
elf="$repo/build/firmware/firmware.elf"
for a in "$@"; do
  [[ "$a" == --elf ]] && exec "$tool" "$@"
done
exec "$tool" --elf "$elf" "$@"
