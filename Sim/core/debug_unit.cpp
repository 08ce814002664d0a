// The core's debug unit: halting debug through DHCSR, register transfer through DCRSR/DCRDR,
// reset vector catch, the FPB's code comparators and the DWT's data comparators as the core's
// breakpoint and watch hooks, and the identification registers a debugger walks.
#include "vboard/debug_unit.h"

#include <algorithm>

#include "vboard/cpu.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

// DCRSR's REGSEL numbers of the registers that are not R0-R12.
constexpr uint32_t kSelSp = 13, kSelLr = 14, kSelPc = 15, kSelXpsr = 16, kSelMsp = 17, kSelPsp = 18,
                   kSelSpecial = 20;
constexpr uint32_t kRegWnR = 1u << 16;

constexpr uint32_t FP_ENABLE = 1u << 0, FP_KEY = 1u << 1;
constexpr uint32_t DWT_MATCHED = 1u << 24, DWT_CYCCNTENA = 1u << 0;

// A CoreSight component's identification: PID4, PID0-PID3, and CID1 (the component class;
// CID0, CID2 and CID3 are the fixed preamble 0x0D, 0x05, 0xB1).
struct Ident {
  uint32_t base;
  uint8_t pid4, pid0, pid1, pid2, pid3, cid1;
};
// The ROM table is ST's (designer 0x20, part 0x410, the device id); the rest are the
// Cortex-M3 r1p1's own (designer ARM, 0x43B), with the TPIU's revision as STM32F103 parts
// report it (PID 0x1BB923).
constexpr Ident kIdents[] = {
    {DebugUnit::kRomTable, 0x00, 0x10, 0x04, 0x0A, 0x00, 0x10},  // class 1: ROM table
    {DebugUnit::kScs, 0x04, 0x00, 0xB0, 0x1B, 0x00, 0xE0},       // class E: generic IP
    {DebugUnit::kItm, 0x04, 0x01, 0xB0, 0x1B, 0x00, 0xE0},
    {DebugUnit::kDwt, 0x04, 0x02, 0xB0, 0x1B, 0x00, 0xE0},
    {DebugUnit::kFpb, 0x04, 0x03, 0xB0, 0x0B, 0x00, 0xE0},
    {DebugUnit::kTpiu, 0x04, 0x23, 0xB9, 0x1B, 0x00, 0x90},  // class 9: CoreSight
};

// The ROM table's entries: each component's offset from the table, present, 32-bit format.
// STM32F103 parts list the SCS, DWT, FPB, ITM and TPIU, in that order, and no ETM.
constexpr uint32_t kRomEntries[] = {0xFFF0F003u, 0xFFF02003u, 0xFFF03003u, 0xFFF01003u,
                                    0xFFF41003u};

// The identification word at offset off (0xFD0-0xFFC) of a component, or false.
bool ident_word(uint32_t addr, uint32_t *v) {
  const uint32_t off = addr & 0xFFFu;
  if (off < 0xFB0) return false;
  for (const Ident &id : kIdents) {
    if ((addr & ~0xFFFu) != id.base) continue;
    // The CoreSight management registers below the IDs (lock, claim, DEVARCH, DEVID, DEVTYPE)
    // read as zero on this core's components, as on an ARMv7-M part without them.
    if (off < 0xFD0) {
      *v = 0;
      return id.base != DebugUnit::kRomTable || off != 0xFCC;
    }
    switch (off) {
      case 0xFD0:
        *v = id.pid4;
        return true;
      case 0xFD4:
      case 0xFD8:
      case 0xFDC:
        *v = 0;  // PID5-PID7
        return true;
      case 0xFE0:
        *v = id.pid0;
        return true;
      case 0xFE4:
        *v = id.pid1;
        return true;
      case 0xFE8:
        *v = id.pid2;
        return true;
      case 0xFEC:
        *v = id.pid3;
        return true;
      case 0xFF0:
        *v = 0x0D;
        return true;
      case 0xFF4:
        *v = id.cid1;
        return true;
      case 0xFF8:
        *v = 0x05;
        return true;
      case 0xFFC:
        *v = 0xB1;
        return true;
    }
  }
  return false;
}

}  // namespace

