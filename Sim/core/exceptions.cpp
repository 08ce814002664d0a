// Pending, active and priority bookkeeping of the Cortex-M3 exception model.
#include "exceptions.h"

#include <cstdio>
#include <string>

namespace vboard {

const char *exception_name(int exc) {
  static const char *const kSystem[16] = {"Thread",    "Reset",      "NMI",        "HardFault",
                                          "MemManage", "BusFault",   "UsageFault", "Reserved7",
                                          "Reserved8", "Reserved9",  "Reserved10", "SVCall",
                                          "DebugMon",  "Reserved13", "PendSV",     "SysTick"};
  static char names[kIrqCount][8];
  if (exc >= 0 && exc < kFirstIrq) return kSystem[exc];
  if (exc >= kFirstIrq && exc < kExcCount) {
    char *n = names[exc - kFirstIrq];
    std::snprintf(n, sizeof names[0], "IRQ%d", exc - kFirstIrq);
    return n;
  }
  return "?";
}

void ExceptionState::reset() {
  pending_.fill(false);
  active_.fill(false);
  enabled_.fill(false);
  priority_.fill(0);
  stack_.clear();
  prigroup_ = 0;
  // NMI, HardFault and the system handlers without an enable bit can always be taken; the
  // configurable faults start disabled and escalate to HardFault until SHCSR enables them.
  for (int e : {kNmi, kHardFault, kSvcall, kDebugMonitor, kPendsv, kSystick}) enabled_[e] = true;
  priority_[kReset] = -3;
  priority_[kNmi] = -2;
  priority_[kHardFault] = -1;
  vtor = 0;
  scr = 0;
  ccr = 0x200;  // STKALIGN: exception frames are 8-byte aligned
  shcsr_enables = 0;
  cfsr = hfsr = mmfar = bfar = 0;
  reset_requested = false;
  core_reset_only = false;
  changed_ = true;
  // Line levels belong to the peripherals that drive them; they are re-driven after their own
  // reset, so a power-on reset starts with every line low.
  level_.fill(false);
}

void ExceptionState::set_irq_level(int irq, bool asserted) {
  if (irq < 0 || irq >= kIrqCount)
    throw ModelError("interrupt line " + std::to_string(irq) + " does not exist on this chip");
  const int exc = kFirstIrq + irq;
  if (asserted && !level_[exc]) set_pending(exc);
  level_[exc] = asserted;
}

void ExceptionState::set_pending(int exc) {
  pending_[exc] = true;
  changed_ = true;
}

void ExceptionState::clear_pending(int exc) {
  pending_[exc] = false;
  // The NVIC samples a level interrupt continuously: clearing it while the line is still
  // asserted and the handler is not running leaves it pending.
  if (exc >= kFirstIrq && level_[exc] && !active_[exc]) pending_[exc] = true;
}

void ExceptionState::set_enabled(int exc, bool on) {
  enabled_[exc] = on;
  changed_ = true;
}

void ExceptionState::set_priority_byte(int exc, uint8_t value) {
  if (exc <= kHardFault) return;                     // fixed priorities
  if ((exc >= 7 && exc <= 10) || exc == 13) return;  // reserved slots read as zero
  priority_[exc] = value & 0xF0;                     // only PRI[7:4] exist on this chip
  changed_ = true;
}

uint8_t ExceptionState::priority_byte(int exc) const {
  return exc <= kHardFault ? 0 : static_cast<uint8_t>(priority_[exc]);
}

int ExceptionState::group_priority(int prio) const {
  if (prio < 0) return prio;
  // PRIGROUP = g splits the byte into group [7:g+1] and sub-priority [g:0].
  return prio & static_cast<int>((0xFFu << (prigroup_ + 1)) & 0xFFu);
}

int ExceptionState::active_priority() const {
  int p = kThreadPriority;
  for (int e : stack_) {
    const int g = group_priority(priority_[e]);
    if (g < p) p = g;
  }
  return p;
}

int ExceptionState::highest_pending() const {
  int best = 0;
  for (int e = kNmi; e < kExcCount; ++e) {
    if (!pending_[e] || !enabled_[e]) continue;
    // Full priority decides first, then the lower exception number.
    if (best == 0 || priority_[e] < priority_[best]) best = e;
  }
  return best;
}

void ExceptionState::enter(int exc) {
  pending_[exc] = false;
  active_[exc] = true;
  stack_.push_back(exc);
}

int ExceptionState::leave() {
  if (stack_.empty()) return 0;
  const int exc = stack_.back();
  stack_.pop_back();
  active_[exc] = false;
  if (exc >= kFirstIrq && level_[exc]) pending_[exc] = true;
  changed_ = true;
  return exc;
}

}  // namespace vboard
