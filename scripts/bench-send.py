#!/usr/bin/python3
"""Sends a scenario's candump log to the virtual board over its socketcand port, each frame at
its stamp counted from a given wall-clock instant (the board's power-on), as a bench's CAN
adapter would send it. Used by bench-run.sh; needs Debian's python3-can."""
import argparse
import logging
import re
import sys
import time

import can

LINE = re.compile(r"^\((\d+(?:\.\d+)?)\)\s+(\S+)\s+([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#([0-9A-Fa-f.]*)")


def frames(path):
    """(stamp in seconds, can.Message) for each data frame of a candump log."""
    out = []
    with open(path, encoding="ascii") as f:
        for n, line in enumerate(f, 1):
            if not line.strip():
                continue
            m = LINE.match(line.strip())
            if not m:
                sys.exit(f"bench-send: {path}:{n}: not a candump log line")
            data = bytes.fromhex(m.group(4).replace(".", ""))
            out.append((float(m.group(1)), can.Message(
                arbitration_id=int(m.group(3), 16), data=data,
                is_extended_id=len(m.group(3)) == 8)))
    return sorted(out, key=lambda f: f[0])


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("log")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--t0", type=float, required=True, help="wall-clock time of power-on (s)")
    a = p.parse_args()
    logging.basicConfig(level=logging.WARNING)
    todo = frames(a.log)
    with can.Bus(interface="socketcand", host="127.0.0.1", port=a.port, channel="can0") as bus:
        for stamp, msg in todo:
            delay = a.t0 + stamp - time.time()
            if delay > 0:
                time.sleep(delay)
            bus.send(msg)
            late = time.time() - (a.t0 + stamp)
            print(f"bench-send: frame {msg.arbitration_id:03X} at {stamp:.6f} s "
                  f"(sent {late * 1000:+.1f} ms from its time)", file=sys.stderr)


if __name__ == "__main__":
    main()
