// Status codes, lock and helper macros shared by every driver of our STM32F1 layer.
#ifndef STM32F1XX_HAL_DEF_H
#define STM32F1XX_HAL_DEF_H

#include <stddef.h>
#include <stdint.h>

#include "stm32f1xx.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_OK = 0x00u,
  HAL_ERROR = 0x01u,
  HAL_BUSY = 0x02u,
  HAL_TIMEOUT = 0x03u
} HAL_StatusTypeDef;

typedef enum { HAL_UNLOCKED = 0x00u, HAL_LOCKED = 0x01u } HAL_LockTypeDef;

typedef enum { DISABLE = 0u, ENABLE = !DISABLE } FunctionalState;
typedef enum { RESET = 0u, SET = !RESET } FlagStatus, ITStatus;

#define HAL_MAX_DELAY 0xFFFFFFFFu

#ifndef UNUSED
#define UNUSED(x) ((void)(x))
#endif

#ifndef __weak
#define __weak __attribute__((weak))
#endif

#ifndef __IO
#define __IO volatile
#endif

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_DEF_H
