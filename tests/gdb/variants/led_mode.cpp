// A test image with one setting wrong on purpose: the LED pin PA4 set up open-drain instead of
// push-pull, for proving that the board check names GPIOA_CRL.PA4. Linked with
// --wrap=HAL_GPIO_Init.
#include "stm32f1xx_hal.h"

extern "C" {
void __real_HAL_GPIO_Init(GPIO_TypeDef *port, GPIO_InitTypeDef *init);
void __wrap_HAL_GPIO_Init(GPIO_TypeDef *port, GPIO_InitTypeDef *init) {
  // The LED's record is the only one of pin 4 alone.
  if (init->Pin == GPIO_PIN_4) init->Mode = GPIO_MODE_OUTPUT_OD;
  __real_HAL_GPIO_Init(port, init);
}
}
