#!/usr/bin/python3
"""What a live board costs: the share of one core (process CPU time over wall time, from the
kernel's rusage of the finished process) of `vboard --live` at rest, in a manual jog at
1200 pulses/s and in a horizontal scan, alone, with `--socketcand` and one idle python-can
client, with `--http` and one reader of the page's state stream at the page's own rate
(the server's 30 snapshots a second; a headless Chromium would cost more than the board
itself), and with `--jtag` and an idle OpenOCD attached (it polls the core every 100 ms),
beside the CPU a plain run of the same inputs takes.

Run as: live_cpu_bench.py VBOARD FIRMWARE [SECONDS]. Every run goes at once (each needs a
few per cent of a core), on 127.0.0.1 only. Prints the figures; fails only when a run fails.
"""
import logging
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import can

logging.getLogger("can.interfaces.socketcand.socketcand").setLevel(logging.ERROR)

VBOARD, FIRMWARE = sys.argv[1:3]
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 10.0

# The inputs: a command frame 10 ms in, after set-up (none at rest).
INPUTS = [
    ("at rest", None),
    ("jog X 1200 pulses/s", "(0.010000) can0 010#0000780000000000\n"),
    ("horizontal scan, 1 s legs", "(0.010000) can0 010#1401000000000000\n"),
]
FRONT_ENDS = [
    ("--live", []),
    ("--socketcand, idle python-can client", ["--socketcand", "0"]),
    ("--http, state stream read at 30/s", ["--http", "0"]),
]
# OpenOCD attached through the JTAG port, idle (Debian's openocd; the column is left out
# without it).
OPENOCD = shutil.which("openocd")
OPENOCD_CFG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                           "openocd", "vboard.cfg")
if OPENOCD:
    FRONT_ENDS.append(("--jtag, idle OpenOCD attached", ["--jtag", "127.0.0.1:0"]))


def idle_client(port, stop):
    b = can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="can0")
    while not stop.is_set():
        b.recv(timeout=0.2)
    b.shutdown()


def page_reader(url, stop):
    with urllib.request.urlopen(url + "api/stream", timeout=5) as r:
        while not stop.is_set():
            if not r.readline():
                break


def idle_openocd(port, stop):
    # OpenOCD in its server loop after init, as a user leaves it between commands: it polls
    # the core every 100 ms (its `sleep` command would poll every millisecond instead). A
    # SIGTERM a second before the board's run ends closes its session in order: a socket
    # closing under OpenOCD 0.12 while it waits for TDO aborts it.
    p = subprocess.Popen([OPENOCD, "-c", f"set VBOARD_PORT {port}", "-f", OPENOCD_CFG,
                          "-f", "target/stm32f1x.cfg",
                          "-c", "bindto 127.0.0.1; gdb_port disabled; telnet_port 0; "
                          "tcl_port disabled", "-c", "init"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop.wait(max(SECONDS - 1.0, 0.1))
    p.terminate()
    try:
        p.wait(20)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Run:
    def __init__(self, args):
        self.err = tempfile.TemporaryFile(mode="w+")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([VBOARD, FIRMWARE, *args], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.stop = threading.Event()
        self.threads = []

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def wait_for(self, pattern, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.search(pattern, self.stderr())
            if m:
                return m.group(1)
            time.sleep(0.01)
        raise RuntimeError(f"never printed {pattern!r}: {self.stderr()}")

    def attach(self, fn, *args):
        t = threading.Thread(target=fn, args=(*args, self.stop), daemon=True)
        t.start()
        self.threads.append(t)

    def finish(self):
        out = self.proc.stdout.read()
        _, status, usage = os.wait4(self.proc.pid, 0)
        self.proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - self.started
        self.stop.set()
        for t in self.threads:
            t.join(timeout=5)
        if self.proc.returncode != 0:
            raise RuntimeError(f"exit status {self.proc.returncode}: {self.stderr()}")
        return usage.ru_utime + usage.ru_stime, wall, out


def main():
    d = tempfile.mkdtemp(prefix="live-cpu-")
    logs = []
    for name, line in INPUTS:
        args = []
        if line:
            path = os.path.join(d, f"input{len(logs)}.log")
            with open(path, "w") as f:
                f.write(line)
            args = ["--can", path]
        logs.append(args)
    duration = ["--for", f"{SECONDS:g}s"]
    runs = {}
    for i, inputs in enumerate(logs):
        runs[(i, "plain")] = Run([*inputs, *duration])
        for j, (_, extra) in enumerate(FRONT_ENDS):
            runs[(i, j)] = Run([*inputs, *duration, "--live", *extra])
    for (i, j), r in runs.items():
        if j == 1:
            r.attach(idle_client, int(r.wait_for(r"listening on 127\.0\.0\.1:(\d+)")))
        elif j == 2:
            r.attach(page_reader, r.wait_for(r"web bench at (\S+)"))
        elif j == 3:
            r.attach(idle_openocd, int(r.wait_for(r"JTAG port .* listening on 127\.0\.0\.1:(\d+)")))
    results = {key: r.finish() for key, r in runs.items()}

    print(f"CPU of the live board, {SECONDS:g} emulated s each (share of one core: process "
          "CPU over wall time)")
    header = "  {:28s}".format("") + "".join(f"{n[:30]:>32s}" for n, _ in FRONT_ENDS)
    print(header + "   plain run of the same inputs")
    for i, (name, _) in enumerate(INPUTS):
        cells = []
        for j in range(len(FRONT_ENDS)):
            cpu, wall, _ = results[(i, j)]
            cells.append(f"{100 * cpu / wall:6.2f} % ({cpu:5.2f} s in {wall:5.2f} s)")
        cpu, wall, _ = results[(i, "plain")]
        print(f"  {name:28s}" + "".join(f"{c:>32s}" for c in cells) +
              f"   {cpu:5.2f} s CPU ({100 * cpu / SECONDS:.2f} % of {SECONDS:g} s)")
    # The live runs and the plain run of the same inputs end in the same state.
    for i, (name, _) in enumerate(INPUTS):
        plain = results[(i, "plain")][2]
        for j, (front, _) in enumerate(FRONT_ENDS):
            if results[(i, j)][2] != plain:
                print(f"FAIL: {name}, {front}: the summary differs from the plain run's:\n"
                      f"{results[(i, j)][2]}\n{plain}")
                return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
