// Power controller: only its clock is used here (enabled at start-up, as generated projects do).
#ifndef STM32F1XX_HAL_PWR_H
#define STM32F1XX_HAL_PWR_H

#include "stm32f1xx_hal_def.h"

#endif  // STM32F1XX_HAL_PWR_H
