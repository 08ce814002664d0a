// The plain pins: four end switch inputs and the direction, start and LED outputs.
#include "gpio.h"

extern "C" {

// Each output latch is written low before its pin becomes an output, so no line glitches
// high at power-up; the start line stays low until the end of setup.
MC_BREAKPOINT_FUNCTION void MX_GPIO_Init(void) {
  GPIO_InitTypeDef GPIO_InitStruct = {};

  // The clocks of ports D, A and B in one write to their enable register, read back so that
  // the write has landed before the first access to a port.
  RCC->APB2ENR |= RCC_APB2ENR_IOPDEN_Msk | RCC_APB2ENR_IOPAEN_Msk | RCC_APB2ENR_IOPBEN_Msk;
  (void)RCC->APB2ENR;

  HAL_GPIO_WritePin(LED_GPIO_Port, LED_Pin, GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, M2_FR_Pin | M_ST_Pin | M1_FR_Pin, GPIO_PIN_RESET);

  GPIO_InitStruct.Pin = LED_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(LED_GPIO_Port, &GPIO_InitStruct);

  // The end switches have no internal pull: the board drives them, high while free.
  GPIO_InitStruct.Pin = GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_8 | GPIO_PIN_9;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = M2_FR_Pin | M_ST_Pin | M1_FR_Pin;
  GPIO_InitStruct.Mode = GPIO_MODE_OUTPUT_PP;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_LOW;
  HAL_GPIO_Init(GPIOB, &GPIO_InitStruct);
}

}  // extern "C"
