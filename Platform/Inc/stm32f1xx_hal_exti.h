// External interrupt lines: none is used (the end switches are polled by the control loop).
#ifndef STM32F1XX_HAL_EXTI_H
#define STM32F1XX_HAL_EXTI_H

#include "stm32f1xx_hal_def.h"

#endif  // STM32F1XX_HAL_EXTI_H
