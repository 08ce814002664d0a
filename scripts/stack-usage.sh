#!/usr/bin/env bash
# Stack use of the firmware image: builds it with -fstack-usage into build/stack, lists every
# function's frame, follows the call graph in the disassembly to the deepest chain from reset
# and from each exception handler, and prints how much of the 0x400-byte stack reservation the
# worst nesting of them takes.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"

usage() {
  cat <<'EOF'
Usage: scripts/stack-usage.sh [--build-dir DIR]

Cross-builds the image exactly as the firmware preset does, plus -fstack-usage (build/stack by
default), then reports:
  - every function in the image: its frame from GCC's .su files, and the bytes its own
    push/sub sp instructions take (the only figure for library code without a .su entry);
  - the call graph from `objdump -d` (bl calls, tail branches, and indirect calls taken to
    reach any function whose address the code holds);
  - the deepest chain from Reset_Handler (thread mode) and from every vector;
  - the worst nesting: thread + SysTick (priority 15) + the CAN receive interrupt (priority 0),
    each exception adding its 32-byte frame plus 4 bytes of alignment; and the same with the
    traps (HardFault, NMI) on top, against the 0x400 bytes the linker script reserves.
Fails on recursion or a frame of dynamic size.
EOF
}

build="$repo/build/stack"
while [[ $# -gt 0 ]]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
  esac
done

flags="-mcpu=cortex-m3 -mthumb -fstack-usage"
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/arm-none-eabi.cmake" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" >/dev/null
elf="$build/firmware.elf"

# -fstack-usage changes no code: say whether this image is the one the firmware preset built.
if [[ -f "$repo/build/firmware/firmware.bin" ]]; then
  if cmp -s <(arm-none-eabi-objcopy -O binary "$elf" /dev/stdout) "$repo/build/firmware/firmware.bin"; then
    echo "image: ${elf#"$repo"/} (byte for byte build/firmware/firmware.bin)"
  else
    echo "image: ${elf#"$repo"/} (differs from build/firmware/firmware.bin: rebuild that one)"
  fi
fi
reserve=$((16#$(arm-none-eabi-nm "$elf" | sed -n 's/^\([0-9a-f]*\) A _Min_Stack_Size$/\1/p')))

# A function's name without the compiler's clone suffixes and C++ decoration, so that the .su
# entries (named after the source) meet the symbols (named after the clone).
key() {
  arm-none-eabi-c++filt | sed -E 's/ \[clone [^]]*\]//g; s/\(anonymous namespace\):://g' |
    sed -E 's/\(.*$//; s/(\.(constprop|part|isra|cold|lto_priv)(\.[0-9]+)?)+$//'
}

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
# .su lines: file:line:col:name <tab> bytes <tab> static|dynamic[,bounded]
# (With LTO they are written at link time beside the image; without, beside each object.)
find "$build" -maxdepth 1 -name '*.su' -exec cat {} + >"$tmp/su.raw"
[[ -d "$build/CMakeFiles/firmware.dir" ]] &&
  find "$build/CMakeFiles/firmware.dir" -name '*.su' -exec cat {} + >>"$tmp/su.raw"
cut -f1 "$tmp/su.raw" | sed 's/^[^:]*:[0-9]*:[0-9]*://' | key >"$tmp/su.keys"
cut -f2,3 "$tmp/su.raw" | paste "$tmp/su.keys" - >"$tmp/su.txt"
arm-none-eabi-objdump -d "$elf" >"$tmp/dis.txt"
sed -n 's/^\([0-9a-f]*\) <\(.*\)>:$/\1 \2/p' "$tmp/dis.txt" >"$tmp/funcs.raw"
cut -d' ' -f2 "$tmp/funcs.raw" | key | paste -d' ' "$tmp/funcs.raw" - >"$tmp/funcs.txt"
arm-none-eabi-objdump -s -j .isr_vector "$elf" | sed -n 's/^ \(8[0-9a-f]*\) \(.*\)$/\1 \2/p' |
  cut -c1-44 >"$tmp/vectors.txt"

awk -v reserve="$reserve" -v exc_frame=36 '
function hex(s,    i, c, v) {
  v = 0; s = tolower(s); sub(/^0x/, "", s)
  for (i = 1; i <= length(s); i++) { c = index("0123456789abcdef", substr(s, i, 1)); v = v * 16 + c - 1 }
  return v
}
function nregs(list,    n, parts, i, r, ends) {  # registers in "{r4, r5, lr}" or "{r4-r7, lr}"
  gsub(/[{} ]/, "", list); n = split(list, parts, ","); r = 0
  for (i = 1; i <= n; i++) {
    if (parts[i] ~ /^r[0-9]+-r[0-9]+$/) { split(parts[i], ends, "-"); r += substr(ends[2], 2) - substr(ends[1], 2) + 1 }
    else r++
  }
  return r
}
function frame(f) { return (key[f] in su) ? su[key[f]] : own[f] }
# Deepest stack from the entry of f, memoised; the best continuation goes to next[f].
function depth(f,    i, g, d, best, via) {
  if (f in memo) return memo[f]
  if (f in active) { recursion = recursion " " f; return 0 }
  active[f] = 1
  best = frame(f); via = ""
  for (i = 1; i <= ncall[f]; i++) {
    g = call[f, i]
    d = (kind[f, i] == "tail") ? depth(g) : frame(f) + depth(g)
    if (d > best) { best = d; via = g }
  }
  delete active[f]
  next_of[f] = via
  memo[f] = best
  return best
}
function chain(f,    s) {
  s = f " (" frame(f) ")"
  while (next_of[f] != "") { f = next_of[f]; s = s " > " f " (" frame(f) ")" }
  return s
}
function add_call(f, g, k) { if (!((f, g, k) in seen)) { seen[f, g, k] = 1; call[f, ++ncall[f]] = g; kind[f, ncall[f]] = k } }

FILENAME ~ /su.txt$/ { k = $1; if (!(k in su) || $2 > su[k]) su[k] = $2; if ($3 !~ /^static$/) qual[k] = $3; next }
FILENAME ~ /funcs.txt$/ { a = hex($1); name[a] = $2; key[$2] = $3; addr[$2] = a; order[++nf] = $2; next }
FILENAME ~ /dis.txt$/ {
  if ($0 ~ /^[0-9a-f]+ <.*>:$/) { cur = substr($2, 2, length($2) - 3); own[cur] = 0; next }
  if (cur == "" || $0 !~ /^ +[0-9a-f]+:\t/) next
  n = split($0, col, "\t"); op = col[3]; args = col[4]
  if (op == ".word") { w = hex(args); if ((w % 2) == 1 && ((w - 1) in name)) taken[name[w - 1]] = 1; next }
  if (op ~ /^push/ || (op ~ /^stmdb/ && args ~ /^sp!/)) { sub(/^sp!, */, "", args); own[cur] += 4 * nregs(args) }
  else if (op ~ /^sub(\.w)?$/ && args ~ /^sp, (sp, )?#/) { sub(/^.*#/, "", args); own[cur] += args + 0 }
  if ((op == "bl" || op ~ /^b(eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?(\.[nw])?$/) && match(args, /<[^>+]+>$/)) {
    g = substr(args, RSTART + 1, RLENGTH - 2)
    if (g != cur) add_call(cur, g, op == "bl" ? "call" : "tail")
  } else if (op == "blx" && args ~ /^r[0-9]+$/) indirect[cur] = indirect[cur] "call"
  else if (op == "bx" && args ~ /^r[0-9]+$/ && args != "lr") indirect[cur] = indirect[cur] "tail"
  next
}
FILENAME ~ /vectors.txt$/ {
  base = hex($1)
  for (i = 2; i <= NF; i++) {
    s = $i; w = hex(substr(s, 7, 2) substr(s, 5, 2) substr(s, 3, 2) substr(s, 1, 2))
    slot = (base - 134217728) / 4 + i - 2
    if (slot > 0 && (w % 2) == 1 && ((w - 1) in name)) vec[slot] = name[w - 1]
  }
  next
}
END {
  # An indirect call may reach any function whose address the code holds.
  for (f in indirect) for (g in taken) {
    if (indirect[f] ~ /call/) add_call(f, g, "call")
    if (indirect[f] ~ /tail/) add_call(f, g, "tail")
  }
  printf "\nevery function in the image (bytes: .su = GCC -fstack-usage; own = its push/sub sp)\n"
  printf "  %-42s %5s %5s  %s\n", "function", ".su", "own", "calls"
  for (i = 1; i <= nf; i++) {
    f = order[i]; callees = ""
    for (j = 1; j <= ncall[f]; j++) callees = callees (j > 1 ? ", " : "") call[f, j] (kind[f, j] == "tail" ? " (tail)" : "")
    if (f in indirect) callees = callees (callees != "" ? ", " : "") "[indirect]"
    s = (key[f] in su) ? su[key[f]] (key[f] in qual ? "!" : "") : "-"
    printf "  %-42s %5s %5d  %s\n", f, s, own[f], callees
    if (key[f] in qual) dynamic = dynamic " " f "(" qual[key[f]] ")"
  }

  split("Reset NMI HardFault MemManage BusFault UsageFault - - - - SVCall DebugMonitor - PendSV SysTick", ename, " ")
  printf "\ndeepest chain from each vector (bytes; the frame of each function in parentheses)\n"
  for (slot = 1; slot < 59; slot++) {
    if (!(slot in vec) || (vec[slot] in done)) continue
    h = vec[slot]; done[h] = 1; d = depth(h)
    label = slot < 16 ? ename[slot] : "IRQ" (slot - 16)
    if (h == "Default_Handler") label = "IRQs other than 20"
    printf "  %-20s %4d  %s\n", label, d, chain(h)
    worst_of[h] = d
  }
  thread = depth(vec[1]); systick = depth(vec[15]); can = depth(vec[36])
  deflt = ("Default_Handler" in worst_of) ? worst_of["Default_Handler"] : 0
  hard = depth(vec[3]); nmi = depth(vec[2])
  service = thread + exc_frame + systick + exc_frame + can
  irq = can > deflt ? can : deflt
  traps = thread + exc_frame + systick + exc_frame + irq + exc_frame + hard + exc_frame + nmi
  printf "\nworst nesting in service: thread %d + SysTick %d+%d + CAN receive %d+%d = %d bytes\n", \
    thread, exc_frame, systick, exc_frame, can, service
  printf "  = %.1f%% of the %d-byte (0x%x) stack reservation\n", 100 * service / reserve, reserve, reserve
  printf "with the traps on top (IRQ 0 level %d, HardFault %d, NMI %d, %d each frame): %d bytes = %.1f%%\n", \
    irq, hard, nmi, exc_frame, traps, 100 * traps / reserve
  if (recursion != "") { printf "recursion through:%s\n", recursion; bad = 1 }
  if (dynamic != "") { printf "frames of dynamic size:%s\n", dynamic; bad = 1 }
  if (traps > reserve) { printf "the worst nesting exceeds the reservation\n"; bad = 1 }
  exit bad
}' "$tmp/su.txt" "$tmp/funcs.txt" "$tmp/dis.txt" "$tmp/vectors.txt" | arm-none-eabi-c++filt
