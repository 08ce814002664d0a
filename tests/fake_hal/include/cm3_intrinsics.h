// Host build: the Cortex-M3 instructions become calls into the fake HAL, which records them
// (and, for __disable_irq, can arm the escape from a halt that a test expects).
#ifndef CM3_INTRINSICS_H
#define CM3_INTRINSICS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

void __disable_irq(void);
void __enable_irq(void);
void __DSB(void);
void __ISB(void);
void __NOP(void);
uint32_t __get_PRIMASK(void);
void __set_PRIMASK(uint32_t primask);

#ifdef __cplusplus
}
#endif

#endif  // CM3_INTRINSICS_H
