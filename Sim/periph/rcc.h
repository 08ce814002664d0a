// Reset and clock control: oscillators with their start-up delays, the PLL, the system clock
// switch, the bus prescalers, the peripheral clock enables and reset lines.
#pragma once

#include <cstdint>
#include <functional>

#include "register_model.h"
#include "vboard/registers.h"
#include "vboard/soc_types.h"

namespace vboard {

class Rcc final : public RegisterModel, public RccMap {
 public:
  static constexpr int kIrq = 5;  // RCC global interrupt
  static constexpr uint32_t kHsiHz = 8'000'000;
  static constexpr uint32_t kHseHz = 8'000'000;  // the board's crystal
  static constexpr uint32_t kHsiCal = 0x5E;      // this part's factory trim
  // Start-up times: HSI and LSI from the datasheet's typical values, the crystal from a
  // typical 8 MHz part, the PLL's lock time a little above the datasheet's typical 200 us max.
  static constexpr Picos kHsiStartup = us(2);
  static constexpr Picos kHseStartup = us(1000);
  static constexpr Picos kPllLock = us(100);
  static constexpr Picos kLsiStartup = us(85);

  // Offsets and enable bits: RccMap.

  Rcc(Scheduler &sched, InterruptSink &irqs);
  ~Rcc() override;
  const char *name() const override { return "RCC"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override;

  void set_faults(const ClockFaults &f);

  uint32_t sysclk_hz() const { return sysclk_; }
  uint32_t hclk_hz() const { return hclk_; }
  uint32_t pclk1_hz() const { return pclk1_; }
  uint32_t pclk2_hz() const { return pclk2_; }
  // TIM2-4's input clock: PCLK1, doubled whenever the APB1 prescaler divides.
  uint32_t tim_apb1_hz() const { return tim1_; }
  uint32_t apb1enr() const { return apb1enr_; }
  uint32_t apb2enr() const { return apb2enr_; }

  // Called after every write or oscillator event that may change a clock or an enable.
  void on_change(std::function<void()> fn) { on_change_ = std::move(fn); }
  // Called when a write raises reset lines: apb2 selects APB2RSTR, bits are the raised ones.
  void on_peripheral_reset(std::function<void(bool apb2, uint32_t bits)> fn) {
    on_reset_ = std::move(fn);
  }
  // BDCR sits in the backup domain: writable only while PWR_CR.DBP is set.
  void set_backup_write_gate(std::function<bool()> fn) { backup_writable_ = std::move(fn); }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  enum Source : uint32_t { kHsi = 0, kHse = 1, kPll = 2 };
  struct Osc {
    explicit Osc(Scheduler &sched) : pending(sched) {}
    bool ready = false;
    TimedEvent pending;  // the end of its start-up delay
  };

  void update();
  void arm(Osc &osc, bool on, bool can_lock, Picos delay, uint32_t cir_flag);
  bool source_ready(uint32_t src) const;
  bool hsi_in_use() const;
  uint32_t hsi_hz() const;
  bool hse_in_use() const;
  uint32_t pll_hz() const;
  void recompute_clocks();

  InterruptSink &irqs_;
  ClockFaults faults_;
  uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
           apb1enr_ = 0, bdcr_ = 0, csr_ = 0;
  uint32_t sws_ = kHsi;
  Osc hsi_{sched_}, hse_{sched_}, pll_{sched_}, lsi_{sched_};
  uint32_t sysclk_ = kHsiHz, hclk_ = kHsiHz, pclk1_ = kHsiHz, pclk2_ = kHsiHz, tim1_ = kHsiHz;
  bool irq_ = false;
  std::function<void()> on_change_;
  std::function<void(bool, uint32_t)> on_reset_;
  std::function<bool()> backup_writable_;
};

}  // namespace vboard
