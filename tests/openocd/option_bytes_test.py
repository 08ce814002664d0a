#!/usr/bin/python3
"""The option bytes and the flash controller's refusals through Debian's OpenOCD and the stock
target/stm32f1x.cfg against `vboard --jtag`: `stm32f1x lock`, `unlock`, `options_read`,
`options_write` and `flash protect`, each taking effect at the next reset as on the chip, and a
wrong key or a word store into flash failing loudly. Loopback only, bounded in time.
"""
import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import openocd_test as ocd  # noqa: E402  (the harness: boards, sessions, checks)
from openocd_test import check  # noqa: E402

PAGE = 0x0800F000  # page 60, protection block 15, far above the image


def caught(label, command):
    """A Tcl line that runs `command` and, when it fails, prints `label:` instead of stopping."""
    return f"if {{[catch {{{command}}} e]}} {{echo \"{label}: $e\"}}"


def case_protection(args):
    vb = ocd.Vboard(args.vboard, args.firmware)
    rc, out = ocd.openocd(
        args, vb.port, "halt", "stm32f1x options_read 0",
        "stm32f1x lock 0", "mdw 0x08000000 1",
        "reset halt", "stm32f1x options_read 0",
        caught("read", "mdw 0x08000000 1"), "mdw 0x20000000 1", "mdw 0x1ffff800 1",
        caught("erase", f"flash erase_address 0x{PAGE:08x} 0x400"),
        "stm32f1x unlock 0", "reset halt", "stm32f1x options_read 0",
        "mdw 0x08000000 2", "mdw 0x1ffff800 4")
    check(rc == 0, "the lock and unlock session ends with exit 0", out)
    reads = re.findall(r"read protection: (on|off)", out)
    check(reads == ["off", "on", "off"], "read protection off, on after lock and reset, off after "
          "unlock and reset", out)
    check("stm32x locked" in out and "stm32x unlocked" in out, "lock and unlock report success",
          out)
    check(re.search(r"0x08000000: [0-9a-f]{8} \n", out) is not None,
          "before the reset, lock leaves flash readable", out)
    check("read:" in out and "Failed to read memory" in out,
          "after lock and a reset, a debug read of flash fails (sticky error)", out)
    check(re.search(r"0x20000000: [0-9a-f]{8}", out) is not None
          and "0x1ffff800: 00ff" in out,
          "SRAM and the option bytes stay readable under read protection", out)
    check("erase:" in out and "stm32x device protected" in out,
          "under read protection a page erase in debug mode fails (WRPRTERR)", out)
    check("0x08000000: ffffffff ffffffff" in out, "unlock mass-erased the whole array", out)
    check("0x1ffff800: 00ff5aa5 00ff00ff 00ff00ff 00ff00ff" in out,
          "unlock leaves the option bytes as shipped", out)
    # The image back, then the user byte, the data bytes and a write protection block.
    rc, out = ocd.openocd(
        args, vb.port, f"program {args.firmware} verify",
        "reset halt", "stm32f1x options_write 0 HWWDG NORSTSTOP USEROPT 0x1234",
        "reset halt", "stm32f1x options_read 0",
        "flash protect 0 15 15 on", "reset halt", "flash info 0",
        caught("protected", f"flash erase_address 0x{PAGE:08x} 0x400"),
        "flash protect 0 15 15 off", "reset halt",
        f"flash erase_address 0x{PAGE:08x} 0x400", "flash info 0")
    check(rc == 0, "the options session ends with exit 0", out)
    check("** Verified OK **" in out, "the image programs again after unlock", out)
    check("watchdog: hardware" in out and "user data = 0x1234" in out
          and "option byte register = 0x48d3f8" in out,
          "options_write: USER and the data bytes in FLASH_OBR after the reset", out)
    blocks = re.findall(r"# 15: 0x0000f000 \(0x1000 4kB\) (protected|not protected)", out)
    check(blocks == ["protected", "not protected"], "flash protect on, then off, block 15", out)
    check("protected:" in out and "stm32x device protected" in out,
          "a protected block takes no erase", out)
    vb.stop()
    summary = vb.output()
    check(re.search(r"option bytes: RDP 0xA5, USER 0xFE, Data0 0x34, Data1 0x12, WRP 0xFFFFFFFF "
                    r"\(as shipped: .*\); read protection off", summary) is not None,
          "the summary reports the option bytes that differ from the factory state", summary)


def case_refusals(args):
    vb = ocd.Vboard(args.vboard, args.firmware)
    rc, out = ocd.openocd(
        args, vb.port, "halt",
        "mww 0x40022004 0x45670123", "mww 0x40022004 0xcdef89ab", "mww 0x40022010 1",
        # PG set: a word store is a bus error, a half-word programs.
        caught("word", f"mww 0x{PAGE:08x} 0x12345678"), f"mdw 0x{PAGE:08x} 1",
        f"mwh 0x{PAGE:08x} 0x1234", f"mdw 0x{PAGE:08x} 1", "mww 0x40022010 0x80",
        # A wrong key: a bus error, then the controller stays locked until reset.
        caught("key", "mww 0x40022004 0x11111111"),
        caught("erase", f"flash erase_address 0x{PAGE:08x} 0x400"), f"mdw 0x{PAGE:08x} 1",
        "reset halt", f"flash erase_address 0x{PAGE:08x} 0x400", f"mdw 0x{PAGE:08x} 1")
    check(rc == 0, "the session ends with exit 0", out)
    check("word:" in out and f"0x{PAGE:08x}: ffffffff \n" in out,
          "a word store with PG set fails and programs nothing", out)
    check(f"0x{PAGE:08x}: ffff1234" in out, "a half-word store with PG set programs", out)
    check("key:" in out, "a wrong key is a bus error", out)
    check("erase:" in out and "failed erasing sectors" in out
          and f"0x{PAGE:08x}: ffff1234 \n" in out,
          "after a wrong key OpenOCD's erase fails loudly and nothing is erased", out)
    check("erased address" in out and out.rstrip().count(f"0x{PAGE:08x}: ffffffff") >= 2,
          "after a reset the controller unlocks and erases again", out)
    check(vb.alive(), "the board runs on", vb.output())
    vb.stop()


CASES = {"protection": case_protection, "refusals": case_refusals}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=sorted(CASES))
    p.add_argument("--vboard", required=True)
    p.add_argument("--firmware", required=True)
    p.add_argument("--openocd", default="openocd")
    args = p.parse_args()
    if not os.path.exists(args.firmware):
        print("no firmware image: skipped")
        return 77
    try:
        CASES[args.case](args)
    finally:
        for vb in ocd.STARTED:
            vb.stop()
    print(f"{len(ocd.FAILURES)} failed" if ocd.FAILURES else "all passed")
    return 1 if ocd.FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
