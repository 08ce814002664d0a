#!/usr/bin/env bash
# bench-run.sh --target bench with stand-ins for sigrok-cli, openocd and canplayer that record
# their arguments: the capture starts first and runs for the lead and the scenario, the reset
# follows, then canplayer sends the log on the named interface; the stand-in analyser hands
# back a session file of the virtual board's run, and the check prints its verdicts.
# usage: bench_target.sh REPO VBOARD IMAGE BUILD_DIR OUT_DIR
set -euo pipefail
repo=$1 vboard=$2 image=$3 build=$4 out=$5
rm -rf "$out"
mkdir -p "$out/bin"
real_sigrok=$(command -v sigrok-cli)
record="$out/commands.txt"

# What a real analyser would have captured: the board's pins on channels D0..D4.
"$vboard" "$image" --can "$repo/examples/jog/frames.log" --for 4.5s --vcd "$out/board.vcd" \
  >/dev/null
"$real_sigrok" -I vcd:downsample=1000 -i "$out/board.vcd" \
  -C PB6_X_step=D0,PB13_X_dir=D1,PB7_Y_step=D2,PB15_Y_dir=D3,PB14_start=D4 -o "$out/analyser.sr"

cat >"$out/bin/sigrok-cli" <<STANDIN
#!/usr/bin/env bash
# A capture writes the prepared session; a conversion (-i) is the real sigrok-cli's.
for a in "\$@"; do [ "\$a" = -i ] && exec "$real_sigrok" "\$@"; done
echo "sigrok-cli \$*" >>"$record"
while [ \$# -gt 0 ]; do [ "\$1" = -o ] && cp "$out/analyser.sr" "\$2"; shift; done
STANDIN
for tool in openocd canplayer; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\n' "$tool" "$record" >"$out/bin/$tool"
done
chmod +x "$out/bin"/*

cd "$repo"
fail() {
  echo "FAIL: $*"
  exit 1
}
PATH="$out/bin:$PATH" scripts/bench-run.sh examples/jog --target bench --can-iface can1 \
  --driver fx2lafw --channels D0=PB6,D1=PB13,D2=PB7,D3=PB15,D4=PB14 --build "$build" \
  --out "$out/run" --junit "$out/run/report.xml" >"$out/stdout.txt" 2>"$out/stderr.txt" ||
  fail "the bench run failed: $(cat "$out/stdout.txt" "$out/stderr.txt")"
cat "$out/stdout.txt"

expected="sigrok-cli -d fx2lafw --config samplerate=1000000 --time 5500 -C D0,D1,D2,D3,D4 -o $out/run/capture.sr
openocd -f interface/stlink.cfg -f target/stm32f1x.cfg -c init; reset run; shutdown
canplayer -I examples/jog/frames.log can1=can0"
[ "$(cat "$record")" = "$expected" ] ||
  fail "commands differ: expected
$expected
recorded
$(cat "$record")"
grep -q '^bench-run: jog on bench: PASS$' "$out/stdout.txt" || fail "no PASS verdict"
[ "$(grep -c '^expect: ok ' "$out/stdout.txt")" -eq 10 ] || fail "not 10 lines met"
grep -q 'tests="11" failures="0"' "$out/run/report.xml" || fail "the JUnit report"

# A bench run needs its interface, analyser and channels; each missing one is named.
for missing in --can-iface --driver --channels; do
  args=()
  for given in "--can-iface can1" "--driver fx2lafw" "--channels D0=PB6"; do
    [ "${given% *}" = "$missing" ] || args+=($given)
  done
  set +e
  msg=$(PATH="$out/bin:$PATH" scripts/bench-run.sh examples/jog --target bench "${args[@]}" \
    --build "$build" --out "$out/bad" 2>&1)
  rc=$?
  set -e
  [ $rc -eq 2 ] && grep -q -- "needs $missing" <<<"$msg" || fail "without $missing: $rc $msg"
done
echo "bench target: commands and verdicts as expected"
