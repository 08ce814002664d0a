// The core clock record the driver layer keeps, and the hook Reset_Handler calls first.
#include "system_stm32f1xx.h"

extern "C" {

// The record starts at 16 MHz although the core comes out of reset on the 8 MHz HSI: the
// tick armed before the clock configuration therefore runs at 500 Hz, and HAL_RCC_ClockConfig
// puts the record right (32 MHz) and re-arms the tick.
uint32_t SystemCoreClock = 16000000u;

// Right shift of SYSCLK per CFGR.HPRE code: 0xxx = /1, 1000 = /2 ... 1111 = /512 (there is no
// /32 step).
const uint8_t AHBPrescTable[16] = {0u, 0u, 0u, 0u, 0u, 0u, 0u, 0u, 1u, 2u, 3u, 4u, 6u, 7u, 8u, 9u};

// Nothing to do at reset: the clocks are set by SystemClock_Config and the vector table stays
// at the start of flash, where the boot pins put it.
void SystemInit(void) {}

}  // extern "C"
