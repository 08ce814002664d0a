#!/usr/bin/env bash
# Static analysis of every C and C++ source in Core/, Platform/, common/, Sim/, tools/ and tests/:
# clang-format's layout check, then cppcheck and clang-tidy in each build configuration a
# source is compiled in (host with the fake driver layer, the firmware cross build, the clang
# fuzz build). Exits non-zero on any finding. The checks are .clang-format, .clang-tidy and
# .cppcheck-suppressions at the repo root; every check turned off there says why.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
Usage: scripts/static-analysis.sh [--build-dir DIR] [--jobs N]

  --build-dir DIR  where the compile databases are configured (default build/static-analysis)
  --jobs N         parallel analyser processes (default: all cores)

Checks every tracked C/C++ file against .clang-format, configures (does not build) three
compile databases, checks that every .c/.cpp file under
Core/ Platform/ common/ Sim/ tools/ tests/ is in at least one, then runs cppcheck on each database and
clang-tidy on each source in each configuration. The path-sensitive clang analyzer runs on the
product code; test sources get every other check (the analyzer costs four times as much on
GoogleTest's macros and the tests run under the sanitizers anyway).
EOF
}

out="$repo/build/static-analysis"
jobs="$(nproc)"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) out="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
log="$out/findings.txt"
: >"$log"

# --- compile databases
echo "configuring compile databases in $out"
# Without the test targets' precompiled gtest.h: the analysers read each source as it is written.
cmake -S "$repo" -B "$out/host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$out/host.log"
# The firmware database also holds the test images' one-wrong-setting sources (tests/gdb).
cmake -S "$repo" -B "$out/firmware" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-none-eabi.cmake" \
  -DMC_FIRMWARE_VARIANT="can_prescaler;led_mode;systick_reload" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$out/firmware.log"
cmake -S "$repo/tests/fuzz" -B "$out/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >"$out/fuzz.log"

# clang reads the cross build's commands once GCC-only options are gone and it is told the
# target and where newlib's headers are.
newlib_inc="$(echo | arm-none-eabi-gcc -xc -E -v - 2>&1 | sed -n 's|^ \(.*arm-none-eabi/include\)$|\1|p' | tail -1)"
mkdir -p "$out/firmware-clang"
sed -e 's| -flto=auto||g; s| -fno-fat-lto-objects||g; s| -fno-partial-inlining||g' \
  -e 's| -fno-expensive-optimizations||g; s| -fno-if-conversion||g; s| -fno-tree-tail-merge||g' \
  -e "s|\(/arm-none-eabi-g[c+][c+]\) |\1 --target=arm-none-eabi -isystem $newlib_inc |" \
  "$out/firmware/compile_commands.json" >"$out/firmware-clang/compile_commands.json"

# The source files of a database, one per line.
sources_of() { sed -n 's|^ *"file": "\(.*\)",\{0,1\}$|\1|p' "$1/compile_commands.json"; }

# --- every source is in some configuration
missing=0
while IFS= read -r f; do
  if ! grep -qxF "$f" <(sources_of "$out/host"; sources_of "$out/firmware"; sources_of "$out/fuzz"); then
    echo "not analysed (in no build): ${f#"$repo"/}" | tee -a "$log"
    missing=$((missing + 1))
  fi
done < <(find "$repo/Core" "$repo/Platform" "$repo/common" "$repo/Sim" "$repo/tools" "$repo/tests" \
           \( -name '*.cpp' -o -name '*.c' \) -type f | sort)

# --- formatting: every tracked C and C++ file as the repo's .clang-format lays it out
echo "clang-format"
cd "$repo"
git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror 2>&1 |
  grep -E '^[^ ].*: (warning|error): ' | sed "s|^$repo/||" | tee -a "$log" || true

# --- cppcheck
echo "cppcheck"
cd "$repo"  # reports, and the suppressions' patterns, are relative to the current directory
for db in host firmware fuzz; do
  cppcheck --project="$out/$db/compile_commands.json" --std=c++17 --library=googletest \
    --enable=warning,style,performance,portability --inline-suppr \
    --suppressions-list="$repo/.cppcheck-suppressions" -j "$jobs" --quiet \
    --cppcheck-build-dir="$(mkdir -p "$out/cppcheck-$db" && echo "$out/cppcheck-$db")" \
    --template='{file}:{line}: {severity} [{id}] {message}' 2>&1 |
    sed "s|^$repo/||" | tee -a "$log"
done

