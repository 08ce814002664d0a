#!/usr/bin/python3
"""Debian's OpenOCD against the virtual board's JTAG port, with the stock target/stm32f1x.cfg:
one case per run (the first argument). Every OpenOCD session ends with `shutdown`, so that the
socket never closes under a read (OpenOCD 0.12 aborts then). Loopback only, bounded in time.
"""
import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CFG = os.path.join(REPO, "tools", "openocd", "vboard.cfg")
SESSION_S = 90


STARTED = []  # every board this run started, stopped at the end whatever happened


class Vboard:
    """vboard IMAGE --jtag 0, with the port it prints."""

    def __init__(self, exe, image, *extra, stdin=None):
        self.log = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([exe, image, "--jtag", "127.0.0.1:0", *extra],
                                     stdin=stdin, stdout=self.log, stderr=subprocess.STDOUT)
        STARTED.append(self)
        self.port = 0
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            m = re.search(r"JTAG port .* listening on 127\.0\.0\.1:(\d+)", self.output())
            if m:
                self.port = int(m.group(1))
                return
            time.sleep(0.05)
        raise SystemExit("vboard did not start:\n" + self.output())

    def output(self):
        self.log.seek(0)
        return self.log.read()

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


def openocd_args(args, port, *commands, gdb_port="disabled"):
    cmd = [args.openocd, "-c", f"set VBOARD_PORT {port}", "-f", CFG, "-f", "target/stm32f1x.cfg",
           "-c", f"bindto 127.0.0.1; gdb_port {gdb_port}; telnet_port disabled; tcl_port disabled",
           "-c", "init"]
    for c in commands:
        cmd += ["-c", c]
    return cmd + ["-c", "shutdown"]


def openocd(args, port, *commands):
    """One session; returns (exit status, everything it printed)."""
    r = subprocess.run(openocd_args(args, port, *commands), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=SESSION_S)
    return r.returncode, r.stdout


FAILURES = []


def check(cond, what, context=""):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)
        if context:
            # Both ends: a client's stderr (unbuffered) lands before its buffered stdout.
            text = context if len(context) <= 5000 else context[:2000] + "\n[...]\n" + context[-3000:]
            print("  --- context ---\n" + text)


