// Clock tree: HSI and PLL start-up, the system clock switch and the bus dividers.
#include "stm32f1xx_hal.h"

#include "hal_calc.h"
#include "hal_wait.h"

namespace {

bool pll_feeds_sysclk() {
  return (RCC->CFGR & RCC_CFGR_SWS_Msk) == (RCC_CFGR_SW_PLL << RCC_CFGR_SWS_Pos);
}

// PLLSRC, PLLXTPRE and PLLMUL may be written only while PLLON = 0, so the PLL is stopped,
// reprogrammed and restarted. It cannot be reprogrammed while it runs the core.
HAL_StatusTypeDef config_pll(const RCC_PLLInitTypeDef &pll) {
  if (pll.PLLState == RCC_PLL_NONE) return HAL_OK;
  if (pll.PLLSource != RCC_PLLSOURCE_HSI_DIV2 || pll_feeds_sysclk()) return HAL_ERROR;
  RCC->CR &= ~RCC_CR_PLLON_Msk;
  const HAL_StatusTypeDef status =
      hal_wait::until(RCC->CR, RCC_CR_PLLRDY_Msk, 0u, PLL_TIMEOUT_VALUE);
  if (status != HAL_OK || pll.PLLState != RCC_PLL_ON) return status;
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLXTPRE_Msk | RCC_CFGR_PLLMUL_Msk)) |
              (pll.PLLMUL & RCC_CFGR_PLLMUL_Msk);
  RCC->CR |= RCC_CR_PLLON_Msk;
  return hal_wait::until(RCC->CR, RCC_CR_PLLRDY_Msk, RCC_CR_PLLRDY_Msk, PLL_TIMEOUT_VALUE);
}

HAL_StatusTypeDef set_flash_latency(uint32_t latency) {
  __HAL_FLASH_SET_LATENCY(latency);
  return __HAL_FLASH_GET_LATENCY() == latency ? HAL_OK : HAL_ERROR;
}

}  // namespace

extern "C" {

// The board has no crystal, so this layer drives the HSI and the PLL behind it (HSI / 2)
// only; HSE, LSE and LSI requests, and switching the HSI off, are refused. The HSI runs from
// reset, so turning it on only waits for its ready flag before the trim is applied.
HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  if (RCC_OscInitStruct == nullptr) return HAL_ERROR;
  const RCC_OscInitTypeDef &osc = *RCC_OscInitStruct;
  if ((osc.OscillatorType & ~RCC_OSCILLATORTYPE_HSI) != 0u) return HAL_ERROR;
  if (osc.OscillatorType == RCC_OSCILLATORTYPE_HSI) {
    if (osc.HSIState != RCC_HSI_ON) return HAL_ERROR;
    RCC->CR |= RCC_CR_HSION_Msk;
    const HAL_StatusTypeDef status =
        hal_wait::until(RCC->CR, RCC_CR_HSIRDY_Msk, RCC_CR_HSIRDY_Msk, HSI_TIMEOUT_VALUE);
    if (status != HAL_OK) return status;
    RCC->CR = (RCC->CR & ~RCC_CR_HSITRIM_Msk) |
              ((osc.HSICalibrationValue << RCC_CR_HSITRIM_Pos) & RCC_CR_HSITRIM_Msk);
  }
  return config_pll(osc.PLL);
}

// Flash wait states go up before the clock does and down only after it has; the dividers are
// set before the switch so that no bus runs above its limit on the new clock. SystemCoreClock
// and the tick follow the result.
HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  if (RCC_ClkInitStruct == nullptr || FLatency > FLASH_LATENCY_2) return HAL_ERROR;
  const RCC_ClkInitTypeDef &clk = *RCC_ClkInitStruct;
  if (FLatency > __HAL_FLASH_GET_LATENCY() && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  uint32_t cfgr = RCC->CFGR;
  if ((clk.ClockType & RCC_CLOCKTYPE_HCLK) != 0u) {
    cfgr = (cfgr & ~RCC_CFGR_HPRE_Msk) | (clk.AHBCLKDivider & RCC_CFGR_HPRE_Msk);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK1) != 0u) {
    cfgr = (cfgr & ~RCC_CFGR_PPRE1_Msk) | (clk.APB1CLKDivider & RCC_CFGR_PPRE1_Msk);
  }
  if ((clk.ClockType & RCC_CLOCKTYPE_PCLK2) != 0u) {
    cfgr = (cfgr & ~RCC_CFGR_PPRE2_Msk) |
           ((clk.APB2CLKDivider << (RCC_CFGR_PPRE2_Pos - RCC_CFGR_PPRE1_Pos)) & RCC_CFGR_PPRE2_Msk);
  }
  RCC->CFGR = cfgr;

  // The HSI or the PLL, and only once it is ready.
  if ((clk.ClockType & RCC_CLOCKTYPE_SYSCLK) != 0u) {
    const uint32_t source = clk.SYSCLKSource;
    const uint32_t ready =
        source == RCC_SYSCLKSOURCE_PLLCLK ? RCC_CR_PLLRDY_Msk : RCC_CR_HSIRDY_Msk;
    if (source == RCC_SYSCLKSOURCE_HSE || source > RCC_SYSCLKSOURCE_PLLCLK ||
        (RCC->CR & ready) == 0u) {
      return HAL_ERROR;
    }
    cfgr = (cfgr & ~RCC_CFGR_SW_Msk) | (source << RCC_CFGR_SW_Pos);
    RCC->CFGR = cfgr;
    const HAL_StatusTypeDef status = hal_wait::until(
        RCC->CFGR, RCC_CFGR_SWS_Msk, source << RCC_CFGR_SWS_Pos, CLOCKSWITCH_TIMEOUT_VALUE);
    if (status != HAL_OK) return status;
    // The status now shows the requested source.
    cfgr = (cfgr & ~RCC_CFGR_SWS_Msk) | (source << RCC_CFGR_SWS_Pos);
  }

  if (FLatency < __HAL_FLASH_GET_LATENCY() && set_flash_latency(FLatency) != HAL_OK) {
    return HAL_ERROR;
  }
  // The clock tree from CFGR as this call left it (the one read above, with the dividers and
  // the switch it wrote and nothing else changed since), so that what the caller passed as
  // constants folds: the source and the AHB divider need no decoding at run time.
  SystemCoreClock = hal_calc::hclk_from_cfgr(hal_calc::sysclk_from_cfgr(cfgr, HSI_VALUE, HSE_VALUE),
                                             cfgr, AHBPrescTable);
  return HAL_InitTick(uwTickPrio);
}

uint32_t HAL_RCC_GetSysClockFreq(void) {
  return hal_calc::sysclk_from_cfgr(RCC->CFGR, HSI_VALUE, HSE_VALUE);
}

// The core clock as this layer last configured it (SystemCoreClock), as callers of the HAL
// expect; before the first clock configuration that is the start-up value, not the HSI.
uint32_t HAL_RCC_GetHCLKFreq(void) {
  return SystemCoreClock;
}

uint32_t HAL_RCC_GetPCLK1Freq(void) {
  return hal_calc::pclk1_from_cfgr(HAL_RCC_GetHCLKFreq(), RCC->CFGR);
}

uint32_t HAL_RCC_GetPCLK2Freq(void) {
  return hal_calc::pclk2_from_cfgr(HAL_RCC_GetHCLKFreq(), RCC->CFGR);
}

}  // extern "C"
