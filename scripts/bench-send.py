#!/usr/bin/python3
"""Runs the virtual board and sends it a scenario's candump log over its socketcand port, each
frame at its stamp counted from the board's start, as a bench's CAN adapter would send it.
Used by bench-run.sh; needs Debian's python3-can.

The board's start is the moment it says where its socketcand server listens: it starts
emulating, in step with the wall clock, right after. The line is read as it comes (a blocking
read of the board's stderr), not polled, so that a loaded machine does not move the frames."""
import argparse
import logging
import re
import subprocess
import sys
import threading
import time

import can

LINE = re.compile(r"^\((\d+(?:\.\d+)?)\)\s+(\S+)\s+([0-9A-Fa-f]{3}|[0-9A-Fa-f]{8})#([0-9A-Fa-f.]*)")
LISTENING = re.compile(r"socketcand server listening on 127\.0\.0\.1:(\d+) \(bus ")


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
    p = argparse.ArgumentParser(description=__doc__,
                                usage="%(prog)s LOG --board-log FILE -- VBOARD ARGS...")
    p.add_argument("log", help="the scenario's frames (candump log)")
    p.add_argument("--board-log", required=True, help="where the board's stderr goes")
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    a = p.parse_args(argv[:cut])
    board_cmd = argv[cut + 1:]
    if not board_cmd:
        sys.exit("bench-send: no board command after --")
    logging.basicConfig(level=logging.WARNING)
    todo = frames(a.log)
    with open(a.board_log, "w", encoding="utf-8") as board_log:
        board = subprocess.Popen(board_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        port = None
        # A bounded wait for the line: a board that exits first ends the read with EOF.
        timer = threading.Timer(30, board.kill)
        timer.start()
        for line in board.stderr:
            board_log.write(line)
            m = LISTENING.search(line)
            if m:
                port = int(m.group(1))
                break
        timer.cancel()
        t0 = time.time()
        if port is None:
            board.wait()
            board_log.flush()
            sys.exit("bench-send: the virtual board did not start its socketcand port")
        # The rest of the board's stderr, read on while the frames go out.
        drain = threading.Thread(target=lambda: board_log.writelines(board.stderr), daemon=True)
        drain.start()
        try:
            with can.Bus(interface="socketcand", host="127.0.0.1", port=port,
                         channel="can0") as bus:
                for stamp, msg in todo:
                    delay = t0 + stamp - time.time()
                    if delay > 0:
                        time.sleep(delay)
                    bus.send(msg)
                    late = time.time() - (t0 + stamp)
                    print(f"bench-send: frame {msg.arbitration_id:03X} at {stamp:.6f} s "
                          f"(sent {late * 1000:+.1f} ms from its time)", file=sys.stderr)
        except (can.CanError, OSError) as e:
            board.kill()
            board.wait()
            sys.exit(f"bench-send: the frames could not be sent: {e}")
        status = board.wait()
        drain.join(10)
    if status != 0:
        sys.exit(f"bench-send: the virtual board exited with status {status}")


if __name__ == "__main__":
    main()
