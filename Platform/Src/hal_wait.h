// The one bounded wait of the driver layer: every poll of a hardware flag goes through it.
#ifndef HAL_WAIT_H
#define HAL_WAIT_H

#include <stdint.h>

#include "stm32f1xx_hal.h"

namespace hal_wait {

// Waits until (reg & mask) == want, for at most timeout ticks beyond the tick in progress;
// HAL_TIMEOUT when the flag never settles (a stuck oscillator, a dominant CAN bus).
HAL_StatusTypeDef until(const volatile uint32_t &reg, uint32_t mask, uint32_t want,
                        uint32_t timeout);

}  // namespace hal_wait

#endif  // HAL_WAIT_H
