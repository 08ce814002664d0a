// Driver layer core: HAL_Init, the millisecond tick SysTick advances, and delays on it.
#include "stm32f1xx_hal.h"

#include "hal_calc.h"
#include "hal_wait.h"

namespace hal_wait {

HAL_StatusTypeDef until(const volatile uint32_t &reg, uint32_t mask, uint32_t want,
                        uint32_t timeout) {
  const uint32_t start = HAL_GetTick();
  while ((reg & mask) != want) {
    if ((HAL_GetTick() - start) > timeout) return HAL_TIMEOUT;
  }
  return HAL_OK;
}

}  // namespace hal_wait

extern "C" {

__IO uint32_t uwTick;
// An impossible priority until HAL_InitTick has armed the tick once.
uint32_t uwTickPrio = 1u << __NVIC_PRIO_BITS;
HAL_TickFreqTypeDef uwTickFreq = HAL_TICK_FREQ_DEFAULT;

// Prefetch on, every priority bit pre-empting, tick armed, then the board's own set-up.
HAL_StatusTypeDef HAL_Init(void) {
#if PREFETCH_ENABLE
  __HAL_FLASH_PREFETCH_BUFFER_ENABLE();
#endif
  HAL_NVIC_SetPriorityGrouping(NVIC_PRIORITYGROUP_4);
  const HAL_StatusTypeDef status = HAL_InitTick(TICK_INT_PRIORITY);
  HAL_MspInit();
  return status;
}

__weak void HAL_MspInit(void) {}

// Arms SysTick from SystemCoreClock, which the clock configuration keeps up to date; the tick
// is re-armed after every clock change so that one tick stays one tick period.
HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  if (TickPriority >= (1u << __NVIC_PRIO_BITS)) return HAL_ERROR;
  const uint32_t reload = hal_calc::systick_reload(SystemCoreClock, uwTickFreq);
  if (reload == 0u || HAL_SYSTICK_Config(reload + 1u) != 0u) return HAL_ERROR;
  HAL_NVIC_SetPriority(SysTick_IRQn, TickPriority, 0u);
  uwTickPrio = TickPriority;
  return HAL_OK;
}

// Called from SysTick_Handler: one tick period has passed.
void HAL_IncTick(void) {
  uwTick = uwTick + static_cast<uint32_t>(uwTickFreq);
}

uint32_t HAL_GetTick(void) {
  return uwTick;
}

uint32_t HAL_GetTickPrio(void) {
  return uwTickPrio;
}

// The first tick may come at once after entry, so one extra period makes every finite delay
// last at least Delay ms. Kept a function of its own, with its name, even under link-time
// optimisation: the virtual board recognises a busy wait by the program counter being inside
// HAL_Delay and skips ahead to the next tick.
__attribute__((noipa)) void HAL_Delay(uint32_t Delay) {
  const uint32_t start = HAL_GetTick();
  uint32_t wait = Delay;
  if (wait < HAL_MAX_DELAY) wait += static_cast<uint32_t>(uwTickFreq);
  while ((HAL_GetTick() - start) < wait) {
  }
}

}  // extern "C"
