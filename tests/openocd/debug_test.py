#!/usr/bin/python3
"""Debian's OpenOCD against the virtual board where a debug engineer reaches for it: a fresh
attach to a running board, halt and step from there, a step with an interrupt pending, reset
through NRST and through VECTRESET, the cycle counter, the identification, a second probe, and
a halt during a jog in real time. One case per run (the first argument); sessions end with
`shutdown`; loopback only, bounded in time.
"""
import argparse
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from openocd_test import CFG, SESSION_S, STARTED, FAILURES, Vboard, check, symbol  # noqa: E402


def session(args, port, commands, before_init=()):
    """One OpenOCD session with the stock target config; returns (exit status, output)."""
    cmd = [args.openocd, "-c", f"set VBOARD_PORT {port}", "-f", CFG, "-f", "target/stm32f1x.cfg",
           "-c", "bindto 127.0.0.1; gdb_port disabled; telnet_port disabled; tcl_port disabled"]
    for c in before_init:
        cmd += ["-c", c]
    cmd += ["-c", "init"]
    for c in commands:
        cmd += ["-c", c]
    r = subprocess.run(cmd + ["-c", "shutdown"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, timeout=SESSION_S)
    return r.returncode, r.stdout


def word(out, addr):
    m = re.findall(r"0x%08x: ([0-9a-f]{8})" % addr, out)
    return [int(x, 16) for x in m]


def case_fresh_attach(args):
    """A board that runs from power-on, attached to as a probe attaches to a running chip."""
    vb = Vboard(args.vboard, args.firmware)
    reset = symbol(args, "Reset_Handler")
    rc, out = session(args, vb.port, ["targets", "halt", "reg pc", "step", "reg pc", "resume",
                                      "dap info"])
    check(rc == 0, "the session ends with exit 0", out)
    check(re.search(r"stm32f1x\.cpu\s+cortex_m\s+little\s+stm32f1x\.cpu\s+running", out)
          is not None, "targets: the freshly attached board is running", out)
    check("target was in unknown state" not in out, "halt knows the target ran", out)
    pcs = [int(x, 16) for x in re.findall(r"pc \(/32\): (0x[0-9a-f]+)", out)]
    # The step lands one instruction on, or at a branch's target: never at the reset vector
    # or at 0, where a temporary breakpoint at an unknown PC would put it.
    check(len(pcs) == 2 and "halted due to single-step" in out and pcs[1] not in (0, reset) and
          pcs[1] != pcs[0], "step from a fresh attach executes one instruction, no restart", out)
    check("AP ID register 0x14770011" in out, "dap info: the AHB-AP's IDR as on the part", out)
    check("ETM" not in out and "Cortex-M3 TPIU" in out, "dap info: no ETM in the ROM table", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_pending_step(args):
    """cortex_m maskisr auto (the default): a step serves a pending interrupt first."""
    vb = Vboard(args.vboard, args.firmware)
    tick = symbol(args, "uwTick")
    rc, out = session(args, vb.port, [
        "halt", f"mdw 0x{tick:08x}", "mww 0xE000ED04 0x04000000", "step",
        f"mdw 0x{tick:08x}", "mdw 0xE000ED04", "resume"])
    check(rc == 0, "the session ends with exit 0", out)
    ticks = word(out, tick)
    icsr = word(out, 0xE000ED04)
    check(len(ticks) == 2 and ticks[1] == ticks[0] + 1, "the pending tick ran: uwTick + 1", out)
    check(len(icsr) == 1 and not icsr[0] & (1 << 26), "PENDSTSET is no longer set", out)
    vb.stop()


def case_resets(args):
    """reset halt through NRST (srst_only srst_nogate) and through AIRCR.VECTRESET."""
    reset = symbol(args, "Reset_Handler")
    rows = [("srst_only srst_nogate", ["reset_config srst_only srst_nogate"], []),
            ("vectreset", [], ["cortex_m reset_config vectreset"])]
    for name, before, after in rows:
        vb = Vboard(args.vboard, args.firmware)
        rc, out = session(args, vb.port, after + ["reset halt", "reg pc", "resume"],
                          before_init=before)
        check(rc == 0 and "timed out" not in out and "STICKY" not in out,
              f"{name}: reset halt without a time-out or a sticky error", out)
        check(f"pc (/32): 0x{reset:08x}" in out, f"{name}: halted at the reset vector", out)
        check(vb.alive(), f"{name}: the board runs on", vb.output())
        vb.stop()


def case_cycle_counter(args):
    """DWT_CYCCNT stands while CYCCNTENA is clear and counts while it is set."""
    vb = Vboard(args.vboard, args.firmware)
    rc, out = session(args, vb.port, [
        "mww 0xE0001000 0", "mww 0xE0001004 0", "sleep 100", "mdw 0xE0001004",
        "mww 0xE0001000 1", "sleep 100", "mdw 0xE0001004", "halt", "mdw 0xE000101C", "resume"])
    check(rc == 0, "the session ends with exit 0", out)
    counts = word(out, 0xE0001004)
    check(len(counts) == 2 and counts[0] == 0, "CYCCNTENA clear: CYCCNT stands", out)
    check(len(counts) == 2 and counts[1] > 0, "CYCCNTENA set: CYCCNT counts", out)
    check(word(out, 0xE000101C) == [0xFFFFFFFF], "PCSR reads all ones while halted", out)
    vb.stop()


def case_second_probe(args):
    """A second OpenOCD on a port that serves one is refused at once and fails."""
    vb = Vboard(args.vboard, args.firmware)
    first = subprocess.Popen(
        [args.openocd, "-c", f"set VBOARD_PORT {vb.port}", "-f", CFG, "-f", "target/stm32f1x.cfg",
         "-c", "bindto 127.0.0.1; gdb_port disabled; telnet_port disabled; tcl_port disabled",
         "-c", "init", "-c", "sleep 3000", "-c", "shutdown"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    while "JTAG probe connected" not in vb.output() and time.monotonic() < deadline:
        time.sleep(0.05)
    start = time.monotonic()
    rc, out = session(args, vb.port, ["targets"])
    took = time.monotonic() - start
    check(rc != 0 and took < 10, f"the second OpenOCD fails at once (exit {rc}, {took:.1f} s)", out)
    check("a second probe was refused" in vb.output(), "vboard says why on stderr", vb.output())
    first_out = first.communicate(timeout=SESSION_S)[0]
    check(first.returncode == 0, "the first session is undisturbed", first_out)
    vb.stop()


def gdb_port(vb):
    m = re.search(r"GDB server listening on 127\.0\.0\.1:(\d+)", vb.output())
    return int(m.group(1)) if m else 0


def gdb(args, port, *commands):
    cmd = [args.gdb, "-q", "-nx", "-batch", args.firmware,
           "-ex", f"target extended-remote 127.0.0.1:{port}"]
    for c in commands:
        cmd += ["-ex", c]
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=SESSION_S)


def case_gdb_watch(args):
    """vboard --gdb: an unaligned read or access watch stops, naming an address GDB watches."""
    for kind, hit in (("rwatch", "Hardware read watchpoint"),
                      ("awatch", "Hardware access (read/write) watchpoint")):
        vb = Vboard(args.vboard, args.firmware, "--gdb", "127.0.0.1:0")
        # Two bytes straddling a word: the DWT compares the word, the control loop reads it whole.
        r = gdb(args, gdb_port(vb), "break MsetHz_1", "continue", "delete",
                f"{kind} *(short *)((char *)&Scan_Hor1_Ver2 + 1)", "continue",
                "info registers pc", "kill")
        check(re.search(re.escape(hit) + r" \d+: \*\(short \*\)", r.stdout) is not None and
              "Value = " in r.stdout, f"{kind}: the unaligned watch stops and GDB reports it",
              r.stdout)
        vb.stop()


def case_gdb_memory_map(args):
    """GDB reads system memory (the flash size word) by the map the server gives."""
    vb = Vboard(args.vboard, args.firmware, "--gdb", "127.0.0.1:0")
    r = gdb(args, gdb_port(vb), "x/4xw 0x1FFFF7E0", "kill")
    check(re.search(r"0x1ffff7e0:\s+0x[0-9a-f]{4}0040", r.stdout) is not None,
          "x/4xw 0x1FFFF7E0 reads the flash size (64 KiB)", r.stdout)
    vb.stop()


def case_two_front_ends(args):
    """OpenOCD on --jtag and GDB on --gdb at once: GDB's detach removes its own points only."""
    vb = Vboard(args.vboard, args.firmware, "--gdb", "127.0.0.1:0", "--gdb-run")
    err = symbol(args, "Error_Handler")
    tick = symbol(args, "uwTick")
    ocd = subprocess.Popen(
        [args.openocd, "-c", f"set VBOARD_PORT {vb.port}", "-f", CFG, "-f", "target/stm32f1x.cfg",
         "-c", "bindto 127.0.0.1; gdb_port disabled; telnet_port disabled; tcl_port disabled",
         "-c", "init", "-c", f"bp 0x{err:08x} 2 hw", "-c", "echo \"points set\"",
         "-c", "sleep 4000", "-c", "mdw 0xE0002008 6", "-c", "mdw 0xE000EDF0",
         "-c", "shutdown"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(1.5)  # OpenOCD has examined the target and set its comparator
    r = gdb(args, gdb_port(vb), "hbreak SysTick_Handler", "continue",
            f"watch *(volatile unsigned *)0x{tick:08x}", "delete 2", "detach")
    out = ocd.communicate(timeout=SESSION_S)[0]
    check("Breakpoint 1, " in r.stdout and "detached" in r.stdout,
          "GDB sets its breakpoint, stops on it and detaches", r.stdout)
    comps = [int(x, 16) for x in
             (re.search(r"0xe0002008: ((?:[0-9a-f]{8} ?){6})", out) or re.search("()", "")).group(1).split()]
    want = (err & 0x1FFFFFFC) | (0x80000000 if err & 2 else 0x40000000) | 1
    check(want in comps, "OpenOCD's comparator survives GDB's detach", out)
    check(len([c for c in comps if c & 1]) == 1, "GDB's own comparator is gone", out)
    dhcsr = word(out, 0xE000EDF0)
    check(len(dhcsr) == 1 and dhcsr[0] & 1, "halting debug stays on for OpenOCD", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def vcd_edges_while_halted(path):
    """Rising edges of PB6_X_step while core_halted is 1, and the halted time, from the VCD."""
    codes, t, level, halted, edges, span, since = {}, 0, {}, False, 0, 0, 0
    with open(path) as f:
        for line in f:
            if line.startswith("$var"):
                parts = line.split()
                codes[parts[3]] = parts[4]
            elif line.startswith("#"):
                t = int(line[1:])
            elif line[:1] in "01" and line[1:].strip() in codes:
                name, v = codes[line[1:].strip()], line[0] == "1"
                if name == "core_halted":
                    if v and not halted:
                        since = t
                    elif halted and not v:
                        span += t - since
                    halted = v
                elif name == "PB6_X_step" and v and not level.get(name) and halted:
                    edges += 1
                level[name] = v
    return edges, span / 1e9


def case_live_halt(args):
    """A 1 s halt during a live X jog at 1200 pulses/s: TIM4 keeps pulsing as on silicon,
    unless DBGMCU_CR.DBG_TIM4_STOP (the `mww 0xE0042004` line) freezes it."""
    rows = [("timer_runs_on", [], 1200), ("dbg_tim4_stop", ["mww 0xE0042004 0x00002307"], 0)]
    import tempfile
    for name, setup, expect in rows:
        with tempfile.TemporaryDirectory() as d:
            vcd = os.path.join(d, "halt.vcd")
            vb = Vboard(args.vboard, args.firmware, "--live", "--for", "5s", "--socketcand",
                        "127.0.0.1:0", "--vcd", vcd)
            m = re.search(r"socketcand server listening on 127\.0\.0\.1:(\d+)", vb.output())
            from openocd_test import send_jog
            send_jog(int(m.group(1)))
            rc, out = session(args, vb.port, setup + ["sleep 300", "halt", "sleep 1000", "resume"])
            check(rc == 0, f"{name}: the session ends with exit 0", out)
            vb.proc.wait(30)
            summary = vb.output()
            edges, span = vcd_edges_while_halted(vcd)
        m = re.search(r"held halted for ([\d.]+) s in 1 halt.*: (\d+) X and", summary)
        check(m is not None and 0.9 < float(m.group(1)) < 1.5,
              f"{name}: the summary gives the halt (about 1 s)", summary)
        if expect:
            # 1200 pulses/s over the halt as the VCD's core_halted signal spans it.
            check(abs(edges - expect * span) <= 0.05 * expect * span + 3 and edges > 1000,
                  f"{name}: X pulses on through the halt ({edges} in {span:.3f} s)", summary)
        else:
            check(edges == 0 and span > 0.9, f"{name}: no X pulse during the halt ({edges} in "
                  f"{span:.3f} s)", summary)
        check(m is not None and int(m.group(2)) == edges,
              f"{name}: the summary counts the pulses the trace shows", summary)


CASES = {
    "fresh_attach": case_fresh_attach,
    "pending_step": case_pending_step,
    "resets": case_resets,
    "cycle_counter": case_cycle_counter,
    "second_probe": case_second_probe,
    "gdb_watch": case_gdb_watch,
    "gdb_memory_map": case_gdb_memory_map,
    "two_front_ends": case_two_front_ends,
    "live_halt": case_live_halt,
}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--vboard", required=True)
    p.add_argument("--firmware", required=True)
    p.add_argument("--openocd", default="openocd")
    p.add_argument("--gdb", default="gdb-multiarch")
    args = p.parse_args()
    if not os.path.exists(args.firmware):
        print("no firmware image: skipped")
        return 77
    try:
        CASES[args.case](args)
    finally:
        for vb in STARTED:
            vb.stop()
    print(f"{len(FAILURES)} failed" if FAILURES else "all passed")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