def symbol(args, name):
    out = subprocess.run(["arm-none-eabi-nm", args.firmware], stdout=subprocess.PIPE, text=True,
                         check=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 3 and f[2] == name:
            return int(f[0], 16) & ~1
    raise SystemExit(f"no symbol {name} in {args.firmware}")


def case_run_control(args):
    vb = Vboard(args.vboard, args.firmware)
    tick = symbol(args, "SysTick_Handler")
    reset = symbol(args, "Reset_Handler")
    rc, out = openocd(
        args, vb.port, "halt", "reg pc", "step", "reg pc",
        f"bp 0x{tick:08x} 2 hw", "resume", "wait_halt 2000", "reg pc", f"rbp 0x{tick:08x}",
        "mww 0x20004000 0xa5c3f00d", "mdw 0x20004000", "mdw 0x08000000 2",
        "reset halt", "reg pc", "reset run", "sleep 50", "halt", "reg pc", "resume")
    check(rc == 0, "the session ends with exit 0", out)
    check("Cortex-M3 r1p1 processor detected" in out, "examine finds the Cortex-M3 r1p1", out)
    check("target has 6 breakpoints, 4 watchpoints" in out, "six breakpoints, four watchpoints")
    check("halted due to single-step" in out, "step halts after one instruction", out)
    check("halted due to breakpoint" in out and f"pc (/32): 0x{tick:08x}" in out,
          "a hardware breakpoint halts at its address", out)
    check("0x20004000: a5c3f00d" in out, "mww then mdw in SRAM", out)
    check(re.search(r"0x08000000: [0-9a-f]{8} 0*%x" % (reset | 1), out) is not None,
          "mdw reads the vector table", out)
    pcs = re.findall(r"pc \(/32\): (0x[0-9a-f]+)", out)
    check(f"0x{reset:08x}" in pcs, "reset halt stops at the reset vector", out)
    check(len(pcs) >= 5 and pcs[-1] != f"0x{reset:08x}", "reset run runs past the reset vector",
          out)
    rc, out = openocd(args, vb.port, "dap info", "flash probe 0", "flash info 0")
    check("Part is 0x410" in out and "Cortex-M3 SCS" in out and "Cortex-M3 FPB" in out,
          "dap info walks the ROM table", out)
    check("device id = 0x20036410" in out and "flash size = 64 KiB" in out,
          "flash probe: the part's id and size", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def raw_session(port, data):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data)
        s.settimeout(1)
        try:
            s.recv(4096)
        except OSError:
            pass


def case_bad_input(args):
    for bad in ("abc", "127.0.0.1:70000", ":9824", "not-an-ip:0"):
        r = subprocess.run([args.vboard, args.firmware, "--jtag", bad, "--for", "1ms"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        check(r.returncode == 2 and "--jtag" in r.stdout, f"--jtag {bad} is refused naming it",
              r.stdout)
    vb = Vboard(args.vboard, args.firmware)
    # Noise on the line, then a probe that vanishes in the middle of a DR scan.
    raw_session(vb.port, bytes(range(256)) * 4)
    raw_session(vb.port, b"0" + b"2646" + b"0404" + b"0R4" * 20)
    rc, out = openocd(args, vb.port, "halt",
                      "if {[catch {mdw 0x60000000} e]} {echo \"refused: $e\"}",
                      "mdw 0x20004000", "resume")
    check("refused:" in out and "Failed to read memory" in out,
          "an access no model owns fails as a bus error", out)
    check(re.search(r"0x20004000: [0-9a-f]{8}", out) is not None,
          "the next access works (the sticky error is cleared)", out)
    check(rc == 0, "the session after garbage and a broken scan works", out)
    check("ignored" in vb.output(), "vboard names the bytes it ignored", vb.output())
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def with_gdb_port(args, vb, fn):
    """OpenOCD serving GDB on a port it picks; fn(port) runs while it serves."""
    proc = subprocess.Popen(openocd_args(args, vb.port, gdb_port="0")[:-2],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    port = 0
    lines = []
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line)
        m = re.search(r"Listening on port (\d+) for gdb connections", line)
        if m:
            port = int(m.group(1))
            break
    # OpenOCD goes on logging (each halt, a slow poll on a loaded machine): keep its pipe
    # drained, or a full pipe would stall it in the middle of the client's session.
    drain = threading.Thread(target=lambda: lines.extend(proc.stdout), daemon=True)
    drain.start()
    try:
        if not port:
            raise SystemExit("openocd did not serve gdb:\n" + "".join(lines))
        return fn(port)
    finally:
        # shutdown through OpenOCD's own command over gdb is not to hand: a SIGTERM makes it
        # close the adapter in order, like `shutdown`.
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def case_board_check(args):
    rows = [("release", args.firmware, ["--motion"], 0, "")]
    for v, field in (("can_prescaler", "CAN_BTR.BRP"), ("led_mode", "GPIOA_CRL.PA4"),
                     ("systick_reload", "SYST_RVR.RELOAD")):
        rows.append((v, os.path.join(args.variants, f"variant-{v}", "firmware.elf"), [], 1, field))
    for name, elf, extra, status, field in rows:
        vb = Vboard(args.vboard, elf)

        def run(port, elf=elf, extra=extra):
            return subprocess.run([args.board_check, *extra, "--elf", elf, f"127.0.0.1:{port}"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                  timeout=SESSION_S)

        r = with_gdb_port(args, vb, run)
        check(r.returncode == status, f"{name}: board_check exits {status}",
              f"exit status {r.returncode}\n{r.stdout}")
        fails = re.findall(r"^FAIL (\S+)", r.stdout, re.M)
        if field:
            check(fails == [field.split(".")[0]] and f"    {field} [" in r.stdout,
                  f"{name}: flags {field} alone", r.stdout)
        else:
            check(not fails and "the motion script ran as expected" in r.stdout,
                  f"{name}: every register matches and the motion script runs", r.stdout)
        vb.stop()


def case_board_check_bus_held(args):
    """A shorted bus halts set-up: through OpenOCD (which sends an empty console packet now and
    then while the target runs) the check waits out its --timeout, interrupts the target, says
    where it stood and exits 4."""
    vb = Vboard(args.vboard, args.firmware, "--live", stdin=subprocess.PIPE)
    vb.proc.stdin.write(b"CANRX dominant\n")
    vb.proc.stdin.flush()
    check_sh = os.path.join(REPO, "scripts", "board-check.sh")

    def run(port):
        start = time.monotonic()
        r = subprocess.run(["bash", check_sh, "--elf", args.firmware, "--timeout", "3",
                            f"127.0.0.1:{port}"],
                           env={**os.environ, "BOARD_CHECK": args.board_check},
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           timeout=SESSION_S)
        return r, time.monotonic() - start

    r, took = with_gdb_port(args, vb, run)
    check(r.returncode == 4, "a bus held dominant: board_check exits 4",
          f"exit status {r.returncode}\n{r.stdout}")
    check(took >= 3, "board_check waits out --timeout 3", f"{took:.1f} s\n{r.stdout}")
    check(re.search(r"did not reach MsetHz_1 within 3 s: interrupted at 0x0800[0-9a-f]{4} \(\w+",
                    r.stdout) is not None, "says where the target stood", r.stdout)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_board_stops_under_session(args):
    """The board stopped while OpenOCD reads through it: OpenOCD ends either way the README
    gives, an abort in remote_bitbang.c (exit 134) or broken pipe errors and exit 1, and never
    waits on."""
    outcomes = []
    for _ in range(2):
        vb = Vboard(args.vboard, args.firmware)
        loop = "for {set i 0} {$i < 100000} {incr i} { mdw 0x20000000 }"
        proc = subprocess.Popen(openocd_args(args, vb.port, "halt", loop), stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        time.sleep(1.0)
        vb.stop()
        try:
            out, _ = proc.communicate(timeout=SESSION_S)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, _ = proc.communicate()
            check(False, "OpenOCD ends once the board stops", out[-2000:])
            continue
        tail = "\n".join(line for line in out.splitlines() if not line.startswith("0x2000"))
        aborted = proc.returncode in (134, -6) and "Assertion" in out
        broken = proc.returncode == 1 and "Broken pipe" in out
        check(aborted or broken, "OpenOCD aborts (134) or reports a broken pipe (exit 1)",
              f"exit status {proc.returncode}\n{tail[-2000:]}")
        outcomes.append("abort" if aborted else "broken pipe")
    print("outcomes:", ", ".join(outcomes))


def send_jog(port):
    """X forward at demand 0x78 through python-can's socketcand client, as a bus node would."""
    import can  # Debian's python3-can
    with can.Bus(interface="socketcand", host="127.0.0.1", port=port, channel="can0") as bus:
        bus.send(can.Message(arbitration_id=0x010, is_extended_id=False,
                             data=bytes([0, 0, 0x78, 0, 0, 0, 0, 0])))
        time.sleep(0.2)


def case_program(args):
    vb = Vboard(args.vboard, args.firmware, "--live", "--socketcand", "127.0.0.1:0")
    m = re.search(r"socketcand server listening on 127\.0\.0\.1:(\d+)", vb.output())
    # The whole array erased first, so that only the image programmed now can run; OpenOCD's
    # default work area: its loader and its checksum routine run on the board's core.
    rc, out = openocd(args, vb.port, "reset halt", "stm32f1x mass_erase 0",
                      "mdw 0x08000000 2",
                      f"program {args.firmware} verify reset")
    check(rc == 0, "the program session ends with exit 0", out)
    check("0x08000000: ffffffff ffffffff" in out, "mass erase leaves the array erased", out)
    check("** Programming Finished **" in out and "** Verified OK **" in out,
          "program ... verify: Verified OK", out)
    check("not enough working area" not in out, "the loader ran from the default work area", out)
    send_jog(int(m.group(1)))
    time.sleep(1.0)
    vb.stop()
    summary = vb.output()
    x = re.search(r"X axis \(PB6 step, PB13 dir\): (\d+) pulses", summary)
    check(x is not None and int(x.group(1)) > 100,
          "the programmed image answers a jog frame with pulses", summary)


def case_flash(args):
    vb = Vboard(args.vboard, args.firmware)
    page = 0x0800F000  # page 60, far above the image
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "random.bin")
        with open(data, "wb") as f:
            f.write(os.urandom(2048))
        rc, out = openocd(
            args, vb.port, "reset halt", "flash probe 0", "flash info 0",
            f"flash write_image erase {data} 0x{page:08x} bin",
            f"verify_image {data} 0x{page:08x} bin",
            # Programming again without erasing: the controller refuses (PGERR).
            f"if {{[catch {{flash write_image {data} 0x{page:08x} bin}} e]}} "
            "{echo \"refused: $e\"}",
            f"flash erase_address 0x{page:08x} 0x800", f"mdw 0x{page:08x} 4",
            # A store into the locked array: a bus error, the array unchanged.
            f"if {{[catch {{mwh 0x{page:08x} 0x1234}} e]}} {{echo \"locked: $e\"}}",
            f"mdw 0x{page:08x} 1", "resume")
    check(rc == 0, "the flash session ends with exit 0", out)
    check("device id = 0x20036410" in out and "flash size = 64 KiB" in out,
          "flash probe: the part's id and 64 KiB", out)
    check(re.search(r"#0 : stm32f1x at 0x08000000, size 0x00010000", out) is not None,
          "flash info: the bank and its size", out)
    check("verified 2048 bytes" in out, "verify_image of the random data", out)
    check("flash not erased" in out and "refused:" in out,
          "programming a written half-word fails (PGERR)", out)
    check(f"0x{page:08x}: ffffffff ffffffff ffffffff ffffffff" in out,
          "erase_address leaves the pages erased", out)
    check("locked:" in out and f"0x{page:08x}: ffffffff \n" in out,
          "a store into the locked array fails and changes nothing", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_gdb(args):
    vb = Vboard(args.vboard, args.firmware)
    tick = symbol(args, "uwTick")

    def run(port):
        cmd = [args.gdb, "-q", "-nx", "-batch", args.firmware,
               "-ex", f"target extended-remote 127.0.0.1:{port}",
               "-ex", "monitor reset halt",
               "-ex", "info registers pc",
               "-ex", "break SysTick_Handler", "-ex", "continue", "-ex", "info registers pc",
               "-ex", "delete",
               "-ex", f"watch *(volatile unsigned *)0x{tick:08x}", "-ex", "continue",
               "-ex", "delete",
               "-ex", "load", "-ex", "compare-sections",
               "-ex", "monitor reset halt", "-ex", "info registers pc",
               "-ex", "kill"]
        return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=SESSION_S)

    r = with_gdb_port(args, vb, run)
    out = r.stdout
    reset = symbol(args, "Reset_Handler")
    check(f"pc             0x{reset:x}" in out, "monitor reset halt stops at the reset vector", out)
    check(re.search(r"Breakpoint 1, .*SysTick_Handler", out) is not None,
          "a breakpoint through OpenOCD's GDB port", out)
    check(re.search(r"Old value = \d+\s+New value = \d+", out) is not None,
          "a watchpoint reports the old and the new value", out)
    check("Start address" in out and "MIS-MATCHED" not in out and
          re.search(r"Section \.text, range .* matched", out) is not None,
          "load, then compare-sections matches", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_bench(args):
    """Prints what the debug path costs: program and verify through OpenOCD, reset halt."""
    vb = Vboard(args.vboard, args.firmware)
    start = time.monotonic()
    rc, out = openocd(args, vb.port, f"program {args.firmware} verify reset")
    program_s = time.monotonic() - start
    check(rc == 0 and "** Verified OK **" in out, "program ... verify reset", out)
    rc, out = openocd(args, vb.port, "reset halt",
                      f"flash write_image erase {args.firmware}", f"verify_image {args.firmware}",
                      "set t {}",
                      "for {set i 0} {$i < 10} {incr i} "
                      "{set t0 [ms]; reset halt; lappend t [expr {[ms] - $t0}]}",
                      "echo \"reset-halt-ms: $t\"", "resume")
    check(rc == 0, "the bench session ends with exit 0", out)
    w = re.search(r"wrote (\d+) bytes from file .* in ([\d.]+)s \(([\d.]+) KiB/s\)", out)
    v = re.search(r"verified (\d+) bytes in ([\d.]+)s \(([\d.]+) KiB/s\)", out)
    t = re.search(r"reset-halt-ms: ([\d ]+)", out)
    print(f"bench: program {os.path.basename(args.firmware)} verify reset (one OpenOCD session, "
          f"start to exit): {program_s:.2f} s wall")
    if w and v:
        print(f"bench: flash write_image erase: {w.group(1)} bytes in {w.group(2)} s "
              f"({w.group(3)} KiB/s); verify_image: {v.group(2)} s ({v.group(3)} KiB/s)")
    if t:
        ms = sorted(int(x) for x in t.group(1).split())
        print(f"bench: reset halt to prompt: median {ms[len(ms) // 2]} ms "
              f"(min {ms[0]}, max {ms[-1]}, 10 runs)")
    check(bool(w and v and t), "the figures were printed", out)
    vb.stop()


CASES = {
    "bench": case_bench,
    "program": case_program,
    "flash": case_flash,
    "gdb": case_gdb,
    "run_control": case_run_control,
    "bad_input": case_bad_input,
    "board_check": case_board_check,
    "board_check_bus_held": case_board_check_bus_held,
    "board_stops_under_session": case_board_stops_under_session,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--vboard", required=True)
    p.add_argument("--firmware", required=True)
    p.add_argument("--openocd", default="openocd")
    p.add_argument("--board-check", default="")
    p.add_argument("--variants", default="")
    p.add_argument("--gdb", default="gdb-multiarch")
    args = p.parse_args()
    if not os.path.exists(args.firmware):
        print("no firmware image: skipped")
        return 77
    try:
        CASES[args.case](args)
    finally:
        # A board left running (a case that raised) would spin on at full speed for good.
        for vb in STARTED:
            vb.stop()
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