// One address window of the unit, mapped by the core like a peripheral block. Narrow
// accesses see the aligned word's bytes.
struct DebugUnit::Window final : Peripheral {
  Window(DebugUnit &u, const char *n, uint32_t b, uint32_t s) : unit(u), nm(n), at(b), len(s) {}
  const char *name() const override { return nm; }
  uint32_t base() const override { return at; }
  uint32_t size() const override { return len; }
  uint32_t read(uint32_t offset, unsigned width) override {
    const uint32_t a = at + offset;
    const uint32_t word = unit.read(a & ~3u);
    if (width >= 4) return word;
    return (word >> (8 * (a & 3u))) & ((1u << (8 * width)) - 1u);
  }
  void write(uint32_t offset, uint32_t value, unsigned width) override {
    const uint32_t a = at + offset;
    const uint32_t shift = 8 * (a & 3u);
    const uint32_t lanes = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1u) << shift;
    unit.write(a & ~3u, width >= 4 ? value : value << shift, lanes);
  }
  void reset() override {}
  DebugUnit &unit;
  const char *nm;
  uint32_t at, len;
};

DebugUnit::DebugUnit(Cpu &cpu) : cpu_(cpu) {
  windows_.push_back(std::make_unique<Window>(*this, "DCB", kDhcsr, 0x10));
  windows_.push_back(std::make_unique<Window>(*this, "DFSR", kDfsr, 4));
  windows_.push_back(std::make_unique<Window>(*this, "SCS-ID", kScs + 0xFB0, 0x50));
  windows_.push_back(std::make_unique<Window>(*this, "ITM", kItm, 0x1000));
  windows_.push_back(std::make_unique<Window>(*this, "DWT", kDwt, 0x1000));
  windows_.push_back(std::make_unique<Window>(*this, "FPB", kFpb, 0x1000));
  windows_.push_back(std::make_unique<Window>(*this, "TPIU", kTpiu, 0x1000));
  windows_.push_back(std::make_unique<Window>(*this, "DBGMCU", kDbgmcu, 0x400));
  windows_.push_back(std::make_unique<Window>(*this, "ROM table", kRomTable, 0x1000));
  windows_.push_back(std::make_unique<Window>(*this, "device info", kFlashSizeWord, 0x20));
  // The option bytes above them are flash, and the flash controller's (Sim/periph/flash.h).
}

DebugUnit::~DebugUnit() = default;

std::vector<Peripheral *> DebugUnit::windows() {
  std::vector<Peripheral *> v;
  for (auto &w : windows_) v.push_back(w.get());
  return v;
}

void DebugUnit::not_implemented(uint32_t addr, const char *what) const {
  throw ModelError("debug unit: not implemented: " + std::string(what) + " at " + hex(addr));
}

