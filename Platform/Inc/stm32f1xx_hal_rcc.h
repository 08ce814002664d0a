// Reset and clock control: oscillators, PLL, bus dividers and the peripheral clock gates.
#ifndef STM32F1XX_HAL_RCC_H
#define STM32F1XX_HAL_RCC_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t PLLState;   // RCC_PLL_NONE, RCC_PLL_OFF or RCC_PLL_ON
  uint32_t PLLSource;  // RCC_PLLSOURCE_HSI_DIV2 or RCC_PLLSOURCE_HSE
  uint32_t PLLMUL;     // RCC_PLL_MULx, the CFGR.PLLMUL code in place
} RCC_PLLInitTypeDef;

typedef struct {
  uint32_t OscillatorType;  // RCC_OSCILLATORTYPE_xxx, or-ed
  uint32_t HSEState;
  uint32_t HSEPredivValue;
  uint32_t LSEState;
  uint32_t HSIState;
  uint32_t HSICalibrationValue;  // 0..31, the HSITRIM field
  uint32_t LSIState;
  RCC_PLLInitTypeDef PLL;
} RCC_OscInitTypeDef;

typedef struct {
  uint32_t ClockType;  // RCC_CLOCKTYPE_xxx, or-ed: which of the fields below apply
  uint32_t SYSCLKSource;
  uint32_t AHBCLKDivider;
  uint32_t APB1CLKDivider;
  uint32_t APB2CLKDivider;
} RCC_ClkInitTypeDef;

#define RCC_OSCILLATORTYPE_NONE 0x00u
#define RCC_OSCILLATORTYPE_HSE 0x01u
#define RCC_OSCILLATORTYPE_HSI 0x02u
#define RCC_OSCILLATORTYPE_LSE 0x04u
#define RCC_OSCILLATORTYPE_LSI 0x08u

#define RCC_HSE_OFF 0x00u
#define RCC_HSE_ON RCC_CR_HSEON_Msk
#define RCC_HSI_OFF 0x00u
#define RCC_HSI_ON RCC_CR_HSION_Msk
#define RCC_HSICALIBRATION_DEFAULT 0x10u

#define RCC_PLL_NONE 0x00u
#define RCC_PLL_OFF 0x01u
#define RCC_PLL_ON 0x02u

#define RCC_PLLSOURCE_HSI_DIV2 0x00u
#define RCC_PLLSOURCE_HSE RCC_CFGR_PLLSRC_Msk

// CFGR.PLLMUL codes in place: code n multiplies by n + 2 (up to x16).
#define RCC_PLL_MUL2 (0x0u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL3 (0x1u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL4 (0x2u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL5 (0x3u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL6 (0x4u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL7 (0x5u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL8 (0x6u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL9 (0x7u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL10 (0x8u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL11 (0x9u << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL12 (0xAu << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL13 (0xBu << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL14 (0xCu << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL15 (0xDu << RCC_CFGR_PLLMUL_Pos)
#define RCC_PLL_MUL16 (0xEu << RCC_CFGR_PLLMUL_Pos)

#define RCC_CLOCKTYPE_SYSCLK 0x01u
#define RCC_CLOCKTYPE_HCLK 0x02u
#define RCC_CLOCKTYPE_PCLK1 0x04u
#define RCC_CLOCKTYPE_PCLK2 0x08u

// CFGR.SW codes.
#define RCC_SYSCLKSOURCE_HSI 0x0u
#define RCC_SYSCLKSOURCE_HSE 0x1u
#define RCC_SYSCLKSOURCE_PLLCLK 0x2u

// CFGR.HPRE codes in place.
#define RCC_SYSCLK_DIV1 (0x0u << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV2 (0x8u << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV4 (0x9u << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV8 (0xAu << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV16 (0xBu << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV64 (0xCu << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV128 (0xDu << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV256 (0xEu << RCC_CFGR_HPRE_Pos)
#define RCC_SYSCLK_DIV512 (0xFu << RCC_CFGR_HPRE_Pos)

// CFGR.PPRE1 codes in place; the driver shifts them for PPRE2.
#define RCC_HCLK_DIV1 (0x0u << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV2 (0x4u << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV4 (0x5u << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV8 (0x6u << RCC_CFGR_PPRE1_Pos)
#define RCC_HCLK_DIV16 (0x7u << RCC_CFGR_PPRE1_Pos)

// Time-outs in ticks for the oscillator and PLL ready flags and the clock switch.
#define HSI_TIMEOUT_VALUE 2u
#define PLL_TIMEOUT_VALUE 2u
#define CLOCKSWITCH_TIMEOUT_VALUE 5000u

// Clock gates. The read-back after each set makes the write land before the first access to
// the newly clocked peripheral, as the bus bridge requires; a read of the volatile register is
// all it takes (no copy to a stack variable).
#define RCC_GATE_ON_(reg, msk) \
  do {                         \
    RCC->reg |= (msk);         \
    (void)RCC->reg;            \
  } while (0)

#define __HAL_RCC_AFIO_CLK_ENABLE() RCC_GATE_ON_(APB2ENR, RCC_APB2ENR_AFIOEN_Msk)
#define __HAL_RCC_GPIOA_CLK_ENABLE() RCC_GATE_ON_(APB2ENR, RCC_APB2ENR_IOPAEN_Msk)
#define __HAL_RCC_GPIOB_CLK_ENABLE() RCC_GATE_ON_(APB2ENR, RCC_APB2ENR_IOPBEN_Msk)
#define __HAL_RCC_GPIOC_CLK_ENABLE() RCC_GATE_ON_(APB2ENR, RCC_APB2ENR_IOPCEN_Msk)
#define __HAL_RCC_GPIOD_CLK_ENABLE() RCC_GATE_ON_(APB2ENR, RCC_APB2ENR_IOPDEN_Msk)
#define __HAL_RCC_TIM4_CLK_ENABLE() RCC_GATE_ON_(APB1ENR, RCC_APB1ENR_TIM4EN_Msk)
#define __HAL_RCC_CAN1_CLK_ENABLE() RCC_GATE_ON_(APB1ENR, RCC_APB1ENR_CANEN_Msk)
#define __HAL_RCC_PWR_CLK_ENABLE() RCC_GATE_ON_(APB1ENR, RCC_APB1ENR_PWREN_Msk)

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct);
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency);
uint32_t HAL_RCC_GetSysClockFreq(void);
uint32_t HAL_RCC_GetHCLKFreq(void);
uint32_t HAL_RCC_GetPCLK1Freq(void);
uint32_t HAL_RCC_GetPCLK2Freq(void);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_RCC_H
