#!/usr/bin/env bash
# The board's own VCD, turned by sigrok-cli into a session file and back into a VCD with its
# channels renamed, checked by capture_check through a channel map: the same verdict on every
# line as the run's own --expect check (a halt line, which a capture cannot show, is skipped).
# The session file itself, read through sigrok-cli, gives them too.
# The run lasts 0.1 s longer than the lines need, so that the capture covers them from a start
# line that rises later than usual (an image with a slower set-up).
# usage: roundtrip.sh VBOARD CAPTURE_CHECK IMAGE SCENARIO_DIR OUT_DIR
set -euo pipefail
vboard=$1 check=$2 image=$3 dir=$4 out=$5
name=$(basename "$dir")
expect="$dir/$name.expect"
mkdir -p "$out"
span=$("$check" --print-length --expect "$expect" | awk '{ printf "%.6fs", $1 + 0.1 }')
rm -f "$out"/trace.* "$out"/back.vcd

set +e
"$vboard" "$image" --can "$dir/frames.log" --switches "$dir/switches.txt" --for "$span" \
  --expect "$expect" --vcd "$out/trace.vcd" >"$out/in-run.txt" 2>"$out/vboard.log"
in_run_rc=$?
set -e
[ "$in_run_rc" -le 1 ] || { cat "$out/vboard.log"; exit 2; }

# 1 us samples: the board's 1 ns time stamps would make sigrok-cli take minutes; a microsecond
# is finer than any line's tolerance, and capture_check allows a sample at each edge.
sigrok-cli -I vcd:downsample=1000 -i "$out/trace.vcd" -o "$out/trace.sr"
renames=PB6_X_step=D0,PB13_X_dir=D1,PB7_Y_step=D2,PB15_Y_dir=D3,PB14_start=D4,PA4_led=D5
renames+=,PB9_forward_limit=D6,PB0_backward_limit=D7,PB1_right_limit=D8,PB8_left_limit=D9
sigrok-cli -i "$out/trace.sr" -C "$renames" -O vcd -o "$out/back.vcd"

# A verdict per line: ok, FAIL or skip with the line's text, the measured value left out.
verdicts() {
  sed -n 's/^expect: ok   \(.*\) (.*)$/ok \1/p; s/^expect: FAIL [^:]*:[0-9]*: \(.*\): measured .*$/FAIL \1/p;
          s/^expect: skip \(.*\) (.*)$/skip \1/p' "$1"
}
verdicts "$out/in-run.txt" | sed 's/^ok \(never halted\|halted.*\)$/skip \1/' >"$out/in-run.verdicts"
[ -s "$out/in-run.verdicts" ] || { echo "no verdicts from the run"; cat "$out/in-run.txt"; exit 1; }
status=0
for capture in back.vcd trace.sr; do
  set +e
  if [ "$capture" = back.vcd ]; then
    "$check" "$out/back.vcd" --expect "$expect" --map D0=PB6,D1=PB13,D2=PB7,D3=PB15,D4=PB14 \
      --map D5=PA4,D6=PB9,D7=PB0,D8=PB1,D9=PB8 >"$out/$capture.txt" 2>&1
  else
    "$check" "$out/trace.sr" --expect "$expect" >"$out/$capture.txt" 2>&1
  fi
  rc=$?
  set -e
  verdicts "$out/$capture.txt" >"$out/$capture.verdicts"
  if ! diff -u "$out/in-run.verdicts" "$out/$capture.verdicts" || [ "$rc" -ne "$in_run_rc" ]; then
    echo "$capture: verdicts or exit status ($rc, the run's $in_run_rc) differ from the run's"
    cat "$out/$capture.txt"
    status=1
  fi
done
cat "$out/back.vcd.txt"
exit $status
