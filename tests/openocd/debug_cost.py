#!/usr/bin/python3
"""What debugging costs on the virtual board, with the real clients: a 10 s jog under
`vboard --gdb` with no point set against two hardware breakpoints and a watchpoint that never
fire (the run must end the same), a breakpoint reached 8 s in, GDB stepi, next and a
conditional watch that GDB resumes from, and OpenOCD step. Prints the figures; fails only when a client or the run misbehaves.
Loopback only, every wait bounded.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

FAILURES = []
SESSION_S = 120


def check(cond, what, context=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)
        if context:
            print("  --- context ---\n" + context[-3000:])


class Vboard:
    """vboard IMAGE --FRONT 127.0.0.1:0 EXTRA..., with the port it prints."""

    def __init__(self, exe, image, front, *extra):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([exe, image, front, "127.0.0.1:0", *extra],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        self.port = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.output())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        raise SystemExit("vboard did not start:\n" + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None


def summary(out):
    return "\n".join(l for l in out.splitlines() if not l.startswith("vboard"))


def gdb(args, port, *commands):
    cmd = [args.gdb, "-q", "-nx", "-batch", args.firmware,
           "-ex", f"target remote 127.0.0.1:{port}"]
    for c in commands:
        cmd += ["-ex", c]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=SESSION_S).stdout


def jog_run(args, frames, points):
    vb = Vboard(args.vboard, args.firmware, "--gdb", "--can", frames, "--for", "10s")
    start = time.monotonic()
    out = gdb(args, vb.port, *points, "continue")
    rc = vb.wait(SESSION_S)
    return time.monotonic() - start, rc, out, vb.output()


def bench_points(args, frames):
    plain_s, rc0, _, plain = jog_run(args, frames, [])
    armed_s, rc1, out, armed = jog_run(
        args, frames, ["break Error_Handler", "break HardFault_Handler",
                       "watch *(int*)&_ebss"])
    check(rc0 == 0 and rc1 == 0, "both 10 s jogs end with exit 0", out + armed)
    check("Hardware watchpoint 3" in out, "GDB set a hardware watchpoint", out)
    check(summary(plain) == summary(armed), "the run with points set is the same run",
          plain + "\n---\n" + armed)
    print(f"bench: 10 s jog under vboard --gdb: {plain_s:.2f} s wall with no point, "
          f"{armed_s:.2f} s with 2 breakpoints and a watchpoint set ({plain_s / armed_s:.0%})")


GDB_TIMING = r"""
import time
def timed(cmd, n):
    t0 = time.monotonic()
    for i in range(n):
        gdb.execute(cmd, to_string=True)
    return (time.monotonic() - t0) / n * 1000
print("stepi-ms: %.2f" % timed("stepi", 100))
gdb.execute("break Control_Loop_Pass", to_string=True)
gdb.execute("continue", to_string=True)
gdb.execute("delete", to_string=True)
print("next-ms: %.2f" % timed("next", 40))
tick = int(gdb.parse_and_eval("uwTick"))
n = 300
gdb.execute("watch uwTick if uwTick == %d" % (tick + n), to_string=True)
t0 = time.monotonic()
gdb.execute("continue", to_string=True)
print("silent-watch-ms: %.3f" % ((time.monotonic() - t0) / n * 1000))
print("ticks: %d" % (int(gdb.parse_and_eval("uwTick")) - tick))
"""


def bench_reach_frame(args):
    """A breakpoint on the receive interrupt, the frame 8 s into the run."""
    late = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
    late.write("(8.000000) can0 010#0000780000000000\n")
    late.close()
    vb = Vboard(args.vboard, args.firmware, "--gdb", "--can", late.name, "--for", "10s")
    start = time.monotonic()
    out = gdb(args, vb.port, "break USB_LP_CAN1_RX0_IRQHandler", "continue", "kill")
    took = time.monotonic() - start
    vb.wait(20)
    os.unlink(late.name)
    check("Breakpoint 1, " in out and "USB_LP_CAN1_RX0_IRQHandler" in out,
          "the breakpoint on the receive interrupt stops", out)
    print(f"bench: run to a breakpoint on the receive interrupt, the frame 8 s in: {took:.2f} s wall")


def bench_gdb(args, frames):
    vb = Vboard(args.vboard, args.firmware, "--gdb", "--can", frames, "--for", "60s")
    script = tempfile.NamedTemporaryFile("w", suffix=".py", delete=False)
    script.write(GDB_TIMING)
    script.close()
    out = gdb(args, vb.port, "break main", "continue", "delete", f"source {script.name}", "kill")
    os.unlink(script.name)
    vb.wait(20)
    figures = dict(re.findall(r"^([a-z-]+): ([\d.]+)$", out, re.M))
    check(all(k in figures for k in ("stepi-ms", "next-ms", "silent-watch-ms")),
          "GDB printed its timings", out)
    check(figures.get("ticks") == "300", "the conditional watch stopped at the 300th tick", out)
    if "silent-watch-ms" in figures:
        print(f"bench: GDB stepi {figures['stepi-ms']} ms, next over a source line of the "
              f"control loop {figures['next-ms']} ms, a watch hit GDB resumes (condition "
              f"false) {figures['silent-watch-ms']} ms, each a mean")


def bench_openocd(args):
    cfg = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                       "openocd", "vboard.cfg")
    vb = Vboard(args.vboard, args.firmware, "--jtag")
    cmd = [args.openocd, "-c", f"set VBOARD_PORT {vb.port}", "-f", cfg,
           "-f", "target/stm32f1x.cfg",
           "-c", "bindto 127.0.0.1; gdb_port disabled; telnet_port disabled; tcl_port disabled",
           "-c", "init", "-c", "halt", "-c", "wait_halt 2000", "-c", "reg pc",
           "-c", "set t0 [ms]; for {set i 0} {$i < 100} {incr i} {step}; "
                 "echo \"step-ms: [expr {([ms] - $t0) / 100.0}]\"",
           "-c", "resume", "-c", "shutdown"]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                       timeout=SESSION_S)
    vb.proc.terminate()
    vb.wait(20)
    m = re.search(r"step-ms: ([\d.]+)", r.stdout)
    check(r.returncode == 0 and m is not None, "OpenOCD stepped 100 times", r.stdout)
    if m:
        print(f"bench: OpenOCD step {m.group(1)} ms (mean of 100, halted in the control loop)")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--vboard", required=True)
    p.add_argument("--firmware", required=True)
    p.add_argument("--openocd", default="openocd")
    p.add_argument("--gdb", default="gdb-multiarch")
    args = p.parse_args()
    if not os.path.exists(args.firmware):
        print("no firmware image: skipped")
        return 77
    frames = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
    frames.write("(0.020000) can0 010#0000780000000000\n")
    frames.close()
    try:
        bench_points(args, frames.name)
        bench_reach_frame(args)
        bench_gdb(args, frames.name)
        bench_openocd(args)
    finally:
        os.unlink(frames.name)
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
