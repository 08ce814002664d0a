// GPIO pin configuration, reads and writes. Outputs change only through BSRR/BRR, so a pin
// written here never disturbs another pin of the port that an interrupt writes meanwhile.
#include "stm32f1xx_hal.h"

#include "hal_calc.h"

extern "C" {

// Applies one record to every pin of its mask: the pin's nibble in CRL (pins 0-7) or CRH
// (pins 8-15) and, for an input with a pull, the pull direction in ODR via BSRR/BRR.
void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  const uint32_t nibble =
      hal_calc::gpio_mode_nibble(GPIO_Init->Mode, GPIO_Init->Pull, GPIO_Init->Speed);
  if (nibble == hal_calc::kInvalidNibble) return;
  for (uint32_t pin = 0u; pin < 16u; ++pin) {
    const uint32_t bit = 1u << pin;
    if ((GPIO_Init->Pin & bit) == 0u) continue;
    volatile uint32_t &cr = pin < 8u ? GPIOx->CRL : GPIOx->CRH;
    const uint32_t shift = 4u * (pin % 8u);
    cr = (cr & ~(GPIO_CR_NIBBLE_Msk << shift)) | (nibble << shift);
    if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLUP) GPIOx->BSRR = bit;
    if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLDOWN) GPIOx->BRR = bit;
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  if (PinState != GPIO_PIN_RESET) {
    GPIOx->BSRR = GPIO_Pin;
  } else {
    GPIOx->BRR = GPIO_Pin;
  }
}

// One BSRR store: the pins now high are reset (upper half), the ones now low are set.
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  const uint32_t odr = GPIOx->ODR;
  GPIOx->BSRR = ((odr & GPIO_Pin) << GPIO_BSRR_BR_Pos) | (~odr & GPIO_Pin);
}

}  // extern "C"
