// The Cortex-M3 SysTick timer: a 24-bit down-counter on HCLK or HCLK/8 whose value is computed
// from emulated time when read, with one scheduled event per wrap while its interrupt is on.
#pragma once

#include <cstdint>
#include <functional>

#include "exceptions.h"
#include "vboard/scheduler.h"

namespace vboard {

class SysTick {
 public:
  // hclk_hz is asked whenever the counter is (re)anchored, so a clock switch is seen by
  // calling retime().
  SysTick(Scheduler &sched, ExceptionState &exc, std::function<uint32_t()> hclk_hz);

  void reset();
  // Register offsets from 0xE000E010: CTRL 0x0, LOAD 0x4, VAL 0x8, CALIB 0xC.
  uint32_t read(uint32_t offset);
  void write(uint32_t offset, uint32_t value);
  // The core clock changed: keep the current count, continue at the new rate.
  void retime();
  // The core halted in debug state: the counter does not decrement (ARMv7-M), and counts on
  // from where it stood when the core runs again.
  void set_frozen(bool frozen);

  static constexpr uint32_t kEnable = 1u << 0;
  static constexpr uint32_t kTickint = 1u << 1;
  static constexpr uint32_t kClksource = 1u << 2;
  static constexpr uint32_t kCountflag = 1u << 16;
  // STK_CALIB as ST programs it on the STM32F1: TENMS = 9000, a 1 ms tick at HCLK/8 = 9 MHz.
  static constexpr uint32_t kCalib = 0x00002328u;

 private:
  bool running() const { return (ctrl_ & kEnable) != 0 && !frozen_; }
  Picos clock_period() const;
  uint32_t value_at(Picos t) const;
  // Moves the anchor to the last counter clock at or before now, keeping the count.
  void reanchor();
  // Records every 1->0 transition up to now: COUNTFLAG, and the exception when TICKINT is set.
  void catch_up();
  void reschedule();

  Scheduler &sched_;
  ExceptionState &exc_;
  std::function<uint32_t()> hclk_hz_;
  uint32_t ctrl_ = 0;  // ENABLE, TICKINT, CLKSOURCE; COUNTFLAG kept in countflag_
  uint32_t load_ = 0;
  bool countflag_ = false;
  bool frozen_ = false;
  Picos period_ = 0;       // one counter clock while running
  Picos anchor_t_ = 0;     // a counter clock edge
  uint32_t anchor_v_ = 0;  // the count at anchor_t_
  Picos next_zero_ = UINT64_MAX;
  Scheduler::Id event_ = 0;
};

}  // namespace vboard
