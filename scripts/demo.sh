#!/usr/bin/env bash
# Builds the firmware image, the virtual board and mcframe (the command-frame tool the README
# uses next), then runs the image through a demo scenario: a jog, a horizontal scan that runs
# into an end switch, and a stop. vboard writes the plot of the axes' motion beside the VCD
# trace.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh vboard mcframe

mkdir -p build/demo
build/host/Sim/vboard build/firmware/firmware.elf \
  --can examples/demo/frames.log --switches examples/demo/switches.txt \
  --for 8s --vcd build/demo/trace.vcd "$@"
echo "trace written to build/demo/trace.vcd (open it with GTKWave or PulseView)"
echo "plot written to build/demo/trace.svg (open it in a web browser: position and pulse rate"
echo "of both axes over time, end-switch spans shaded, start line marked)"