uint32_t DebugUnit::read(uint32_t addr) {
  uint32_t v = 0;
  if (ident_word(addr, &v)) return v;
  if (addr == kDfsr) return dfsr_;
  if (addr >= kDhcsr && addr < kDhcsr + 0x10) return read_dcb(addr);
  if ((addr & ~0xFFFu) == kFpb) return read_fpb(addr & 0xFFFu);
  if ((addr & ~0xFFFu) == kDwt) return read_dwt(addr & 0xFFFu);
  if (addr == kDbgmcu) return kDeviceId;
  if (addr == kDbgmcu + 4) return dbgmcu_cr_;
  if ((addr & ~0xFFFu) == kRomTable) {
    const uint32_t off = addr & 0xFFFu;
    if (off == 0xFCC) return 1;  // MEMTYPE: system memory on the bus
    if (off < 4 * std::size(kRomEntries)) return kRomEntries[off / 4];
    if (off < 0xF00) return 0;  // the end marker and the unused entries
  }
  // The flash memory size in KiB, then the 96-bit unique device identifier.
  if (addr == kFlashSizeWord) return 0xFFFF0000u | 64u;
  if (addr > kFlashSizeWord && addr < kFlashSizeWord + 0x20) {
    static constexpr uint32_t kUid[] = {0xFFFFFFFFu, 0x066DFF49u, 0x57538267u, 0x87154338u,
                                        0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    return kUid[(addr - kFlashSizeWord) / 4 - 1];
  }
  not_implemented(addr, "register read");
}

void DebugUnit::write(uint32_t addr, uint32_t value, uint32_t lanes) {
  if (lanes != 0xFFFFFFFFu && addr != kDbgmcu + 4) not_implemented(addr, "narrow write");
  if (addr == kDfsr) {
    dfsr_ &= ~value;  // write 1 to clear
    return;
  }
  if (addr == kDhcsr && (value & 0xFFFF0000u) == kDbgKey) {
    // What a probe on the bus asked for, apart from what the GDB front-end asks through
    // attach() and halt_request(): its detach leaves a probe's halting debug alone.
    probe_debugen_ = (value & C_DEBUGEN) != 0;
    probe_halt_ = (value & (C_DEBUGEN | C_HALT)) == (C_DEBUGEN | C_HALT);
  }
  if (addr >= kDhcsr && addr < kDhcsr + 0x10) return write_dcb(addr, value);
  if ((addr & ~0xFFFu) == kFpb) return write_fpb(addr & 0xFFFu, value);
  if ((addr & ~0xFFFu) == kDwt) return write_dwt(addr & 0xFFFu, value);
  if (addr == kDbgmcu + 4) {
    // DBG_SLEEP/STOP/STANDBY, TRACE_IOEN/MODE and the peripherals' debug stops.
    dbgmcu_cr_ = (dbgmcu_cr_ & ~lanes) | (value & lanes & 0x003FFFE7u);
    return;
  }
  if (addr == kDbgmcu) return;  // IDCODE is read-only
  not_implemented(addr, "register write");
}

uint32_t DebugUnit::read_dcb(uint32_t addr) {
  switch (addr) {
    case kDhcsr: {
      // S_RETIRE_ST: an instruction retired since the last read (a running core always has).
      if (cpu_.instructions() != retired_seen_) sticky_ |= S_RETIRE_ST;
      retired_seen_ = cpu_.instructions();
      uint32_t v = (dhcsr_ & (C_DEBUGEN | C_STEP | C_MASKINTS | C_SNAPSTALL)) | S_REGRDY | sticky_;
      if (halted_) v |= S_HALT | C_HALT;  // C_HALT stays set while the core is halted
      if (cpu_.locked_up()) v |= S_LOCKUP;
      if (!halted_ && cpu_.sleeping()) v |= S_SLEEP;
      sticky_ = 0;  // S_RETIRE_ST and S_RESET_ST clear when read
      return v;
    }
    case kDcrsr:
      return 0;  // write-only
    case kDcrdr:
      return dcrdr_;
    default:
      return demcr_;
  }
}

void DebugUnit::write_dcb(uint32_t addr, uint32_t value) {
  switch (addr) {
    case kDhcsr: {
      if ((value & 0xFFFF0000u) != kDbgKey) return;  // without the key the write is ignored
      const uint32_t ctl = value & (C_DEBUGEN | C_HALT | C_STEP | C_MASKINTS | C_SNAPSTALL);
      const bool was_enabled = debug_enabled();
      dhcsr_ = ctl & ~C_HALT;
      if (!(ctl & C_DEBUGEN)) {
        // Halting debug off: the core runs and the comparators stop halting it.
        if (was_enabled) rearm();
        halted_ = false;
        return;
      }
      if (!was_enabled) rearm();
      if (ctl & C_HALT) {
        if (!halted_) enter_halt(DFSR_HALTED);
        return;
      }
      if (!halted_) return;
      if (ctl & C_STEP)
        step((ctl & C_MASKINTS) != 0);
      else
        resume();
      return;
    }
    case kDcrsr:
      transfer_register(value);
      return;
    case kDcrdr:
      dcrdr_ = value;
      return;
    default:
      // VC_CORERESET and the fault vector catches (which halt at the fault handler's first
      // instruction), MON_* and TRCENA.
      demcr_ = value & 0x010F07F1u;
      rearm();
      return;
  }
}

void DebugUnit::transfer_register(uint32_t dcrsr) {
  const uint32_t sel = dcrsr & 0x1Fu;
  const bool to_core = (dcrsr & kRegWnR) != 0;
  auto xfer = [&](CoreReg r) {
    if (to_core)
      cpu_.set_reg(r, dcrdr_);
    else
      dcrdr_ = cpu_.reg(r);
  };
  if (sel <= 12) return xfer(static_cast<CoreReg>(static_cast<int>(CoreReg::R0) + sel));
  switch (sel) {
    case kSelSp:
      return xfer(CoreReg::SP);
    case kSelLr:
      return xfer(CoreReg::LR);
    case kSelPc:
      return xfer(CoreReg::PC);
    case kSelXpsr:
      return xfer(CoreReg::XPSR);
    case kSelMsp:
      if (to_core)
        cpu_.set_msp(dcrdr_);
      else
        dcrdr_ = cpu_.msp();
      return;
    case kSelPsp:
      if (to_core)
        cpu_.set_psp(dcrdr_);
      else
        dcrdr_ = cpu_.psp();
      return;
    case kSelSpecial:
      // CONTROL, FAULTMASK, BASEPRI and PRIMASK, one byte each from the top.
      if (to_core) {
        cpu_.set_reg(CoreReg::PRIMASK, dcrdr_ & 1u);
        cpu_.set_reg(CoreReg::BASEPRI, (dcrdr_ >> 8) & 0xFFu);
        cpu_.set_reg(CoreReg::FAULTMASK, (dcrdr_ >> 16) & 1u);
        cpu_.set_reg(CoreReg::CONTROL, (dcrdr_ >> 24) & 3u);
      } else {
        dcrdr_ = (cpu_.reg(CoreReg::PRIMASK) & 1u) | (cpu_.reg(CoreReg::BASEPRI) & 0xFFu) << 8 |
                 (cpu_.reg(CoreReg::FAULTMASK) & 1u) << 16 |
                 (cpu_.reg(CoreReg::CONTROL) & 3u) << 24;
      }
      return;
    default:
      return;  // no such register on this core (floating point): the transfer does nothing
  }
}

void DebugUnit::enter_halt(uint32_t dfsr_bits) {
  // Entering debug state takes a locked-up core out of lockup (ARMv7-M B1.5.15).
  cpu_.leave_lockup();
  halted_ = true;
  dfsr_ |= dfsr_bits;
  ++halt_count_;
}

void DebugUnit::halt_request() {
  write_dcb(kDhcsr, kDbgKey | C_DEBUGEN | C_HALT | (dhcsr_ & C_MASKINTS));
}

void DebugUnit::resume() {
  if (!halted_) return;
  const uint32_t pc = cpu_.reg(CoreReg::PC);
  // A pending exception the core may take is entered before the next instruction is fetched:
  // the handler runs and the comparator halts the core on the return (OpenOCD's step serves
  // pending interrupts this way). Otherwise the comparator matches the next instruction and
  // halts the core at once.
  const bool exception_first = !(dhcsr_ & C_MASKINTS) && cpu_.exception_due();
  if (!exception_first &&
      std::find(armed_breaks_.begin(), armed_breaks_.end(), pc) != armed_breaks_.end()) {
    dfsr_ |= DFSR_BKPT;
    ++halt_count_;
    return;
  }
  halted_ = false;
}

void DebugUnit::step(bool mask_interrupts) {
  if (!halted_) return;
  cpu_.step(!mask_interrupts);
  dfsr_ |= DFSR_HALTED;
  ++halt_count_;
}

void DebugUnit::on_core_reset() {
  sticky_ |= S_RESET_ST;
  // The debug unit itself is reset only at power-on: comparators and DEMCR survive.
  if (debug_enabled() && (demcr_ & VC_CORERESET)) {
    if (!halted_)
      enter_halt(DFSR_VCATCH);
    else
      dfsr_ |= DFSR_VCATCH;
    return;
  }
  halted_ = false;
}

bool DebugUnit::on_debug_stop(const DebugStop &s) {
  if (!debug_enabled()) return false;
  if (s.watch) {
    bool hit = false;
    for (DwtComparator &c : dwt_) {
      const uint32_t len = 1u << c.mask;
      const uint32_t fn = c.function & 0xFu;
      if (fn < 5 || fn > 7) continue;
      if (s.addr >= (c.comp & ~(len - 1)) && s.addr < (c.comp & ~(len - 1)) + len) {
        c.matched = true;
        hit = true;
      }
    }
    if (hit) enter_halt(DFSR_DWTTRAP);
    return hit;
  }
  const uint32_t pc = cpu_.reg(CoreReg::PC);
  if (std::find(armed_breaks_.begin(), armed_breaks_.end(), pc) == armed_breaks_.end()) {
    return false;
  }
  enter_halt(DFSR_BKPT);
  return true;
}

void DebugUnit::attach() {
  if (!debug_enabled()) write_dcb(kDhcsr, kDbgKey | C_DEBUGEN);
  if (!(demcr_ & TRCENA)) write_dcb(kDemcr, demcr_ | TRCENA);
  if (!(fp_ctrl_ & FP_ENABLE)) write_fpb(0x000, FP_KEY | FP_ENABLE);
}

void DebugUnit::detach() {
  if (!probe_debugen_) {
    write_dcb(kDhcsr, kDbgKey);  // halting debug off: the core runs
    return;
  }
  // A probe keeps halting debug on: only a halt it did not ask for ends.
  if (halted_ && !probe_halt_) resume();
}

void DebugUnit::note_halt(uint32_t dfsr_bits) {
  if (!halted_) enter_halt(dfsr_bits);
}

namespace {

// The smallest mask (log2 of the block) whose aligned block holds [addr, addr + len).
uint32_t covering_mask(uint32_t addr, uint32_t len) {
  uint32_t mask = 0;
  while (mask < 15 && (addr >> mask) != ((addr + (len ? len : 1) - 1) >> mask)) ++mask;
  return mask;
}

uint32_t function_of(WatchKind k) {
  return k == WatchKind::kRead ? 5u : k == WatchKind::kWrite ? 6u : 7u;
}

}  // namespace

bool DebugUnit::set_breakpoint(uint32_t addr) {
  if (addr >= 0x20000000u) return false;
  const uint32_t comp = (addr & 0x1FFFFFFCu) | ((addr & 2u) ? 0x80000000u : 0x40000000u) | 1u;
  for (int n = 0; n < kCodeComparators; ++n) {
    if (fp_comp_[static_cast<size_t>(n)] & 1u) continue;
    write_fpb(0x008 + 4u * static_cast<uint32_t>(n), comp);
    return true;
  }
  return false;
}

void DebugUnit::clear_breakpoint(uint32_t addr) {
  const uint32_t comp = (addr & 0x1FFFFFFCu) | ((addr & 2u) ? 0x80000000u : 0x40000000u) | 1u;
  for (int n = 0; n < kCodeComparators; ++n) {
    if (fp_comp_[static_cast<size_t>(n)] != comp) continue;
    write_fpb(0x008 + 4u * static_cast<uint32_t>(n), 0);
    return;
  }
}

bool DebugUnit::set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  const uint32_t mask = covering_mask(addr, len);
  for (int n = 0; n < kDwtComparators; ++n) {
    if (dwt_[static_cast<size_t>(n)].function & 0xFu) continue;
    const uint32_t at = 0x020 + 16u * static_cast<uint32_t>(n);
    write_dwt(at, addr & ~((1u << mask) - 1));
    write_dwt(at + 4, mask);
    write_dwt(at + 8, function_of(kind));
    return true;
  }
  return false;
}

