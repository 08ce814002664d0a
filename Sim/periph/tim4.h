// General-purpose timer TIM4: a 16-bit up-counter with prescaler, auto-reload and four
// output-compare channels in PWM mode. The count is derived from emulated time on demand;
// only output edges and update events that change something are scheduled.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "register_model.h"
#include "vboard/registers.h"

namespace vboard {

class Tim4 final : public RegisterModel, public Tim4Map {
 public:
  Tim4(Scheduler &sched, InterruptSink &irqs);
  const char *name() const override { return "TIM4"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override;

  // The timer's input clock (0 while RCC gates it off, which stops the count).
  void set_clock(uint32_t hz);
  // Called with a channel (0-3) whenever its output OCx changes.
  void on_output(std::function<void(int ch, bool level)> fn) { on_output_ = std::move(fn); }
  bool output(int ch) const { return (out_ >> ch) & 1u; }
  // CNT as it stands now.
  uint16_t counter();

  bool last_write_idle() const override { return idle_; }
  // Everything but CNT while the counter runs: flags and outputs change only at the scheduled
  // edges and updates.
  bool read_steady(uint32_t offset) const override {
    return offset != DMAR && (offset != CNT || !counting());
  }
  // CNT while it counts up: every value from 0 to the active reload, or to 0xFFFF while it
  // stands above the reload and must wrap first. Nothing while a buffered value waits for the
  // next update, which could change the reload.
  bool read_range(uint32_t offset, Picos from, Picos to, uint32_t &lo, uint32_t &hi) override;

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  static constexpr uint64_t kNever = UINT64_MAX;

  bool counting() const;
  bool shadows_pending() const;
  bool update_matters() const;
  uint64_t ticks_to_update() const;
  uint64_t ticks_until(uint32_t v) const;
  uint32_t advanced(uint64_t k) const;
  Picos clocks(uint64_t n) const;
  void sync(Picos t);
  void load_shadows();
  void write_ccmr(int reg, uint32_t value, uint32_t lanes);
  void on_event();
  void update();
  void reschedule();
  // The whole state at the anchor, for telling whether a write changed it.
  std::array<uint64_t, 32> state() const;

  uint32_t oc_mode(int ch) const { return (ccmr_[ch / 2] >> (4 + 8 * (ch % 2))) & 7u; }
  bool oc_preload(int ch) const { return (ccmr_[ch / 2] >> (3 + 8 * (ch % 2))) & 1u; }
  uint32_t cc_select(int ch) const { return (ccmr_[ch / 2] >> (8 * (ch % 2))) & 3u; }
  bool cc_enabled(int ch) const { return (ccer_ >> (4 * ch)) & 1u; }
  bool cc_inverted(int ch) const { return (ccer_ >> (4 * ch + 1)) & 1u; }

  InterruptSink &irqs_;
  uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr_[2] = {}, ccer_ = 0, dcr_ = 0;
  uint32_t psc_ = 0, psc_active_ = 0;  // PSC is always buffered
  uint32_t arr_ = 0xFFFF, arr_active_ = 0xFFFF;
  uint32_t ccr_[4] = {}, ccr_active_[4] = {};
  // The counter's state at anchor_: CNT and the prescaler's own counter.
  uint32_t cnt_ = 0, pc_ = 0;
  Picos anchor_ = 0;
  uint32_t hz_ = 0;
  Picos tick_ = 0;  // picoseconds per timer clock when a whole number, else 0
  bool ref_[4] = {};
  uint8_t out_ = 0;
  bool irq_ = false;
  TimedEvent event_{sched_};  // the next output edge or update that changes something
  std::function<void(int, bool)> on_output_;
  bool idle_ = false;  // the last write left the state as it was
};

}  // namespace vboard
