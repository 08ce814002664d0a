// The core clock record the drivers read and update, and the reset-time system hook.
#ifndef SYSTEM_STM32F1XX_H
#define SYSTEM_STM32F1XX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern uint32_t SystemCoreClock;         // HCLK in Hz, as last configured
extern const uint8_t AHBPrescTable[16];  // shift count per CFGR.HPRE code

void SystemInit(void);

#ifdef __cplusplus
}
#endif

#endif  // SYSTEM_STM32F1XX_H
