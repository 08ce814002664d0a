// Power control: storage for CR and CSR, and the backup-domain write enable RCC_BDCR obeys.
#pragma once

#include "register_model.h"

namespace vboard {

class Pwr final : public RegisterModel {
 public:
  static constexpr uint32_t kBase = 0x40007000;
  static constexpr uint32_t CR = 0x00, CSR = 0x04;

  explicit Pwr(Scheduler &sched) : RegisterModel(sched, Bus::apb) { reset(); }
  const char *name() const override { return "PWR"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override { load_reset_values(registers()); }

  // DBP: writes to the backup domain (RCC_BDCR, RTC, BKP) are allowed.
  bool backup_writable() const { return (cr_ & (1u << 8)) != 0; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace vboard
