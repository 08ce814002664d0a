// SysTick counting from emulated time: the value, COUNTFLAG and the exception at each wrap.
#include "systick.h"

#include <string>

namespace vboard {

SysTick::SysTick(Scheduler &sched, ExceptionState &exc, std::function<uint32_t()> hclk_hz)
    : sched_(sched), exc_(exc), hclk_hz_(std::move(hclk_hz)) {}

void SysTick::reset() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  // CTRL resets to 0 with the processor clock selected on the STM32F1 (CLKSOURCE reads 0 =
  // HCLK/8); LOAD and VAL are unknown at reset, modelled as 0.
  ctrl_ = 0;
  load_ = 0;
  countflag_ = false;
  period_ = 0;
  anchor_t_ = sched_.now();
  anchor_v_ = 0;
  next_zero_ = UINT64_MAX;
}

Picos SysTick::clock_period() const {
  const Picos hclk = period_of(hclk_hz_());
  return (ctrl_ & kClksource) ? hclk : 8 * hclk;
}

uint32_t SysTick::value_at(Picos t) const {
  if (!running() || t <= anchor_t_) return anchor_v_;
  const uint64_t k = (t - anchor_t_) / period_;  // counter clocks since the anchor
  const uint64_t n = load_;
  // From v the count goes v-1 ... 0; from 0 it reloads to LOAD on the next clock, so the
  // sequence has period LOAD+1. LOAD = 0 holds the counter at 0.
  if (anchor_v_ != 0 && k < anchor_v_) return anchor_v_ - static_cast<uint32_t>(k);
  if (n == 0) return 0;
  const uint64_t since_zero = anchor_v_ != 0 ? k - anchor_v_ : k;
  const uint64_t m = since_zero % (n + 1);
  return m == 0 ? 0 : static_cast<uint32_t>(n + 1 - m);
}

void SysTick::reanchor() {
  const Picos now = sched_.now();
  if (running() && period_ != 0 && now > anchor_t_) {
    const uint64_t k = (now - anchor_t_) / period_;
    const Picos edge = anchor_t_ + k * period_;
    anchor_v_ = value_at(edge);
    anchor_t_ = edge;
  } else {
    anchor_t_ = now;
  }
}

void SysTick::catch_up() {
  const Picos now = sched_.now();
  while (next_zero_ <= now) {
    countflag_ = true;
    if (ctrl_ & kTickint) exc_.set_pending(kSystick);
    next_zero_ += (static_cast<Picos>(load_) + 1) * period_;
  }
}

void SysTick::reschedule() {
  if (event_) sched_.cancel(event_);
  event_ = 0;
  next_zero_ = UINT64_MAX;
  if (!running() || period_ == 0) return;
  if (anchor_v_ != 0) {
    next_zero_ = anchor_t_ + static_cast<Picos>(anchor_v_) * period_;
  } else if (load_ != 0) {
    next_zero_ = anchor_t_ + (static_cast<Picos>(load_) + 1) * period_;
  } else {
    return;
  }
  // Without TICKINT nothing needs to happen at the wrap: COUNTFLAG is computed when read.
  if (!(ctrl_ & kTickint)) return;
  event_ = sched_.schedule(next_zero_, [this] {
    event_ = 0;
    catch_up();
    reanchor();
    reschedule();
  });
}

uint32_t SysTick::read(uint32_t offset) {
  switch (offset) {
    case 0x0: {
      catch_up();
      const uint32_t v = ctrl_ | (countflag_ ? kCountflag : 0);
      countflag_ = false;  // reading CTRL clears COUNTFLAG
      return v;
    }
    case 0x4:
      return load_;
    case 0x8:
      return value_at(sched_.now());
    case 0xC:
      return kCalib;
  }
  throw ModelError("SysTick: register at offset " + std::to_string(offset) + " not implemented");
}

void SysTick::write(uint32_t offset, uint32_t value) {
  catch_up();
  reanchor();
  switch (offset) {
    case 0x0:
      ctrl_ = value & (kEnable | kTickint | kClksource);
      break;
    case 0x4:
      load_ = value & 0x00FFFFFFu;  // takes effect at the next reload
      break;
    case 0x8:
      anchor_v_ = 0;  // any write clears the count and COUNTFLAG
      countflag_ = false;
      break;
    case 0xC:
      return;  // CALIB is read-only
    default:
      throw ModelError("SysTick: register at offset " + std::to_string(offset) +
                       " not implemented");
  }
  period_ = running() ? clock_period() : 0;
  reschedule();
}

void SysTick::set_frozen(bool frozen) {
  if (frozen == frozen_) return;
  catch_up();
  reanchor();
  frozen_ = frozen;
  period_ = running() ? clock_period() : 0;
  reschedule();
}

void SysTick::retime() {
  catch_up();
  reanchor();
  if (running()) period_ = clock_period();
  reschedule();
}

}  // namespace vboard
