// The Cortex-M3's exception state: what the NVIC and the SCB hold (pending, active, enable and
// priority of every exception, the priority grouping, the fault status registers), and the
// priority arithmetic that decides which exception runs. The CPU side does entry and return.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "vboard/peripheral.h"
#include "vboard/registers.h"

namespace vboard {

// Exception numbers of the ARMv7-M architecture; external interrupt n is 16 + n.
enum Exc : int {
  kReset = 1,
  kNmi = 2,
  kHardFault = 3,
  kMemManage = 4,
  kBusFault = 5,
  kUsageFault = 6,
  kSvcall = 11,
  kDebugMonitor = 12,
  kPendsv = 14,
  kSystick = kSysTickException,
  kFirstIrq = kFirstIrqException,
};

constexpr int kIrqCount = kNvicIrqCount;
constexpr int kExcCount = kFirstIrq + kIrqCount;

// Thread mode runs at a priority below every configurable one.
constexpr int kThreadPriority = 256;

// Name of an exception number, e.g. "SysTick" or "IRQ20".
const char *exception_name(int exc);

// CFSR and HFSR bits the board sets when it raises a fault (ARMv7-M B3.2.15, B3.2.16):
// MMFSR in bits 7:0, BFSR in 15:8, UFSR in 31:16.
constexpr uint32_t kCfsrIaccviol = 1u << 0;   // MemManage: fetch from an XN region
constexpr uint32_t kCfsrDaccviol = 1u << 1;   // MemManage: data access (MPU only)
constexpr uint32_t kCfsrMstkerr = 1u << 4;    // MemManage on stacking
constexpr uint32_t kCfsrMmarvalid = 1u << 7;  // MMFAR holds the address
constexpr uint32_t kCfsrIbuserr = 1u << 8;    // BusFault on an instruction fetch
constexpr uint32_t kCfsrPreciserr = 1u << 9;  // BusFault on a data access, PC exact
constexpr uint32_t kCfsrImpreciserr = 1u << 10;
constexpr uint32_t kCfsrUnstkerr = 1u << 11;   // BusFault on unstacking
constexpr uint32_t kCfsrStkerr = 1u << 12;     // BusFault on stacking
constexpr uint32_t kCfsrBfarvalid = 1u << 15;  // BFAR holds the address
constexpr uint32_t kCfsrUndefinstr = 1u << 16;
constexpr uint32_t kCfsrInvstate = 1u << 17;  // executed with EPSR.T clear
constexpr uint32_t kCfsrInvpc = 1u << 18;     // bad EXC_RETURN
constexpr uint32_t kCfsrNocp = 1u << 19;
constexpr uint32_t kCfsrUnaligned = 1u << 24;
constexpr uint32_t kCfsrDivbyzero = 1u << 25;
constexpr uint32_t kHfsrVecttbl = 1u << 1;  // bus error on a vector table read
constexpr uint32_t kHfsrForced = 1u << 30;
constexpr uint32_t kHfsrDebugevt = 1u << 31;

class ExceptionState : public InterruptSink {
 public:
  ExceptionState() { reset(); }
  void reset();

  // Peripheral interrupt request lines. A rising level makes the IRQ pending; a level still
  // high when its handler returns makes it pending again.
  void set_irq_level(int irq, bool asserted) override;
  bool irq_level(int irq) const { return level_[irq]; }

  void set_pending(int exc);
  void clear_pending(int exc);
  bool pending(int exc) const { return pending_[exc]; }
  bool active(int exc) const { return active_[exc]; }
  bool enabled(int exc) const { return enabled_[exc]; }
  void set_enabled(int exc, bool on);
  // Configured priority byte (bits 3:0 read zero), or the fixed -2 / -1 of NMI and HardFault.
  int priority(int exc) const { return priority_[exc]; }
  void set_priority_byte(int exc, uint8_t value);
  uint8_t priority_byte(int exc) const;

  uint32_t prigroup() const { return prigroup_; }
  void set_prigroup(uint32_t g) {
    prigroup_ = g & 7u;
    changed_ = true;
  }
  // The pre-emption part of a priority under the current grouping.
  int group_priority(int prio) const;

  // Execution priority from the active exceptions alone (the masks are applied by the caller).
  int active_priority() const;
  // Highest-priority pending exception that is enabled, or 0 for none.
  int highest_pending() const;

  // Bookkeeping of exception entry and return, in nesting order.
  void enter(int exc);
  // Deactivates the innermost active exception and returns it (0 if none was active).
  int leave();
  int current() const { return stack_.empty() ? 0 : stack_.back(); }
  int nesting() const { return static_cast<int>(stack_.size()); }

  // Set whenever something changed that may let an exception run; the CPU clears it after it
  // has looked.
  bool changed() const { return changed_; }
  void clear_changed() { changed_ = false; }
  void mark_changed() { changed_ = true; }

  // SCB state the core reads and the register file exposes.
  uint32_t vtor = 0;
  uint32_t scr = 0;
  uint32_t ccr = 0;
  uint32_t shcsr_enables = 0;  // MEMFAULTENA, BUSFAULTENA, USGFAULTENA (bits 18:16)
  uint32_t cfsr = 0;
  uint32_t hfsr = 0;
  uint32_t mmfar = 0;
  uint32_t bfar = 0;
  bool reset_requested = false;  // AIRCR.SYSRESETREQ, acted on by the board
  // AIRCR.VECTRESET: the reset asked for is the core's alone (the NVIC, SysTick, registers),
  // the peripherals keep running as they are.
  bool core_reset_only = false;

 private:
  std::array<bool, kExcCount> pending_{};
  std::array<bool, kExcCount> active_{};
  std::array<bool, kExcCount> enabled_{};
  std::array<bool, kExcCount> level_{};
  std::array<int, kExcCount> priority_{};
  std::vector<int> stack_;
  uint32_t prigroup_ = 0;
  bool changed_ = false;
};

}  // namespace vboard
