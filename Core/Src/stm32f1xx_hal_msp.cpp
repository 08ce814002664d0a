// Global low-level setup that HAL_Init calls back: AFIO and power clocks, debug port.
#include "main.h"

extern "C" {

// Serial-wire debug only: JTAG is switched off, which frees PA15, PB3 and PB4.
void HAL_MspInit(void) {
  __HAL_RCC_AFIO_CLK_ENABLE();
  __HAL_RCC_PWR_CLK_ENABLE();
  __HAL_AFIO_REMAP_SWJ_NOJTAG();
}

}  // extern "C"
