// General-purpose I/O: pin configuration records and the read/write operations.
#ifndef STM32F1XX_HAL_GPIO_H
#define STM32F1XX_HAL_GPIO_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t Pin;    // GPIO_PIN_x mask: the record applies to every pin in it
  uint32_t Mode;   // GPIO_MODE_xxx
  uint32_t Pull;   // GPIO_NOPULL, GPIO_PULLUP or GPIO_PULLDOWN (inputs only)
  uint32_t Speed;  // GPIO_SPEED_FREQ_xxx (outputs only)
} GPIO_InitTypeDef;

typedef enum { GPIO_PIN_RESET = 0u, GPIO_PIN_SET } GPIO_PinState;

#define GPIO_PIN_0 ((uint16_t)0x0001u)
#define GPIO_PIN_1 ((uint16_t)0x0002u)
#define GPIO_PIN_2 ((uint16_t)0x0004u)
#define GPIO_PIN_3 ((uint16_t)0x0008u)
#define GPIO_PIN_4 ((uint16_t)0x0010u)
#define GPIO_PIN_5 ((uint16_t)0x0020u)
#define GPIO_PIN_6 ((uint16_t)0x0040u)
#define GPIO_PIN_7 ((uint16_t)0x0080u)
#define GPIO_PIN_8 ((uint16_t)0x0100u)
#define GPIO_PIN_9 ((uint16_t)0x0200u)
#define GPIO_PIN_10 ((uint16_t)0x0400u)
#define GPIO_PIN_11 ((uint16_t)0x0800u)
#define GPIO_PIN_12 ((uint16_t)0x1000u)
#define GPIO_PIN_13 ((uint16_t)0x2000u)
#define GPIO_PIN_14 ((uint16_t)0x4000u)
#define GPIO_PIN_15 ((uint16_t)0x8000u)
#define GPIO_PIN_All ((uint16_t)0xFFFFu)

// Modes. The values are this layer's own codes; the driver turns each into the pin's
// CNF:MODE nibble (see gpio_mode_nibble in the driver).
#define GPIO_MODE_INPUT 0x00u
#define GPIO_MODE_OUTPUT_PP 0x01u
#define GPIO_MODE_OUTPUT_OD 0x11u
#define GPIO_MODE_AF_PP 0x02u
#define GPIO_MODE_AF_OD 0x12u
#define GPIO_MODE_AF_INPUT GPIO_MODE_INPUT
#define GPIO_MODE_ANALOG 0x03u

#define GPIO_NOPULL 0x00u
#define GPIO_PULLUP 0x01u
#define GPIO_PULLDOWN 0x02u

// Output speeds as the MODE[1:0] codes: 2, 10 and 50 MHz.
#define GPIO_SPEED_FREQ_LOW 0x2u
#define GPIO_SPEED_FREQ_MEDIUM 0x1u
#define GPIO_SPEED_FREQ_HIGH 0x3u

void HAL_GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_Init);
GPIO_PinState HAL_GPIO_ReadPin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void HAL_GPIO_WritePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, GPIO_PinState PinState);
void HAL_GPIO_TogglePin(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);

// Debug port remap. SWJ_CFG is write-only and reads back undefined, so MAPR is written whole:
// the other remap fields are at their reset value (0) in this product.
#define __HAL_AFIO_REMAP_SWJ_NOJTAG() (AFIO->MAPR = (0x2u << AFIO_MAPR_SWJ_CFG_Pos))

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_GPIO_H
