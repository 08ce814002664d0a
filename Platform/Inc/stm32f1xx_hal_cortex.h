// Cortex-M3 core services: interrupt priorities and enables, and the SysTick timer.
#ifndef STM32F1XX_HAL_CORTEX_H
#define STM32F1XX_HAL_CORTEX_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

// AIRCR.PRIGROUP values: how many of the four implemented priority bits pre-empt.
#define NVIC_PRIORITYGROUP_0 0x7u  // 0 bits pre-emption, 4 bits sub-priority
#define NVIC_PRIORITYGROUP_1 0x6u
#define NVIC_PRIORITYGROUP_2 0x5u
#define NVIC_PRIORITYGROUP_3 0x4u
#define NVIC_PRIORITYGROUP_4 0x3u  // 4 bits pre-emption, no sub-priority

#define SYSTICK_CLKSOURCE_HCLK_DIV8 0x0u
#define SYSTICK_CLKSOURCE_HCLK 0x4u

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup);
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority);
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn);
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn);
// Starts SysTick from HCLK with a period of TicksNumb cycles; 1 when it does not fit.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_CORTEX_H
