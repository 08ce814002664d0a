#!/usr/bin/python3
"""Faults on the virtual board as Debian's OpenOCD sees them through the JTAG port: each kind
of fault read back from CFSR, HFSR and BFAR; the fault vector catch; BKPT; lockup after a
random image and its mending by the next `program`. One case per run (the first argument);
the sessions and the board come from openocd_test.py. Loopback only, bounded in time.
"""
import os
import random
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openocd_test as ot  # noqa: E402

CODE = 0x20004000  # SRAM the firmware leaves alone
SCB = {"cfsr": 0xE000ED28, "hfsr": 0xE000ED2C, "bfar": 0xE000ED38, "dhcsr": 0xE000EDF0,
       "dfsr": 0xE000ED30}

# name, Thumb code at CODE (half-words), r1, CFSR, HFSR, BFAR (None: not valid), stacked PC
FAULTS = [
    ("read_nothing", [0x6808, 0xE7FE], 0x60000000, 0x00008200, 0x40000000, 0x60000000, CODE),
    ("write_nothing", [0x6008, 0xE7FE], 0x60000010, 0x00008200, 0x40000000, 0x60000010, CODE),
    ("fetch_nothing", [0x4708], 0x60000001, 0x00000100, 0x40000000, None, 0x60000000),
    ("fetch_execute_never", [0x4708], 0x40024001, 0x00000001, 0x40000000, None, 0x40024000),
    ("undefined", [0xDE00], 0, 0x00010000, 0x40000000, None, CODE),
    ("no_thumb_bit", [0x4708], CODE + 8, 0x00020000, 0x40000000, None, CODE + 8),
]


def words(half_words):
    hw = half_words + [0xE7FE] * (len(half_words) % 2)  # padded with `b .`
    return [hw[i] | hw[i + 1] << 16 for i in range(0, len(hw), 2)]


def load_code(half_words, r1):
    cmds = ["reset halt"]
    for i, w in enumerate(words(half_words)):
        cmds.append(f"mww 0x{CODE + 4 * i:08x} 0x{w:08x}")
    return cmds + [f"reg r1 0x{r1:08x}"]


def read_regs():
    # The frame sits at the top of the stack the reset left (the vector table's first word):
    # its PC word 8 bytes below, whatever the handler has pushed since.
    return [f"mdw 0x{SCB[n]:08x}" for n in ("cfsr", "hfsr", "bfar")] + [
        "set top [lindex [read_memory 0x08000000 32 1] 0]",
        "echo \"stacked=[format 0x%08x [lindex [read_memory [expr {$top - 8}] 32 1] 0]]\"",
        "reg pc"]


def word_at(out, addr):
    m = re.findall(r"0x%08x: ([0-9a-f]{8})" % addr, out)
    return int(m[-1], 16) if m else None


def stacked_pc(out):
    m = re.search(r"stacked=(0x[0-9a-f]+)", out)
    return int(m.group(1), 16) if m else None


def case_fault_kinds(args):
    vb = ot.Vboard(args.vboard, args.firmware)
    hard = ot.symbol(args, "HardFault_Handler")
    for name, code, r1, cfsr, hfsr, bfar, pc in FAULTS:
        rc, out = ot.openocd(args, vb.port, *load_code(code, r1), "cortex_m vector_catch none",
                             f"resume 0x{CODE:08x}", "sleep 100", "halt", *read_regs())
        ot.check(rc == 0, f"{name}: the session ends with exit 0", out)
        ot.check(word_at(out, SCB["cfsr"]) == cfsr, f"{name}: CFSR 0x{cfsr:08x}", out)
        ot.check(word_at(out, SCB["hfsr"]) == hfsr, f"{name}: HFSR 0x{hfsr:08x} (FORCED)", out)
        if bfar is not None:
            ot.check(word_at(out, SCB["bfar"]) == bfar, f"{name}: BFAR 0x{bfar:08x}", out)
        ot.check(re.search(r"pc \(/32\): 0x0*([0-9a-f]+)", out) is not None and
                 hard <= int(re.findall(r"pc \(/32\): (0x[0-9a-f]+)", out)[-1], 16) < hard + 64,
                 f"{name}: the firmware's HardFault handler runs", out)
        ot.check(stacked_pc(out) == pc, f"{name}: stacked PC 0x{pc:08x}", out)
    ot.check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_vector_catch(args):
    vb = ot.Vboard(args.vboard, args.firmware)
    hard = ot.symbol(args, "HardFault_Handler")
    rc, out = ot.openocd(args, vb.port, *load_code([0x6808, 0xE7FE], 0x60000000),
                         "cortex_m vector_catch hard_err", f"resume 0x{CODE:08x}",
                         "wait_halt 2000", "reg pc", f"mdw 0x{SCB['dfsr']:08x}", *read_regs(),
                         "cortex_m vector_catch none")
    ot.check(rc == 0, "the session ends with exit 0", out)
    ot.check(f"pc (/32): 0x{hard:08x}" in out, "halted at the HardFault handler's first "
             "instruction", out)
    # OpenOCD reads DFSR at the halt (VCATCH: a breakpoint to it) and clears it.
    ot.check("halted due to breakpoint, current mode: Handler HardFault" in out,
             "OpenOCD reports the catch as a halt in HardFault", out)
    ot.check(word_at(out, SCB["cfsr"]) == 0x8200, "CFSR says PRECISERR with BFAR valid", out)
    ot.check(stacked_pc(out) == CODE, "the faulting load is stacked", out)
    ot.check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_bkpt(args):
    vb = ot.Vboard(args.vboard, args.firmware)
    rc, out = ot.openocd(args, vb.port, *load_code([0xBE00, 0xE7FE], 0), f"resume 0x{CODE:08x}",
                         "wait_halt 2000", "reg pc", f"mdw 0x{SCB['hfsr']:08x}", "resume",
                         "sleep 50", "halt", "reg pc")
    ot.check(rc == 0, "the session ends with exit 0", out)
    pcs = re.findall(r"pc \(/32\): (0x[0-9a-f]+)", out)
    ot.check("halted due to breakpoint" in out and pcs[-2:-1] == [f"0x{CODE:08x}"],
             "BKPT halts the core with PC at the BKPT", out)
    ot.check(word_at(out, SCB["hfsr"]) == 0, "no HardFault (HFSR 0)", out)
    # OpenOCD steps a resume over a BKPT at PC (armv7m_maybe_skip_bkpt_inst), as on a chip.
    ot.check(pcs[-1:] == [f"0x{CODE + 2:08x}"], "OpenOCD's resume goes on past the BKPT", out)
    ot.check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


