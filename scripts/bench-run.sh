#!/usr/bin/env bash
# Runs one scenario (frames.log, switches.txt, NAME.expect) on the virtual board or on a real
# board on the bench, and checks the capture of its pins against the expectations with
# capture_check: both targets print the same 'expect:' lines and end in the same verdict.
set -euo pipefail

usage() {
  cat <<'TXT'
usage: scripts/bench-run.sh SCENARIO_DIR --target virtual|bench [options]

Both targets:
  --out DIR          where the capture, the logs and the report go (default build/bench-run/NAME)
  --for T            how long to run, e.g. 5s (default: what the expectations need, plus 0.5 s)
  --junit FILE       also write a JUnit XML report
  --clock-error X%   a real board's clock error (default 0% virtual, 1% bench)
  --latency T        how late a frame may reach the board (default 20ms virtual, 10ms bench)
  --build DIR        the host build with vboard and capture_check (default build/host)

virtual: the board runs with --live, the frames go through its socketcand port at their times
(python-can), the end switches follow switches.txt, and its VCD is the capture.
  --image ELF        the firmware image (default build/firmware/firmware.elf)

bench: the frames go out on a SocketCAN interface with canplayer, a sigrok analyser captures
the step, direction and start lines, and the board is reset once the capture runs.
  --can-iface IFACE  the SocketCAN interface the board's bus is on (e.g. can0)
  --driver DRIVER    the analyser's sigrok driver (e.g. fx2lafw)
  --channels MAP     analyser channel -> pin, e.g. D0=PB6,D1=PB13,D2=PB7,D3=PB15,D4=PB14
  --map-file FILE    the same, one CHANNEL=PIN a line (instead of or beside --channels)
  --samplerate HZ    the analyser's sample rate (default 1000000)
  --reset-cmd CMD    resets the board (default: OpenOCD through an ST-Link, 'reset run')
  --lead T           how long the capture runs before the reset (default 1s)

Exit status: 0 every expectation met, 1 one failed, 2 bad arguments or a run or capture that
could not be made or checked.
TXT
}

die() {
  echo "bench-run: $*" >&2
  exit 2
}

[ $# -ge 1 ] || { usage >&2; exit 2; }
case "$1" in -h | --help) usage; exit 0 ;; esac
dir=${1%/}
shift
[ -d "$dir" ] || die "$dir is not a scenario directory"
name=$(basename "$dir")
target="" out="" span="" junit="" clock="" latency="" build=build/host
image=build/firmware/firmware.elf iface="" driver="" channels="" map_file=""
samplerate=1000000 lead=1s
reset_cmd='openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c "init; reset run; shutdown"'
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || die "$1 needs a value"
  case "$1" in
    --target) target=$2 ;;
    --out) out=$2 ;;
    --for) span=$2 ;;
    --junit) junit=$2 ;;
    --clock-error) clock=$2 ;;
    --latency) latency=$2 ;;
    --build) build=$2 ;;
    --image) image=$2 ;;
    --can-iface) iface=$2 ;;
    --driver) driver=$2 ;;
    --channels) channels=$2 ;;
    --map-file) map_file=$2 ;;
    --samplerate) samplerate=$2 ;;
    --reset-cmd) reset_cmd=$2 ;;
    --lead) lead=$2 ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  shift 2
done

expect_file="$dir/$name.expect"
for f in frames.log switches.txt "$name.expect"; do
  [ -r "$dir/$f" ] || die "$dir/$f is missing: a scenario holds frames.log, switches.txt and NAME.expect"
done
check="$build/tools/capture_check"
[ -x "$check" ] || die "$check is not built (cmake --build $build --target capture_check)"
out=${out:-build/bench-run/$name}
mkdir -p "$out"

# Seconds from a time with a unit, for sleep and sigrok-cli.
seconds_of() {
  awk -v t="$1" 'BEGIN {
    u = t; sub(/^[0-9.]+/, "", u); n = substr(t, 1, length(t) - length(u))
    f = (u == "s") ? 1 : (u == "ms") ? 1e-3 : (u == "us") ? 1e-6 : -1
    if (n == "" || f < 0) exit 1
    printf "%.6f", n * f }' || die "'$1' is not a time with a unit (s, ms, us)"
}
if [ -z "$span" ]; then
  need=$("$check" --print-length --expect "$expect_file") || exit 2
  span_s=$(awk -v n="$need" 'BEGIN { printf "%.6f", n + 0.5 }')
