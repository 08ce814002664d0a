// The arithmetic of our driver layer, free of register access so that host tests can call it:
// clock-tree decoding, SysTick reload, NVIC priority encoding, GPIO pin nibbles, CAN bit timing.
#ifndef HAL_CALC_H
#define HAL_CALC_H

#include <stdint.h>

#include "stm32f1xx_hal.h"

namespace hal_calc {

// ----- Clock tree -----------------------------------------------------------------------------

// PLL multiplier for a CFGR.PLLMUL code: code n gives n + 2, saturating at x16 (codes 14, 15).
constexpr uint32_t pll_multiplier(uint32_t code) {
  return code >= 14u ? 16u : code + 2u;
}

// SYSCLK in Hz that a CFGR value selects (from its SWS status field), given the oscillators.
// An SWS code of 3 is not allowed by the chip and reads as the HSI, the reset clock.
constexpr uint32_t sysclk_from_cfgr(uint32_t cfgr, uint32_t hsi_hz, uint32_t hse_hz) {
  const uint32_t sws = (cfgr & RCC_CFGR_SWS_Msk) >> RCC_CFGR_SWS_Pos;
  if (sws == RCC_CFGR_SW_HSE) return hse_hz;
  if (sws != RCC_CFGR_SW_PLL) return hsi_hz;
  uint32_t pll_in = hsi_hz / 2u;
  if ((cfgr & RCC_CFGR_PLLSRC_Msk) != 0u) {
    pll_in = (cfgr & RCC_CFGR_PLLXTPRE_Msk) != 0u ? hse_hz / 2u : hse_hz;
  }
  return pll_in * pll_multiplier((cfgr & RCC_CFGR_PLLMUL_Msk) >> RCC_CFGR_PLLMUL_Pos);
}

// Right shift of an APB prescaler code (PPRE1/PPRE2): 0xx = /1, 100 = /2 ... 111 = /16.
constexpr uint32_t apb_shift(uint32_t code) {
  return code < 4u ? 0u : code - 3u;
}

// HCLK from SYSCLK and a CFGR value, with the AHB shift table indexed by HPRE.
constexpr uint32_t hclk_from_cfgr(uint32_t sysclk_hz, uint32_t cfgr, const uint8_t *ahb_shift) {
  return sysclk_hz >> ahb_shift[(cfgr & RCC_CFGR_HPRE_Msk) >> RCC_CFGR_HPRE_Pos];
}

// PCLK1 (APB1) and PCLK2 (APB2) from HCLK and a CFGR value.
constexpr uint32_t pclk1_from_cfgr(uint32_t hclk_hz, uint32_t cfgr) {
  return hclk_hz >> apb_shift((cfgr & RCC_CFGR_PPRE1_Msk) >> RCC_CFGR_PPRE1_Pos);
}
constexpr uint32_t pclk2_from_cfgr(uint32_t hclk_hz, uint32_t cfgr) {
  return hclk_hz >> apb_shift((cfgr & RCC_CFGR_PPRE2_Msk) >> RCC_CFGR_PPRE2_Pos);
}

// ----- SysTick and NVIC -----------------------------------------------------------------------

// LOAD value for a tick of period_ms from a core clock: the counter period is LOAD + 1 clocks.
// Returns 0 (which would stop SysTick) when the period does not fit the 24-bit counter.
constexpr uint32_t systick_reload(uint32_t core_hz, uint32_t period_ms) {
  const uint32_t ticks = core_hz / (1000u / period_ms);
  return (ticks == 0u || ticks - 1u > SysTick_LOAD_RELOAD_Msk) ? 0u : ticks - 1u;
}

// The priority byte for IPR/SHPR: with AIRCR.PRIGROUP = group, the 4 implemented bits split
// into pre-emption bits above sub-priority bits, and sit in bits [7:4] of the byte. PRIGROUP
// 0-3 leaves no sub-priority bit, each step above moves one bit from pre-emption to it. The
// pre-emption value shifted over the sub-priority bits, cut to the byte, drops its own excess
// bits with the rest.
constexpr uint8_t nvic_priority_byte(uint32_t group, uint32_t preempt, uint32_t sub) {
  constexpr uint32_t kLastGroupWithoutSub = 7u - __NVIC_PRIO_BITS;
  const uint32_t g = group & 7u;
  const uint32_t sub_bits = g > kLastGroupWithoutSub ? g - kLastGroupWithoutSub : 0u;
  const uint32_t value = (preempt << sub_bits) | (sub & ((1u << sub_bits) - 1u));
  return static_cast<uint8_t>(value << (8u - __NVIC_PRIO_BITS));
}

// ----- GPIO -----------------------------------------------------------------------------------

constexpr uint32_t kInvalidNibble = 0xFFu;

// CNF:MODE nibble of one pin for a GPIO_InitTypeDef's Mode, Pull and Speed. Inputs take CNF 01
// floating or 10 with a pull (the pull direction itself is the ODR bit) and MODE 00; analog
// is 0000. The output mode codes carry their CNF in two bits: bit 1 alternate function (CNF
// bit 1), bit 4 open drain (CNF bit 0); the speed is the MODE code. An unknown mode, or an
// output without a valid speed, gives kInvalidNibble. Arithmetic rather than a table search,
// so that a call with constant arguments folds to its result.
static_assert(GPIO_MODE_OUTPUT_PP == 0x01u && GPIO_MODE_OUTPUT_OD == 0x11u &&
                  GPIO_MODE_AF_PP == 0x02u && GPIO_MODE_AF_OD == 0x12u &&
                  GPIO_MODE_INPUT == 0x00u && GPIO_MODE_ANALOG == 0x03u,
              "mode codes as the nibble arithmetic reads them");
constexpr uint32_t gpio_mode_nibble(uint32_t mode, uint32_t pull, uint32_t speed) {
  if (mode == GPIO_MODE_INPUT) return (pull != GPIO_NOPULL ? 0x2u : 0x1u) << GPIO_CR_CNF_Pos;
  if (mode == GPIO_MODE_ANALOG) return 0x0u;
  const uint32_t kind = mode & 0x3u;
  if ((mode & ~0x13u) != 0u || kind == 0u || kind == 3u) return kInvalidNibble;
  if (speed == 0u || speed > 3u) return kInvalidNibble;
  return (((mode & 0x2u) | (mode >> 4)) << GPIO_CR_CNF_Pos) | (speed << GPIO_CR_MODE_Pos);
}

// One 0xF nibble for each of the eight pins set in the low byte of pins: the CRL/CRH field of
// every selected pin, so that one store configures a whole half of the port.
constexpr uint32_t gpio_nibble_mask(uint32_t pins) {
  uint32_t x = pins & 0xFFu;
  x = (x | (x << 12)) & 0x000F000Fu;
  x = (x | (x << 6)) & 0x03030303u;
  x = (x | (x << 3)) & 0x11111111u;
  return x * 0xFu;
}

// ----- bxCAN bit timing -----------------------------------------------------------------------

// BTR from a CAN init record, whose mode and segment codes are already in place; the
// prescaler field holds Prescaler - 1 (Prescaler must be 1..1024).
constexpr uint32_t can_btr(const CAN_InitTypeDef &init) {
  return (init.Mode & (CAN_BTR_LBKM_Msk | CAN_BTR_SILM_Msk)) |
         (init.SyncJumpWidth & CAN_BTR_SJW_Msk) | (init.TimeSeg1 & CAN_BTR_TS1_Msk) |
         (init.TimeSeg2 & CAN_BTR_TS2_Msk) | ((init.Prescaler - 1u) & CAN_BTR_BRP_Msk);
}

// Quanta per bit: the sync segment plus (TS1 + 1) plus (TS2 + 1).
constexpr uint32_t can_quanta_per_bit(uint32_t btr) {
  return 1u + ((btr & CAN_BTR_TS1_Msk) >> CAN_BTR_TS1_Pos) + 1u +
         ((btr & CAN_BTR_TS2_Msk) >> CAN_BTR_TS2_Pos) + 1u;
}

// Bit rate in bit/s that BTR gives at a CAN kernel clock of pclk1_hz.
constexpr uint32_t can_bit_rate(uint32_t pclk1_hz, uint32_t btr) {
  return pclk1_hz / ((((btr & CAN_BTR_BRP_Msk) >> CAN_BTR_BRP_Pos) + 1u) * can_quanta_per_bit(btr));
}

// Sample point in per mille of the bit: the end of time segment 1.
constexpr uint32_t can_sample_point_permille(uint32_t btr) {
  return 1000u * (1u + ((btr & CAN_BTR_TS1_Msk) >> CAN_BTR_TS1_Pos) + 1u) / can_quanta_per_bit(btr);
}

}  // namespace hal_calc

#endif  // HAL_CALC_H
