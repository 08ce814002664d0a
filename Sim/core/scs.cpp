// NVIC, SCB and SysTick register decoding (ARMv7-M System Control Space).
#include "scs.h"

#include <cstdio>
#include <string>

namespace vboard {

namespace {

constexpr uint32_t kAircrKeyWrite = 0x05FAu;
constexpr uint32_t kAircrKeyRead = 0xFA05u;
constexpr uint32_t kAircrSysresetreq = 1u << 2;
constexpr uint32_t kAircrVectclractive = 1u << 1;
constexpr uint32_t kAircrVectreset = 1u << 0;
constexpr uint32_t kCcrWritable =
    (1u << 0) | (1u << 1) | (1u << 3) | (1u << 4) | (1u << 8) | (1u << 9);
// Behaviour the board's CPU does not model: thread mode entered from a handler.
constexpr uint32_t kCcrUnmodelled = 1u << 0;

// The active and pended bits of SHCSR and the exception each one reports.
struct ShcsrBit {
  uint32_t bit;
  int exc;
  bool pended;
};
constexpr ShcsrBit kShcsr[] = {
    {0, kMemManage, false}, {1, kBusFault, false},     {3, kUsageFault, false},
    {7, kSvcall, false},    {8, kDebugMonitor, false}, {10, kPendsv, false},
    {11, kSystick, false},  {12, kUsageFault, true},   {13, kMemManage, true},
    {14, kBusFault, true},  {15, kSvcall, true},
};

uint32_t lanes_of(uint32_t offset, unsigned width) {
  const uint32_t bytes = width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * width)) - 1);
  return bytes << (8 * (offset & 3u));
}

}  // namespace

void Scs::not_implemented(uint32_t offset, const char *what) const {
  char buf[128];
  std::snprintf(buf, sizeof buf, "SCS: %s at 0x%08X not implemented", what, base() + offset);
  throw ModelError(buf);
}

uint32_t Scs::read(uint32_t offset, unsigned width) {
  // IPR and SHPR are byte arrays; everything else is read as its aligned word.
  const uint32_t word = read_word(offset & ~3u);
  if (width >= 4) return word;
  const uint32_t shift = 8 * (offset & 3u);
  return (word >> shift) & ((1u << (8 * width)) - 1);
}

void Scs::write(uint32_t offset, uint32_t value, unsigned width) {
  const uint32_t shift = 8 * (offset & 3u);
  write_word(offset & ~3u, width >= 4 ? value : value << shift, lanes_of(offset, width));
}

uint32_t Scs::icsr() const {
  uint32_t v = static_cast<uint32_t>(exc_.current()) & 0x1FFu;  // VECTACTIVE
  if (exc_.nesting() <= 1) v |= 1u << 11;                       // RETTOBASE
  v |= (static_cast<uint32_t>(exc_.highest_pending()) & 0x3FFu) << 12;
  for (int e = kFirstIrq; e < kExcCount; ++e) {
    if (exc_.pending(e)) {
      v |= 1u << 22;  // ISRPENDING
      break;
    }
  }
  if (exc_.pending(kSystick)) v |= 1u << 26;
  if (exc_.pending(kPendsv)) v |= 1u << 28;
  if (exc_.pending(kNmi)) v |= 1u << 31;
  return v;
}

uint32_t Scs::shcsr() const {
  uint32_t v = exc_.shcsr_enables;
  for (const ShcsrBit &b : kShcsr) {
    if (b.pended ? exc_.pending(b.exc) : exc_.active(b.exc)) v |= 1u << b.bit;
  }
  return v;
}

uint32_t Scs::read_word(uint32_t offset) {
  if (offset >= 0x010 && offset < 0x020) return systick_.read(offset - 0x010);
  if (offset >= 0x100 && offset < 0x380) {
    const uint32_t group = (offset & 0x7Fu) / 4;    // 32 IRQs per word
    const uint32_t kind = (offset - 0x100) / 0x80;  // ISER, ICER, ISPR, ICPR, IABR
    if (kind == 5) not_implemented(offset, "register");
    uint32_t v = 0;
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const int irq = static_cast<int>(group * 32 + bit);
      if (irq >= kIrqCount) break;
      const int e = kFirstIrq + irq;
      const bool on = kind <= 1 ? exc_.enabled(e) : kind <= 3 ? exc_.pending(e) : exc_.active(e);
      if (on) v |= 1u << bit;
    }
    return v;
  }
  if (offset >= 0x400 && offset < 0x4F0) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const int irq = static_cast<int>(offset - 0x400 + i);
      if (irq < kIrqCount)
        v |= static_cast<uint32_t>(exc_.priority_byte(kFirstIrq + irq)) << (8 * i);
    }
    return v;
  }
  if (offset >= 0xD18 && offset < 0xD24) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const int e = static_cast<int>(4 + (offset - 0xD18) + i);
      v |= static_cast<uint32_t>(exc_.priority_byte(e)) << (8 * i);
    }
    return v;
  }
  switch (offset) {
    case 0x004:
      return 1;  // ICTR: INTLINESNUM = 1, 33..64 interrupt lines
    case 0x008:
      return actlr_;
    case 0xD00:
      return kCpuid;
    case 0xD04:
      return icsr();
    case 0xD08:
      return exc_.vtor;
    case 0xD0C:
      return (kAircrKeyRead << 16) | (exc_.prigroup() << 8);  // ENDIANNESS 0: little-endian
    case 0xD10:
      return exc_.scr;
    case 0xD14:
      return exc_.ccr;
    case 0xD24:
      return shcsr();
    case 0xD28:
      return exc_.cfsr;
    case 0xD2C:
      return exc_.hfsr;
    case 0xD30:
      return 0;  // DFSR: no debug events without a debugger
    case 0xD34:
      return exc_.mmfar;
    case 0xD38:
      return exc_.bfar;
    case 0xD3C:
      return 0;  // AFSR: no auxiliary faults
  }
  not_implemented(offset, "register");
}

