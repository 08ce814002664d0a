// Fake GPIO: output latches, input levels, and the set-up records the firmware passes.
#include <string.h>

#include "fake_hal.h"
#include "fake_internal.h"

extern "C" {
GPIO_TypeDef fake_GPIOA;
GPIO_TypeDef fake_GPIOB;
GPIO_TypeDef fake_GPIOC;
GPIO_TypeDef fake_GPIOD;
}

namespace fake {
namespace {

std::vector<GpioInit> g_inits;

// Pins currently set up as general-purpose outputs, per port (A..D).
uint16_t g_outputs[4];

int port_index(GPIO_TypeDef *port) {
  if (port == &fake_GPIOA) return 0;
  if (port == &fake_GPIOB) return 1;
  if (port == &fake_GPIOC) return 2;
  return 3;
}

}  // namespace

void reset_gpio() {
  g_inits.clear();
  for (GPIO_TypeDef *port : {&fake_GPIOA, &fake_GPIOB, &fake_GPIOC, &fake_GPIOD}) {
    memset(port, 0, sizeof *port);
    port->CRL = 0x44444444u;  // every pin a floating input after reset
    port->CRH = 0x44444444u;
  }
  memset(g_outputs, 0, sizeof g_outputs);
}

void set_input_level(GPIO_TypeDef *port, uint16_t pins, GPIO_PinState level) {
  if (level == GPIO_PIN_SET) {
    port->IDR = port->IDR | pins;
  } else {
    port->IDR = port->IDR & ~static_cast<uint32_t>(pins);
  }
}

GPIO_PinState output_level(GPIO_TypeDef *port, uint16_t pin) {
  return (port->ODR & pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

const std::vector<GpioInit> &gpio_inits() {
  return g_inits;
}

}  // namespace fake

extern "C" {

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init) {
  fake::record("HAL_GPIO_Init", {reinterpret_cast<uintptr_t>(GPIOx), GPIO_Init->Pin,
                                 GPIO_Init->Mode, GPIO_Init->Pull, GPIO_Init->Speed});
  fake::g_inits.push_back(fake::GpioInit{GPIOx, *GPIO_Init});
  uint16_t &outputs = fake::g_outputs[fake::port_index(GPIOx)];
  const uint16_t pins = static_cast<uint16_t>(GPIO_Init->Pin);
  if (GPIO_Init->Mode == GPIO_MODE_OUTPUT_PP || GPIO_Init->Mode == GPIO_MODE_OUTPUT_OD) {
    outputs = static_cast<uint16_t>(outputs | pins);
  } else {
    outputs = static_cast<uint16_t>(outputs & ~pins);
  }
}

GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  fake::record("HAL_GPIO_ReadPin", {reinterpret_cast<uintptr_t>(GPIOx), GPIO_Pin});
  const uint16_t outputs = fake::g_outputs[fake::port_index(GPIOx)];
  const uint32_t level = (GPIOx->ODR & outputs) | (GPIOx->IDR & ~static_cast<uint32_t>(outputs));
  return (level & GPIO_Pin) != 0u ? GPIO_PIN_SET : GPIO_PIN_RESET;
}

void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState) {
  fake::record("HAL_GPIO_WritePin",
               {reinterpret_cast<uintptr_t>(GPIOx), GPIO_Pin, static_cast<uintptr_t>(PinState)});
  if (PinState == GPIO_PIN_SET) {
    GPIOx->ODR = GPIOx->ODR | GPIO_Pin;
  } else {
    GPIOx->ODR = GPIOx->ODR & ~static_cast<uint32_t>(GPIO_Pin);
  }
}

void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  fake::record("HAL_GPIO_TogglePin", {reinterpret_cast<uintptr_t>(GPIOx), GPIO_Pin});
  GPIOx->ODR = GPIOx->ODR ^ GPIO_Pin;
}

}  // extern "C"