void DebugUnit::clear_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  const uint32_t mask = covering_mask(addr, len);
  for (int n = 0; n < kDwtComparators; ++n) {
    const DwtComparator &c = dwt_[static_cast<size_t>(n)];
    if ((c.function & 0xFu) != function_of(kind) || c.mask != mask ||
        c.comp != (addr & ~((1u << mask) - 1))) {
      continue;
    }
    write_dwt(0x028 + 16u * static_cast<uint32_t>(n), 0);
    return;
  }
}

void DebugUnit::clear_comparators() {
  fp_comp_.fill(0);
  for (DwtComparator &c : dwt_) c = DwtComparator{};
  rearm();
}

bool DebugUnit::breakpoint_at_pc() const {
  const uint32_t pc = cpu_.reg(CoreReg::PC);
  return std::find(armed_breaks_.begin(), armed_breaks_.end(), pc) != armed_breaks_.end();
}

uint32_t DebugUnit::read_fpb(uint32_t off) {
  if (off == 0x000) {
    return static_cast<uint32_t>(kCodeComparators) << 4 |
           static_cast<uint32_t>(kLiteralComparators) << 8 | fp_ctrl_;
  }
  if (off == 0x004) return 0;  // FP_REMAP: no remapping to SRAM (RMPSPT 0)
  if (off >= 0x008 && off < 0x008 + 4 * fp_comp_.size()) return fp_comp_[(off - 8) / 4];
  not_implemented(kFpb + off, "FPB register read");
}