void Scs::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  value &= lanes;
  if (offset >= 0x010 && offset < 0x020) {
    if (lanes != 0xFFFFFFFFu) not_implemented(offset, "narrow SysTick write");
    systick_.write(offset - 0x010, value);
    return;
  }
  if (offset >= 0x100 && offset < 0x380) {
    const uint32_t group = (offset & 0x7Fu) / 4;
    const uint32_t kind = (offset - 0x100) / 0x80;
    if (kind == 4) return;  // IABR is read-only
    if (kind == 5) not_implemented(offset, "register");
    for (uint32_t bit = 0; bit < 32; ++bit) {
      const int irq = static_cast<int>(group * 32 + bit);
      if (irq >= kIrqCount || !(value & (1u << bit))) continue;
      const int e = kFirstIrq + irq;
      if (kind == 0) exc_.set_enabled(e, true);
      if (kind == 1) exc_.set_enabled(e, false);
      if (kind == 2) exc_.set_pending(e);
      if (kind == 3) exc_.clear_pending(e);
    }
    return;
  }
  if ((offset >= 0x400 && offset < 0x4F0) || (offset >= 0xD18 && offset < 0xD24)) {
    for (uint32_t i = 0; i < 4; ++i) {
      if (!(lanes & (0xFFu << (8 * i)))) continue;
      const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
      if (offset >= 0xD18) {
        exc_.set_priority_byte(static_cast<int>(4 + (offset - 0xD18) + i), byte);
      } else if (offset - 0x400 + i < static_cast<uint32_t>(kIrqCount)) {
        exc_.set_priority_byte(kFirstIrq + static_cast<int>(offset - 0x400 + i), byte);
      }
    }
    return;
  }
  if (lanes != 0xFFFFFFFFu && offset != 0xD28) not_implemented(offset, "narrow write");
  switch (offset) {
    case 0x008:
      actlr_ = value & 0x7u;
      return;
    case 0xD00:
      return;  // CPUID is read-only
    case 0xD04:
      if (value & (1u << 31)) exc_.set_pending(kNmi);
      if (value & (1u << 28))
        exc_.set_pending(kPendsv);
      else if (value & (1u << 27))
        exc_.clear_pending(kPendsv);
      if (value & (1u << 26))
        exc_.set_pending(kSystick);
      else if (value & (1u << 25))
        exc_.clear_pending(kSystick);
      return;
    case 0xD08:
      exc_.vtor = value & 0x3FFFFF80u;
      return;
    case 0xD0C:
      if ((value >> 16) != kAircrKeyWrite) return;  // without the key the write is ignored
      if (value & kAircrVectclractive) {
        not_implemented(offset, "AIRCR VECTCLRACTIVE (debug-only)");
      }
      exc_.set_prigroup((value >> 8) & 7u);
      if (value & (kAircrSysresetreq | kAircrVectreset)) {
        // VECTRESET (a debugger's, meant for a halted core) resets the core alone; with
        // SYSRESETREQ in the same write the whole chip resets.
        exc_.reset_requested = true;
        exc_.core_reset_only = !(value & kAircrSysresetreq);
        exc_.mark_changed();
      }
      return;
    case 0xD10:
      exc_.scr = value & 0x16u;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND
      return;
    case 0xD14:
      if (value & kCcrUnmodelled) not_implemented(offset, "CCR NONBASETHRDENA bit");
      exc_.ccr = value & kCcrWritable;
      exc_.mark_changed();  // the core looks at UNALIGN_TRP and DIV_0_TRP
      return;
    case 0xD24: {
      const uint32_t status = shcsr() & 0xFFFFu;
      if ((value & 0xFFFFu) != status) not_implemented(offset, "writing SHCSR active/pended bits");
      exc_.shcsr_enables = value & (7u << 16);
      exc_.set_enabled(kMemManage, value & (1u << 16));
      exc_.set_enabled(kBusFault, value & (1u << 17));
      exc_.set_enabled(kUsageFault, value & (1u << 18));
      return;
    }
    case 0xD28:
      exc_.cfsr &= ~value;  // every CFSR bit clears on a write of 1
      return;
    case 0xD2C:
      exc_.hfsr &= ~(value & 0xC0000002u);
      return;
    case 0xD30:
    case 0xD3C:
      return;
    case 0xD34:
      exc_.mmfar = value;
      return;
    case 0xD38:
      exc_.bfar = value;
      return;
    case 0xF00:
      if ((value & 0x1FFu) < static_cast<uint32_t>(kIrqCount)) {
        exc_.set_pending(kFirstIrq + static_cast<int>(value & 0x1FFu));  // STIR
      }
      return;
  }
  not_implemented(offset, "register");
}

}  // namespace vboard
