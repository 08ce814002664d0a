// Family header of the STM32F1 line: this board carries a medium-density STM32F103. Also
// declares the core clock record (SystemCoreClock) that drivers and board code read.
#ifndef STM32F1XX_H
#define STM32F1XX_H

#include "stm32f103xb.h"
#include "system_stm32f1xx.h"

#endif  // STM32F1XX_H