void DebugUnit::write_fpb(uint32_t off, uint32_t value) {
  if (off == 0x000) {
    if (value & FP_KEY) fp_ctrl_ = value & FP_ENABLE;  // KEY must be 1 for the write to count
    rearm();
    return;
  }
  if (off == 0x004) return;
  if (off >= 0x008 && off < 0x008 + 4 * fp_comp_.size()) {
    const uint32_t n = (off - 8) / 4;
    if (n >= kCodeComparators && (value & 1u)) {
      not_implemented(kFpb + off, "literal remapping (FP_REMAP has no SRAM target)");
    }
    fp_comp_[n] = value & 0xDFFFFFFDu;
    rearm();
    return;
  }
  not_implemented(kFpb + off, "FPB register write");
}

uint32_t DebugUnit::cyccnt() const {
  if (!(dwt_ctrl_ & DWT_CYCCNTENA)) return cyccnt_at_;
  return cyccnt_at_ + static_cast<uint32_t>(cpu_.instructions() - cyccnt_base_);
}

uint32_t DebugUnit::read_dwt(uint32_t off) {
  if (off == 0x000) return static_cast<uint32_t>(kDwtComparators) << 28 | dwt_ctrl_;
  if (off == 0x004) return cyccnt();
  if (off >= 0x008 && off <= 0x018) return 0;  // the 8-bit profiling counters
  // PCSR: where the core executes; all ones while it is halted, as the architecture gives.
  if (off == 0x01C) return halted_ ? 0xFFFFFFFFu : cpu_.sampled_pc();
  if (off >= 0x020 && off < 0x020 + 16 * kDwtComparators) {
    DwtComparator &c = dwt_[(off - 0x20) / 16];
    switch (off & 0xFu) {
      case 0x0:
        return c.comp;
      case 0x4:
        return c.mask;
      case 0x8: {
        const uint32_t v = c.function | (c.matched ? DWT_MATCHED : 0u);
        c.matched = false;  // MATCHED clears when read
        return v;
      }
    }
  }
  not_implemented(kDwt + off, "DWT register read");
}

