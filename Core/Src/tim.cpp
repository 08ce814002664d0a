// TIM4 as a 3.2 MHz up-counter with channels 1 and 2 in PWM mode on PB6 and PB7.
#include "tim.h"

extern "C" {

TIM_HandleTypeDef htim4;

// 32 MHz / (9 + 1) = 3.2 MHz. The period has no preload so the setters' new periods apply
// at once; 3199 (1 kHz) holds only until the first setter call. Both outputs stay disabled.
MC_BREAKPOINT_FUNCTION void MX_TIM4_Init(void) {
  TIM_ClockConfigTypeDef sClockSourceConfig = {};
  TIM_MasterConfigTypeDef sMasterConfig = {};
  TIM_OC_InitTypeDef sConfigOC = {};

  htim4.Instance = TIM4;
  htim4.Init.Prescaler = 9;
  htim4.Init.CounterMode = TIM_COUNTERMODE_UP;
  htim4.Init.Period = 3199;
  htim4.Init.ClockDivision = TIM_CLOCKDIVISION_DIV1;
  htim4.Init.AutoReloadPreload = TIM_AUTORELOAD_PRELOAD_DISABLE;
  if (HAL_TIM_Base_Init(&htim4) != HAL_OK) {
    Error_Handler();
  }
  sClockSourceConfig.ClockSource = TIM_CLOCKSOURCE_INTERNAL;
  if (HAL_TIM_ConfigClockSource(&htim4, &sClockSourceConfig) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_Init(&htim4) != HAL_OK) {
    Error_Handler();
  }
  sMasterConfig.MasterOutputTrigger = TIM_TRGO_RESET;
  sMasterConfig.MasterSlaveMode = TIM_MASTERSLAVEMODE_DISABLE;
  if (HAL_TIMEx_MasterConfigSynchronization(&htim4, &sMasterConfig) != HAL_OK) {
    Error_Handler();
  }
  sConfigOC.OCMode = TIM_OCMODE_PWM1;
  sConfigOC.Pulse = 0;
  sConfigOC.OCPolarity = TIM_OCPOLARITY_HIGH;
  sConfigOC.OCFastMode = TIM_OCFAST_DISABLE;
  if (HAL_TIM_PWM_ConfigChannel(&htim4, &sConfigOC, TIM_CHANNEL_1) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_TIM_PWM_ConfigChannel(&htim4, &sConfigOC, TIM_CHANNEL_2) != HAL_OK) {
    Error_Handler();
  }
  HAL_TIM_MspPostInit(&htim4);
}

void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *tim_baseHandle) {
  if (tim_baseHandle->Instance == TIM4) {
    __HAL_RCC_TIM4_CLK_ENABLE();
  }
}

// PB6 and PB7 become the timer's outputs (TIM4 unremapped).
void HAL_TIM_MspPostInit(TIM_HandleTypeDef *timHandle) {
  if (timHandle->Instance != TIM4) {
    return;
  }
  GPIO_InitTypeDef GPIO_InitStruct = {};
  __HAL_RCC_GPIOB_CLK_ENABLE();
  GPIO_InitStruct.Pin = GPIO_PIN_6 | GPIO_PIN_7;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

// Output enables first: a channel halted mid-pulse would otherwise hold its pin high.
void Pulse_Outputs_Off(void) {
  TIM4->CCER = TIM4->CCER & ~(TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk);
  TIM4->CR1 = TIM4->CR1 & ~TIM_CR1_CEN_Msk;
}

}  // extern "C"