# --- clang-tidy: host and firmware configurations, plus the fuzz build's sources that it
# compiles differently from the host build
echo "clang-tidy"
# A source of both the host and the fuzz build is analysed once when clang, given each build's
# command, preprocesses it to the same text (line markers included, so from the same headers):
# clang-tidy then sees the same translation unit twice. Any difference in a definition, an
# include directory that finds another header or a forced include keeps both runs.
same_in_host_and_fuzz() {
  /usr/bin/python3 - "$out/host/compile_commands.json" "$out/fuzz/compile_commands.json" <<'PY'
import hashlib, json, shlex, subprocess, sys
def commands(path):
    return {e["file"]: e for e in json.load(open(path))}
def preprocessed(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    out, skip = ["clang++"], False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
        elif a not in ("-c", "-MD", "-MMD") and a != entry["file"]:
            out.append(a)
    run = subprocess.run(out + ["-E", entry["file"], "-o", "-"], cwd=entry["directory"],
                         capture_output=True)
    return hashlib.sha256(run.stdout).hexdigest() if run.returncode == 0 else None
host, fuzz = commands(sys.argv[1]), commands(sys.argv[2])
for f in sorted(set(host) & set(fuzz)):
    a = preprocessed(host[f])
    if a is not None and a == preprocessed(fuzz[f]):
        print(f)
PY
}
same_in_host_and_fuzz >"$out/fuzz-same-as-host.txt"
tidy_list="$out/tidy-jobs.txt"
: >"$tidy_list"
for db in host firmware-clang fuzz; do
  while IFS= read -r f; do
    # (grep reads the whole list: with pipefail, a grep -q that stops early fails the pipe)
    if [[ $db == fuzz ]] && grep -qxF "$f" "$out/fuzz-same-as-host.txt"; then
      continue  # the same translation unit: analysed in the host build
    fi
    echo "$db $f" >>"$tidy_list"
  done < <(sources_of "$out/$db" | sort -u)
done
# The longest runs first, so that no core waits on one of them at the end: the sources that
# hold the header-only libraries' templates (CLI11, cpp-httplib, nlohmann/json), where the
# path-sensitive analyzer spends most, then the other product sources it analyses, then tests.
tidy_rank() {
  local db f
  while read -r db f; do
    if grep -qE '#include [<"](CLI/|httplib|nlohmann/)' "$f"; then
      echo "0 $db $f"
    elif [[ $f == */tests/* ]]; then
      echo "2 $db $f"
    else
      echo "1 $db $f"
    fi
  done <"$tidy_list" | sort -s -k1,1n | cut -d' ' -f2-
}
tidy_rank >"$tidy_list.ranked"
# Each run's findings are kept under a key of its compile command, the check configuration
# and the content of the source and everything it includes (scripts/tidy_cache_keys.py): a
# run whose key is unchanged is not repeated. Keys no run has now are dropped.
cache="$out/tidy-cache"
mkdir -p "$cache"
config_hash="$( (clang-tidy --version; cat "$repo/.clang-tidy" "$repo/scripts/static-analysis.sh" \
  "$repo/scripts/tidy_cache_keys.py") | sha256sum | cut -d' ' -f1)"
/usr/bin/python3 "$repo/scripts/tidy_cache_keys.py" "$out" "$jobs" "$config_hash" \
  <"$tidy_list.ranked" >"$tidy_list"
rm "$tidy_list.ranked"
reused=0
declare -A live_keys=()
while read -r _ _ k; do
  [[ $k != - ]] || continue
  live_keys[$k]=1
  [[ -f $cache/$k ]] && reused=$((reused + 1))
done <"$tidy_list"
for c in "$cache"/*; do
  [[ -e $c ]] || continue
  [[ -n ${live_keys[$(basename "$c")]:-} ]] || rm -f "$c"
done
tidy_one() {
  local db="$1" f="$2" k="$3" extra=()
  if [[ $k != - && -f $CACHE/$k ]]; then
    cat "$CACHE/$k"
    return
  fi
  [[ $f == */tests/* ]] && extra=(--checks=-clang-analyzer-*)
  # A finding names its file; an error that names none (an argument clang does not know, a
  # command it cannot run) means the file went unanalysed, and counts as a finding too.
  local found rc
  found="$(clang-tidy -p "$OUT/$db" --quiet "${extra[@]}" "$f" 2>/dev/null)" && rc=0 || rc=$?
  found="$(sed -E "s|^error: |$f: error: |" <<<"$found" | grep -E '^[^ ].*: (warning|error): ')" || true
  [[ -n $found ]] && echo "$found"
  # Kept only from a run that ended by itself (0, or 1 with findings), never from one stopped
  # by a signal.
  if [[ $k != - && ($rc -eq 0 || $rc -eq 1) ]]; then
    printf '%s' "${found:+$found$'\n'}" >"$CACHE/$k.$$" && mv "$CACHE/$k.$$" "$CACHE/$k"
  fi
  return 0
}
export -f tidy_one
export OUT="$out" CACHE="$cache"
xargs -P "$jobs" -L 1 bash -c 'tidy_one "$0" "$1" "$2"' <"$tidy_list" | sort -u |
  sed "s|^$repo/||" | tee -a "$log"

findings=$(grep -c . "$log" || true)
runs=$(wc -l <"$tidy_list")
echo "clang-tidy: $reused of $runs runs reused from ${cache#"$repo"/}, $((runs - reused)) analysed"
echo "static analysis: $findings finding(s) in $runs clang-tidy runs" \
  "and 3 cppcheck projects (missing sources: $missing); list in ${log#"$repo"/}"
[[ $findings -eq 0 ]]
