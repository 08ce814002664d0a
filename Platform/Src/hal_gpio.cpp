// GPIO pin configuration, reads and writes. Outputs change only through BSRR/BRR, so a pin
// written here never disturbs another pin of the port that an interrupt writes meanwhile.
#include "stm32f1xx_hal.h"

#include "hal_calc.h"

extern "C" {

// Applies one record to every pin of its mask: the pins' nibbles in CRL (pins 0-7) and CRH
// (pins 8-15), one read-modify-write per half that holds a selected pin, and then, for an
// input with a pull, the pull direction in ODR via BSRR/BRR.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
__attribute__((always_inline)) void HAL_GPIO_Init(GPIO_TypeDef *GPIOx,
                                                  GPIO_InitTypeDef *GPIO_Init) {
  const uint32_t nibble =
      hal_calc::gpio_mode_nibble(GPIO_Init->Mode, GPIO_Init->Pull, GPIO_Init->Speed);
  if (nibble == hal_calc::kInvalidNibble) return;
  const uint32_t pins = GPIO_Init->Pin & 0xFFFFu;
  // The port's own base in a register: the compiler would otherwise reach the port from
  // another peripheral's base, at offsets too far for the short load and store forms.
  __asm__("" : "+r"(GPIOx));
  const uint32_t every_pin = nibble * 0x11111111u;
  volatile uint32_t *cr = &GPIOx->CRL;  // CRH follows at the next word
  for (uint32_t half = 0u; half < 2u; ++half) {
    const uint32_t mask = hal_calc::gpio_nibble_mask(pins >> (8u * half));
    if (mask != 0u) cr[half] = (cr[half] & ~mask) | (every_pin & mask);
  }
  if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLUP) GPIOx->BSRR = pins;
  if (GPIO_Init->Mode == GPIO_MODE_INPUT && GPIO_Init->Pull == GPIO_PULLDOWN) GPIOx->BRR = pins;
}
#pragma GCC diagnostic pop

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
