#!/usr/bin/env bash
# The board check stands without the virtual board: copies the source tree without Sim/ (and
# without build output), configures the host build with the virtual board off, builds
# board_check and checks that it runs. Fails if anything the check needs still lives in Sim/.
#   tests/gdb/build_without_sim.sh REPO SCRATCH_DIR
set -euo pipefail
repo="$1"
work="$2"
rm -rf "$work"
mkdir -p "$work/src"
tar -C "$repo" --exclude=./build --exclude=./.git --exclude=./Sim -cf - . | tar -C "$work/src" -xf -
[[ ! -e "$work/src/Sim" ]] || { echo "Sim/ was copied" >&2; exit 1; }
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMC_SIM=OFF \
  -DMC_SIM_PERIPH=OFF -DMC_UNIT_TESTS=OFF > "$work/configure.log" ||
  { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target board_check -j 2 > "$work/build.log" ||
  { tail -40 "$work/build.log"; exit 1; }
"$work/build/tools/board_check" --help | grep -q "Exit status"
echo "board_check built and ran without Sim/"
rm -rf "$work"
