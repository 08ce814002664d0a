// TIM4, the source of both axes' pulse trains (channel 1 on PB6, channel 2 on PB7).
#ifndef TIM_H
#define TIM_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern TIM_HandleTypeDef htim4;

void MX_TIM4_Init(void);
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *timHandle);
// Disables both channel outputs and halts the counter straight through the registers, so it
// is safe from any fault, whatever state the handle is in and even before setup.
void Pulse_Outputs_Off(void);

#ifdef __cplusplus
}
#endif

#endif  // TIM_H
