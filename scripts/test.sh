#!/usr/bin/env bash
# Builds the firmware image and the host side, then runs every check: static analysis
# (cppcheck, clang-tidy), the image's stack-use report, and every test (unit tests against the
# fake driver layer, the virtual board's model and system tests on the real image, soak and
# fault injection, the bounded fuzz run, the tools). Prints the wall time of each phase at the
# end, so that a slow CI run says where its minutes went.
set -euo pipefail
cd "$(dirname "$0")/.."

timings=()
phase() {  # phase NAME COMMAND...: runs the command and notes how long it took
  local name="$1" start=$SECONDS
  shift
  local rc=0
  "$@" || rc=$?
  timings+=("$(printf '%-16s %4d s' "$name" $((SECONDS - start)))")
  [[ $rc -eq 0 ]] || { timings[-1]+=" (failed, exit status $rc)"; return "$rc"; }
}
report() {
  [[ ${#timings[@]} -gt 0 ]] || return 0
  echo "phases (wall time):"
  printf '  %s\n' "${timings[@]}"
}
trap report EXIT

jobs=$(nproc)
phase build bash scripts/build.sh
phase static-analysis bash scripts/static-analysis.sh --jobs "$jobs"
phase stack-usage bash scripts/stack-usage.sh
phase ctest ctest --preset host -j "$jobs"
