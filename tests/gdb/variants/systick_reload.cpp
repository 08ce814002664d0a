// A test image with one setting wrong on purpose: the tick armed for 2 ms instead of 1 ms, for
// proving that the board check names SYST_RVR.RELOAD. Linked with --wrap=HAL_SYSTICK_Config.
#include "stm32f1xx_hal.h"

extern "C" {
uint32_t __real_HAL_SYSTICK_Config(uint32_t ticks);
uint32_t __wrap_HAL_SYSTICK_Config(uint32_t ticks) {
  return __real_HAL_SYSTICK_Config(ticks * 2u);
}
}