else
  span_s=$(seconds_of "$span")
fi

case "$target" in
  virtual)
    clock=${clock:-0%}
    latency=${latency:-20ms}
    vboard="$build/Sim/vboard"
    [ -x "$vboard" ] || die "$vboard is not built"
    capture="$out/capture.vcd"
    rm -f "$capture"
    # The sender starts the board and sends each frame at its stamp from the moment the board
    # says it listens, which is when its emulated time starts.
    if ! /usr/bin/python3 "$(dirname "$0")/bench-send.py" "$dir/frames.log" \
      --board-log "$out/vboard.log" -- "$vboard" "$image" --live --socketcand 0 \
      --switches "$dir/switches.txt" --for "${span_s}s" --vcd "$capture" \
      --record-can "$out/frames.sent.log" 2>"$out/send.log"; then
      cat "$out/vboard.log" "$out/send.log" >&2
      die "the virtual run failed"
    fi
    ;;
  bench)
    clock=${clock:-1%}
    latency=${latency:-10ms}
    [ -n "$iface" ] || die "--target bench needs --can-iface (the SocketCAN interface)"
    [ -n "$driver" ] || die "--target bench needs --driver (the analyser's sigrok driver)"
    [ -n "$channels$map_file" ] || die "--target bench needs --channels or --map-file"
    command -v canplayer >/dev/null || die "canplayer is missing (Debian's can-utils)"
    command -v sigrok-cli >/dev/null || die "sigrok-cli is missing"
    # The analyser's channels, in map order.
    chans=$( { tr ',' '\n' <<<"$channels"; [ -z "$map_file" ] || sed 's/#.*//' "$map_file"; } |
      sed -n 's/^[[:space:]]*\([^=[:space:]]*\)[=[:space:]].*/\1/p' | paste -sd, -)
    lead_s=$(seconds_of "$lead")
    ms=$(awk -v a="$lead_s" -v b="$span_s" 'BEGIN { printf "%d", (a + b) * 1000 + 0.5 }')
    capture="$out/capture.sr"
    rm -f "$capture"
    echo "bench-run: capturing $chans with $driver at $samplerate Hz for $ms ms" >&2
    sigrok-cli -d "$driver" --config "samplerate=$samplerate" --time "$ms" -C "$chans" \
      -o "$capture" >"$out/sigrok.log" 2>&1 &
    analyser=$!
    sleep "$lead_s"
    if [ "$(grep -cv '^[[:space:]]*\(#\|$\)' "$dir/switches.txt")" -gt 0 ]; then
      echo "bench-run: $dir/switches.txt moves end switches: the bench must do that itself" \
        "at those times; this script drives no switch" >&2
    fi
    bash -c "$reset_cmd" >"$out/reset.log" 2>&1 || {
      kill "$analyser" 2>/dev/null || true
      cat "$out/reset.log" >&2
      die "the reset command failed: $reset_cmd"
    }
    # canplayer sends the log's first frame at once and the rest at their spacing: it starts
    # at the first frame's stamp from the reset. The log's interface becomes IFACE.
    first=$(sed -n 's/^(\([0-9.]*\)).*/\1/p' "$dir/frames.log" | sort -g | head -1)
    log_iface=$(awk 'NF >= 2 { print $2; exit }' "$dir/frames.log")
    sleep "${first:-0}"
    canplayer -I "$dir/frames.log" "$iface=$log_iface" >"$out/canplayer.log" 2>&1 || {
      kill "$analyser" 2>/dev/null || true
      cat "$out/canplayer.log" >&2
      die "canplayer failed on $iface"
    }
    wait "$analyser" || { cat "$out/sigrok.log" >&2; die "sigrok-cli could not capture"; }
    ;;
  "") die "no --target given (virtual or bench)" ;;
  *) die "--target is virtual or bench, not '$target'" ;;
esac

args=("$capture" --expect "$expect_file" --clock-error "$clock" --latency "$latency")
[ -z "$channels" ] || args+=(--map "$channels")
[ -z "$map_file" ] || args+=(--map-file "$map_file")
[ -z "$junit" ] || args+=(--junit "$junit")
set +e
"$check" "${args[@]}"
rc=$?
set -e
case $rc in
  0) echo "bench-run: $name on $target: PASS" ;;
  1) echo "bench-run: $name on $target: FAIL" ;;
  *) echo "bench-run: $name on $target: the capture could not be checked" ;;
esac
exit $rc