void DebugUnit::write_dwt(uint32_t off, uint32_t value) {
  if (off == 0x000) {
    // CYCCNTENA starts and stops the cycle counter where it stands.
    const uint32_t count = cyccnt();
    dwt_ctrl_ = value & 0x0FFFFFFFu & ~(0xFu << 28);
    cyccnt_at_ = count;
    cyccnt_base_ = cpu_.instructions();
    return;
  }
  if (off == 0x004) {
    cyccnt_at_ = value;
    cyccnt_base_ = cpu_.instructions();
    return;
  }
  if (off >= 0x008 && off <= 0x018) return;
  if (off >= 0x020 && off < 0x020 + 16 * kDwtComparators) {
    DwtComparator &c = dwt_[(off - 0x20) / 16];
    switch (off & 0xFu) {
      case 0x0:
        c.comp = value;
        break;
      case 0x4:
        c.mask = value & 0x1Fu;
        break;
      case 0x8: {
        const uint32_t fn = value & 0xFu;
        if (fn != 0 && fn != 4 && (fn < 5 || fn > 7)) {
          not_implemented(kDwt + off, "DWT trace or cycle function");
        }
        c.function = value & 0x000FFFAFu & ~DWT_MATCHED;
        break;
      }
      default:
        not_implemented(kDwt + off, "DWT register write");
    }
    rearm();
    return;
  }
  not_implemented(kDwt + off, "DWT register write");
}

void DebugUnit::rearm() {
  for (uint32_t a : armed_breaks_) cpu_.remove_breakpoint(a);
  for (const ArmedWatch &w : armed_watches_) {
    cpu_.remove_watchpoint(w.addr, w.len, static_cast<WatchKind>(w.kind));
  }
  armed_breaks_.clear();
  armed_watches_.clear();
  if (!debug_enabled()) return;
  auto add_break = [this](uint32_t a) {
    if (std::find(armed_breaks_.begin(), armed_breaks_.end(), a) != armed_breaks_.end()) return;
    armed_breaks_.push_back(a);
    cpu_.add_breakpoint(a);
  };
  if (fp_ctrl_ & FP_ENABLE) {
    for (int n = 0; n < kCodeComparators; ++n) {
      const uint32_t c = fp_comp_[static_cast<size_t>(n)];
      if (!(c & 1u)) continue;
      const uint32_t word = c & 0x1FFFFFFCu;
      const uint32_t replace = c >> 30;
      if (replace & 1u) add_break(word);
      if (replace & 2u) add_break(word + 2);
    }
  }
  // The DWT compares only while trace is enabled.
  if (!(demcr_ & TRCENA)) return;
  for (const DwtComparator &c : dwt_) {
    const uint32_t fn = c.function & 0xFu;
    const uint32_t len = 1u << c.mask;
    const uint32_t at = c.comp & ~(len - 1);
    if (fn == 4) {
      add_break(at);
    } else if (fn >= 5 && fn <= 7) {
      const WatchKind k = fn == 5   ? WatchKind::kRead
                          : fn == 6 ? WatchKind::kWrite
                                    : WatchKind::kAccess;
      armed_watches_.push_back({at, len, static_cast<int>(k)});
      cpu_.add_watchpoint(at, len, k);
    }
  }
}

}  // namespace vboard
