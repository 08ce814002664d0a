#!/usr/bin/env bash
# Builds the fuzzers (tests/fuzz) with clang++ and runs one of them on its seed corpus: the
# command fuzzer (the default) or a parser of outside input (--fuzzer NAME).
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
Usage: scripts/fuzz.sh [options]

Builds tests/fuzz as its own CMake project with clang++ (libFuzzer, AddressSanitizer,
UndefinedBehaviorSanitizer) and fuzzes the application on the host fake driver layer with
sequences of CAN frames, end switch levels, elapsed time and control-loop passes, checking the
controller's invariants after every step. Starts from the seed corpus tests/fuzz/corpus. New
inputs go to <build-dir>/corpus-ci, emptied first, for a --runs run, whose random seed is
fixed too (every bounded run tries the same inputs); and to <build-dir>/corpus-new, kept, for
a --time run. A failing input goes to <build-dir>/crash-*.

Options:
  --runs N          stop after N inputs (default 30000, what CI runs)
  --time S          stop after S seconds instead (a long run: --time 3600)
  --jobs J          J fuzzing processes in parallel (with --time; default 1)
  --build-dir DIR   build directory (default build/fuzz)
  --cxx PATH        clang++ to use (default clang++)
  --seeds           rewrite tests/fuzz/corpus from tests/fuzz/seeds.cpp, then stop
  --fuzzer NAME     which parser of outside input to fuzz (default command):
                      command     the application, with frames, switches, time and passes
                      inputs      the virtual board's file readers (candump logs, switch
                                  events, expectations), from tests/fuzz/input_corpus
                      socketcand  the live bench's socketcand protocol lines
                      gdb         the GDB stub's packet framing and request decoding
                      web         the web bench's request bodies
                      can_bits    the virtual board's bit-level CAN receiver: random bit
                                  streams and clock errors, from tests/fuzz/can_bits_corpus
                      pass-skip   the board's pass skip against plain execution: generated
                                  loop programs, one a seed, run with the skip on and off
                                  (built in build/host; --runs counts programs, from seed 1;
                                  --time with --jobs runs on from a seed of the clock's)
  --no-build        run what an earlier call built (CTest builds once, then fuzzes)
  --build-only      build every fuzzer, then stop
  -h, --help        this text

Examples:
  scripts/fuzz.sh                      # the bounded CI run
  scripts/fuzz.sh --time 3600 --jobs 8 # an hour on eight cores
  scripts/fuzz.sh --fuzzer pass-skip --time 3600 --jobs 4
  build/host/tests/fuzz/pass_skip_fuzzer --seed N --print  # replay one program
  build/fuzz/command_fuzzer crash-...  # replay one input
EOF
}

runs=30000
time_s=""
jobs=1
build_dir="$repo/build/fuzz"
cxx=clang++
seeds=0
fuzzer=command
build=1
build_only=0
while [[ $# -gt 0 ]]; do
  case "$1" in
    --fuzzer) fuzzer="$2"; shift 2 ;;
    --runs) runs="$2"; shift 2 ;;
    --time) time_s="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --build-dir) build_dir="$2"; shift 2 ;;
    --cxx) cxx="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --seeds) seeds=1; shift ;;
    --fuzzer) fuzzer="$2"; shift 2 ;;
    --no-build) build=0; shift ;;
    --build-only) build_only=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done

# The pass skip's generator needs the board, so it is built with the host build, not here.
if [[ "$fuzzer" == pass-skip ]]; then
  host="$repo/build/host"
  if [[ $build -eq 1 ]]; then
    cmake --preset host -S "$repo" >/dev/null
    cmake --build "$host" -j "$(nproc)" --target pass_skip_fuzzer >/dev/null
  fi
  [[ $build_only -eq 1 ]] && exit 0
  if [[ -n "$time_s" ]]; then
    exec "$host/tests/fuzz/pass_skip_fuzzer" --seed "$(date +%s)000" --time "$time_s" --jobs "$jobs"
  fi
  exec "$host/tests/fuzz/pass_skip_fuzzer" --seed 1 --count "$runs"
fi

# Each fuzzer: its binary, its committed seeds, the longest input it is given and the prefix
# of its scratch directories and findings in the build directory.
case "$fuzzer" in
  command) binary=command_fuzzer; corpus=corpus; max_len=2048; prefix="" ;;
  inputs) binary=input_fuzzer; corpus=input_corpus; max_len=4096; prefix=input- ;;
  socketcand) binary=socketcand_fuzzer; corpus=socketcand_corpus; max_len=4096; prefix=socketcand- ;;
  gdb) binary=gdb_packet_fuzzer; corpus=gdb_corpus; max_len=8192; prefix=gdb- ;;
  web) binary=request_fuzzer; corpus=corpus-requests; max_len=4097; prefix=web- ;;
  can_bits) binary=can_bits_fuzzer; corpus=can_bits_corpus; max_len=300; prefix=can-bits- ;;
  *) echo "unknown fuzzer: $fuzzer (command, inputs, socketcand, gdb, web, pass-skip or can_bits)" >&2; exit 2 ;;
esac
corpus="$repo/tests/fuzz/$corpus"

if [[ $build -eq 1 ]]; then
  cmake -S "$repo/tests/fuzz" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
fi
[[ $build_only -eq 1 ]] && exit 0

if [[ $seeds -eq 1 ]]; then
  rm -f "$repo"/tests/fuzz/corpus/*
  mkdir -p "$repo/tests/fuzz/corpus"
  exec "$build_dir/fuzz_seeds" "$repo/tests/fuzz/corpus"
fi

args=(-max_len="$max_len" -artifact_prefix="$build_dir/$prefix")
if [[ -n "$time_s" ]]; then
  scratch="$build_dir/${prefix}corpus-new"
  args+=(-max_total_time="$time_s")
  if [[ "$jobs" -gt 1 ]]; then
    args+=(-fork="$jobs")
  fi
else
  scratch="$build_dir/${prefix}corpus-ci"
  rm -rf "$scratch"
  args+=(-runs="$runs" -seed=1)
fi
mkdir -p "$scratch"
exec "$build_dir/$binary" "${args[@]}" "$scratch" "$corpus"
