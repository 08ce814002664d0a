// Timer extensions: master-mode trigger output.
#ifndef STM32F1XX_HAL_TIM_EX_H
#define STM32F1XX_HAL_TIM_EX_H

#include "stm32f1xx_hal_tim.h"

#ifdef __cplusplus
extern "C" {
#endif

// Takes the timer handle and master settings by pointer and returns a HAL status; C linkage gives
// C and C++ callers the same unmangled symbol.
HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_TIM_EX_H
