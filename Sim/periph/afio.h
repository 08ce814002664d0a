// Alternate-function I/O: the remap register with its write-only debug-port field, the EXTI
// line selectors and the event output control.
#pragma once

#include "register_model.h"

namespace vboard {

class Afio final : public RegisterModel {
 public:
  static constexpr uint32_t kBase = 0x40010000;
  static constexpr uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C,
                            EXTICR3 = 0x10, EXTICR4 = 0x14, MAPR2 = 0x1C;

  explicit Afio(Scheduler &sched) : RegisterModel(sched, Bus::apb) { reset(); }
  const char *name() const override { return "AFIO"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override;

  // The SWJ_CFG value last written (the register itself never shows it): 0 full SWJ,
  // 1 without NJTRST, 2 serial-wire only, 4 debug port off.
  uint32_t swj_cfg() const { return swj_; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  uint32_t evcr_ = 0, mapr_ = 0, exticr_[4] = {}, mapr2_ = 0;
  uint32_t swj_ = 0;
};

}  // namespace vboard
