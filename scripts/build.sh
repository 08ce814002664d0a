#!/usr/bin/env bash
# Installs what is missing, builds the firmware image (build/firmware) and the host side
# (build/host). Arguments name host targets to build (default: all of them).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset firmware >/dev/null
cmake --build build/firmware -j "$jobs"
cmake --preset host >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build/host -j "$jobs" "${targets[@]}"
