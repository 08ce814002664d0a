// Flash interface: wait states and the prefetch buffer (no programming in this product).
#ifndef STM32F1XX_HAL_FLASH_H
#define STM32F1XX_HAL_FLASH_H

#include "stm32f1xx_hal_def.h"

// ACR.LATENCY codes: 0 up to 24 MHz, 1 up to 48 MHz, 2 up to 72 MHz of SYSCLK.
#define FLASH_LATENCY_0 0x0u
#define FLASH_LATENCY_1 0x1u
#define FLASH_LATENCY_2 0x2u

#define __HAL_FLASH_PREFETCH_BUFFER_ENABLE() (FLASH->ACR |= FLASH_ACR_PRFTBE_Msk)
#define __HAL_FLASH_GET_LATENCY() (FLASH->ACR & FLASH_ACR_LATENCY_Msk)
#define __HAL_FLASH_SET_LATENCY(lat) \
  (FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY_Msk) | ((lat)&FLASH_ACR_LATENCY_Msk))

#endif  // STM32F1XX_HAL_FLASH_H
