// DMA: no channel is used; the timer handle only carries the slots a DMA link would fill.
#ifndef STM32F1XX_HAL_DMA_H
#define STM32F1XX_HAL_DMA_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __DMA_HandleTypeDef DMA_HandleTypeDef;

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_DMA_H
