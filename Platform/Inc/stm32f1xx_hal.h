// Entry header of our STM32F1 driver layer: the millisecond tick, HAL_Init and the driver
// modules the project's configuration header switches on.
#ifndef STM32F1XX_HAL_H
#define STM32F1XX_HAL_H

#include "stm32f1xx_hal_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_TICK_FREQ_10HZ = 100u,
  HAL_TICK_FREQ_100HZ = 10u,
  HAL_TICK_FREQ_1KHZ = 1u,
  HAL_TICK_FREQ_DEFAULT = HAL_TICK_FREQ_1KHZ
} HAL_TickFreqTypeDef;

// The millisecond count the SysTick interrupt advances, its interrupt priority and its step.
extern __IO uint32_t uwTick;
extern uint32_t uwTickPrio;
extern HAL_TickFreqTypeDef uwTickFreq;

// Prefetch on, priority grouping 4 (all pre-emption bits), SysTick armed for 1 kHz of the
// clock SystemCoreClock says is running, then the board's HAL_MspInit.
HAL_StatusTypeDef HAL_Init(void);
void HAL_MspInit(void);
// Arms SysTick for one tick period from SystemCoreClock at TickPriority; HAL_ERROR if the
// reload does not fit SysTick's 24 bits or the priority is out of range.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority);
void HAL_IncTick(void);
uint32_t HAL_GetTick(void);
uint32_t HAL_GetTickPrio(void);
// Waits until the tick has advanced by Delay plus one tick period (so at least Delay ms pass
// whatever the phase of the tick at entry); HAL_MAX_DELAY waits for ever.
void HAL_Delay(uint32_t Delay);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_H
