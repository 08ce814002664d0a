// Time passing for the peripherals while a debugger holds the core halted, as on silicon.
#include "vboard/board.h"
#include "vboard/debug_unit.h"
#include "systick.h"
#include "vcd.h"

namespace vboard {

void Board::pass_halted_time(Picos until) {
  if (until <= sched_.now()) return;
  const DebugUnit &unit = cpu_.debug_unit();
  if (!in_debug_halt_) {
    in_debug_halt_ = true;
    ++debug_halts_.halts;
    if (vcd_) vcd_->change(Port::A, -1, true, sched_.now());
  }
  const uint32_t stops = unit.dbgmcu_cr() & DebugUnit::DBG_TIM4_STOP;
  debug_halts_.tim4_stopped = stops != 0;
  const uint64_t x = rising_edges(Port::B, 6), y = rising_edges(Port::B, 7);
  const Picos from = sched_.now();
  // SysTick is the core's: it stops while the core is halted, whatever DBGMCU_CR says.
  cpu_.systick().set_frozen(true);
  soc_.set_debug_stops(stops);
  sched_.run_until(until);
  soc_.set_debug_stops(0);
  cpu_.systick().set_frozen(false);
  debug_halts_.halted += sched_.now() - from;
  debug_halts_.x_pulses += rising_edges(Port::B, 6) - x;
  debug_halts_.y_pulses += rising_edges(Port::B, 7) - y;
}

void Board::end_halted_time() {
  if (!in_debug_halt_) return;
  in_debug_halt_ = false;
  if (vcd_) vcd_->change(Port::A, -1, false, sched_.now());
}

}  // namespace vboard
