#!/usr/bin/env bash
# Builds the firmware image and the host side, then runs every check: static analysis
# (cppcheck, clang-tidy), the image's stack-use report, and every test (unit tests against the
# fake driver layer, the virtual board's model and system tests on the real image, soak and
# fault injection, the bounded fuzz run, the tools).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh
jobs=$(nproc)

bash scripts/static-analysis.sh --jobs "$jobs"
bash scripts/stack-usage.sh
ctest --preset host -j "$jobs"
