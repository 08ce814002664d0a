#!/usr/bin/env bash
# Builds the firmware image and the host side, then runs every check: static analysis
# (cppcheck, clang-tidy), the image's stack-use report, and every test (unit tests against the
# fake driver layer, the virtual board's model and system tests on the real image, soak and
# fault injection, the bounded fuzz run, the tools). Prints the wall time of each phase at the
# end, so that a slow CI run says where its minutes went.
#
# Static analysis needs no build, only configured compile databases, so it runs alongside the
# build and the tests at idle priority (SCHED_IDLE): it takes the cores only while nothing else
# wants them, the link steps at the end of the build and the live tests that keep real time,
# and never slows a build step or a test. Its findings are printed after the tests. A clang-tidy
# run whose source, headers, command and checks are unchanged since the last analysis in this
# tree is taken from its cache (the phase table says how many).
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

jobs=$(nproc)
analysis_log=build/static-analysis.log
analysis_pid=
stop_analysis() {
  [[ -n $analysis_pid ]] && kill -- -"$analysis_pid" 2>/dev/null || true
}
trap 'stop_analysis; report' EXIT

# The analysers need the cross compiler's headers: install what is missing first.
bash scripts/install-deps.sh
mkdir -p build
analysis_start=$SECONDS
set -m  # the analysis gets a process group of its own, so that an early exit stops all of it
chrt --idle 0 bash scripts/static-analysis.sh --jobs "$jobs" >"$analysis_log" 2>&1 &
analysis_pid=$!
set +m

rc=0
phase build bash scripts/build.sh || rc=$?
if [[ $rc -eq 0 ]]; then
  phase stack-usage bash scripts/stack-usage.sh || rc=$?
  phase ctest ctest --preset host -j "$jobs" || rc=$?
fi

if [[ $rc -ne 0 ]]; then
  exit "$rc"  # the trap stops the analysis
fi
echo "waiting for static analysis (since $((SECONDS - analysis_start)) s, log in $analysis_log)"
analysis_rc=0
wait "$analysis_pid" || analysis_rc=$?
analysis_pid=
cat "$analysis_log"
# What the analysis took from its cache: "clang-tidy: 250 of 262 runs reused from ...".
reused="$(sed -n 's/^clang-tidy: \([0-9]* of [0-9]* runs reused\).*/\1/p' "$analysis_log")"
timings+=("$(printf '%-16s %4d s (from the start, alongside build and tests; %s)' \
  static-analysis $((SECONDS - analysis_start)) "clang-tidy: ${reused:-no cache}")")
if [[ $analysis_rc -ne 0 ]]; then
  timings[-1]+=" (failed, exit status $analysis_rc)"
  exit "$analysis_rc"
fi
