// The register map of the board's peripheral models as tests and tools name it: base addresses,
// offsets and the bits they look at. The models take their own offsets from here, so a test
// that peeks `RccMap::kBase + RccMap::APB1ENR` reads exactly the register the model decodes.
#pragma once

#include <cstdint>

namespace vboard {

// Reset and clock control.
struct RccMap {
  static constexpr uint32_t kBase = 0x40021000;
  static constexpr uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                            AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
  // Enable and reset bits of the peripherals the board models.
  static constexpr uint32_t kAfio = 1u << 0, kIopA = 1u << 2, kIopB = 1u << 3, kIopC = 1u << 4,
                            kIopD = 1u << 5;                                    // APB2
  static constexpr uint32_t kTim4 = 1u << 2, kCan = 1u << 25, kPwr = 1u << 28;  // APB1
  static constexpr uint32_t kCfgrPllMul = 0xFu << 18;  // CFGR.PLLMUL, bits 21:18
};

// Flash interface (its access-control register sits at the block's base).
struct FlashMap {
  static constexpr uint32_t kBase = 0x40022000;
  static constexpr uint32_t ACR = 0x00;
};

// General-purpose I/O, ports A to D every 0x400 bytes.
struct GpioMap {
  static constexpr uint32_t kBaseA = 0x40010800;
  static constexpr uint32_t kBaseB = kBaseA + 0x400;
  static constexpr uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14,
                            LCKR = 0x18;
};

// General-purpose timer TIM4.
struct Tim4Map {
  static constexpr uint32_t kBase = 0x40000800;
  static constexpr int kIrq = 30;
  static constexpr uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                            CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28,
                            ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40,
                            DCR = 0x48, DMAR = 0x4C;
  static constexpr uint32_t kCr1Cen = 1u << 0;                         // counter enable
  static constexpr uint32_t kCcerCc1e = 1u << 0, kCcerCc2e = 1u << 4;  // channel outputs
};

// bxCAN controller CAN1.
struct BxcanMap {
  static constexpr uint32_t kBase = 0x40006400;
  static constexpr int kIrqTx = 19, kIrqRx0 = 20, kIrqRx1 = 21, kIrqSce = 22;
  static constexpr uint32_t MCR = 0x000, MSR = 0x004, TSR = 0x008, RF0R = 0x00C, RF1R = 0x010,
                            IER = 0x014, ESR = 0x018, BTR = 0x01C, TI0R = 0x180, RI0R = 0x1B0,
                            RDT0R = 0x1B4, RDL0R = 0x1B8, RDH0R = 0x1BC, RI1R = 0x1C0, FMR = 0x200,
                            FM1R = 0x204, FS1R = 0x20C, FFA1R = 0x214, FA1R = 0x21C, F0R1 = 0x240;
  static constexpr uint32_t kMcrInrq = 1u << 0;  // initialisation request
};

// Exception numbers of the Cortex-M3 (external interrupt n is kFirstIrqException + n).
constexpr int kSysTickException = 15;
constexpr int kFirstIrqException = 16;
// The medium-density STM32F103 wires IRQ 0..42 to its NVIC.
constexpr int kNvicIrqCount = 43;

}  // namespace vboard