def case_lockup(args):
    vb = ot.Vboard(args.vboard, args.firmware, "--live")
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "random.bin")
        with open(data, "wb") as f:
            f.write(random.Random(26).randbytes(2048))
        rc, out = ot.openocd(args, vb.port, f"program {data} 0x08000000 verify reset exit")
        ot.check(rc == 0 and "** Verified OK **" in out, "the random image programs and "
                 "verifies", out)
    rc, out = ot.openocd(args, vb.port, f"mdw 0x{SCB['dhcsr']:08x}")
    ot.check(vb.alive(), "the board is alive after the random image ran", vb.output())
    ot.check("clearing lockup after double fault" in out or
             ((word_at(out, SCB["dhcsr"]) or 0) & (1 << 19)) != 0,
             "OpenOCD finds the core locked up (DHCSR.S_LOCKUP)", out)
    rc, out = ot.openocd(args, vb.port, "halt", "reg pc", "resume")
    ot.check(rc == 0 and "pc (/32): 0xfffffffe" in out, "halted in lockup, PC reads 0xfffffffe",
             out)
    rc, out = ot.openocd(args, vb.port, f"program {args.firmware} verify reset exit")
    ot.check(rc == 0 and "** Verified OK **" in out, "the next program mends the board", out)
    rc, out = ot.openocd(args, vb.port, "sleep 200", f"mdw 0x{SCB['dhcsr']:08x}", "halt",
                         "reg pc", "resume")
    pcs = re.findall(r"pc \(/32\): (0x[0-9a-f]+)", out)
    ot.check(not ((word_at(out, SCB["dhcsr"]) or 0) & (1 << 19)) and pcs and
             int(pcs[-1], 16) >> 24 == 0x08, "the firmware runs from flash again", out)
    vb.stop()
    summary = vb.output()
    ot.check(vb.proc.returncode == 0, "the board ends with exit 0", summary)
    ot.check("firmware: running" in summary, "the summary says the mended firmware runs",
             summary)


def case_lockup_summary(args):
    vb = ot.Vboard(args.vboard, args.firmware, "--live")
    with tempfile.TemporaryDirectory() as d:
        data = os.path.join(d, "random.bin")
        with open(data, "wb") as f:
            f.write(random.Random(26).randbytes(2048))
        rc, out = ot.openocd(args, vb.port, f"program {data} 0x08000000 verify reset exit")
    ot.check(rc == 0, "program ... reset exit", out)
    vb.stop()
    s = vb.output()
    ot.check(vb.proc.returncode == 0, "the board ends with exit 0", s)
    ot.check(re.search(r"firmware: locked up at 0xFFFFFFFE after a \w+ from 0x[0-9A-F]{8}"
                       r".*, \d+\.\d+ s", s) is not None, "the summary says how the run ended", s)


CASES = {
    "fault_kinds": case_fault_kinds,
    "vector_catch": case_vector_catch,
    "bkpt": case_bkpt,
    "lockup": case_lockup,
    "lockup_summary": case_lockup_summary,
}

if __name__ == "__main__":
    ot.CASES.clear()
    ot.CASES.update(CASES)
    sys.exit(ot.main())
