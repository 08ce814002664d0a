#!/usr/bin/env bash
# capture_check on input it cannot check: each case exits 2 with a message naming the reason,
# and writes no verdict line.
# usage: cli_errors.sh CAPTURE_CHECK OUT_DIR
set -uo pipefail
check=$1 out=$2
rm -rf "$out" && mkdir -p "$out/dir"
cat >"$out/ok.vcd" <<'VCD'
$timescale 1 us $end
$var wire 1 ! PB6 $end
$var wire 1 # PB14 $end
$enddefinitions $end
#0 0! 0#
#100 1#
#3000000
VCD
printf 'at 1s PB14 high\n' >"$out/ok.expect"
printf 'not a capture\n' >"$out/text.vcd"
printf 'PK\003\004 not a zip archive' >"$out/broken.sr"
status=0
# name | arguments | part of the message
while IFS='|' read -r name args message; do
  [ -n "$name" ] || continue
  eval "set -- $args"
  got=$("$check" "$@" 2>&1)
  rc=$?
  if [ $rc -ne 2 ] || ! grep -qF -- "$message" <<<"$got" || grep -q '^expect:' <<<"$got"; then
    echo "FAIL $name: exit $rc: $got"
    status=1
  fi
done <<ROWS
missing_file|$out/none.vcd --expect $out/ok.expect|$out/none.vcd: cannot read the capture
directory|$out/dir --expect $out/ok.expect|$out/dir: cannot read the capture
not_a_vcd|$out/text.vcd --expect $out/ok.expect|before \$enddefinitions
broken_session|$out/broken.sr --expect $out/ok.expect|sigrok-cli could not convert $out/broken.sr
unknown_channel|$out/ok.vcd --expect $out/ok.expect --map D3=PB14|the channel map names D3 (PB14)
bad_map|$out/ok.vcd --expect $out/ok.expect --map D3|expected CHANNEL=PIN
no_expectations|$out/ok.vcd|no --expect file given
unreadable_expectations|$out/ok.vcd --expect $out/none.expect|cannot read the expectation file
bad_clock_error|$out/ok.vcd --expect $out/ok.expect --clock-error 1|must be a share
ROWS
[ $status -eq 0 ] && echo "every bad input refused with its reason"
exit $status
