// The flash interface's access control register: wait states and the prefetch buffer.
#pragma once

#include "register_model.h"

namespace vboard {

class Flash final : public RegisterModel {
 public:
  static constexpr uint32_t kBase = 0x40022000;
  static constexpr uint32_t ACR = 0x00;

  explicit Flash(Scheduler &sched) : RegisterModel(sched, Bus::ahb) { reset(); }
  const char *name() const override { return "FLASH"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override { load_reset_values(registers()); }

  // The system clock in use; too few wait states for it is a fault (the core would fetch
  // garbage from the flash array).
  void set_sysclk(uint32_t hz);
  uint32_t latency() const { return acr_ & 7u; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  void check() const;

  uint32_t acr_ = 0;
  uint32_t sysclk_ = 8'000'000;
};

}  // namespace vboard
