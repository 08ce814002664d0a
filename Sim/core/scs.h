// The Cortex-M3 System Control Space at 0xE000E000: the NVIC, the SCB and SysTick registers as
// one memory-mapped block over the exception state.
#pragma once

#include "exceptions.h"
#include "systick.h"
#include "vboard/peripheral.h"

namespace vboard {

class Scs : public Peripheral {
 public:
  Scs(ExceptionState &exc, SysTick &systick) : exc_(exc), systick_(systick) {}
  const char *name() const override { return "SCS"; }
  uint32_t base() const override { return 0xE000E000u; }
  uint32_t size() const override { return 0x1000u; }
  uint32_t read(uint32_t offset, unsigned width) override;
  void write(uint32_t offset, uint32_t value, unsigned width) override;
  void reset() override { actlr_ = 0; }

  // CPUID of the STM32F103's core: ARM Cortex-M3 revision r1p1.
  static constexpr uint32_t kCpuid = 0x411FC231u;

 private:
  uint32_t read_word(uint32_t offset);
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes);
  uint32_t icsr() const;
  uint32_t shcsr() const;
  // Priority byte n of the system handlers (SHPR1..3 hold exceptions 4..15).
  [[noreturn]] void not_implemented(uint32_t offset, const char *what) const;

  ExceptionState &exc_;
  SysTick &systick_;
  uint32_t actlr_ = 0;
};

}  // namespace vboard
