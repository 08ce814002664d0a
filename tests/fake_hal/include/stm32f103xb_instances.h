// Host build: the peripheral instance names point at register blocks in ordinary memory that the
// fake HAL owns, so the driver macros (__HAL_TIM_SET_AUTORELOAD, the clock gates, ...) and the
// firmware's direct register writes land where a test can read them.
#ifndef STM32F103XB_INSTANCES_H
#define STM32F103XB_INSTANCES_H

// The register block types. When the register header includes this one at its end this is a
// no-op; when the build force-includes this header first, the guard above keeps the target's
// version out.
#include "stm32f103xb.h"

#ifdef __cplusplus
extern "C" {
#endif

extern RCC_TypeDef fake_RCC;
extern FLASH_TypeDef fake_FLASH;
extern AFIO_TypeDef fake_AFIO;
extern GPIO_TypeDef fake_GPIOA;
extern GPIO_TypeDef fake_GPIOB;
extern GPIO_TypeDef fake_GPIOC;
extern GPIO_TypeDef fake_GPIOD;
extern PWR_TypeDef fake_PWR;
extern TIM_TypeDef fake_TIM4;
extern CAN_TypeDef fake_CAN1;
extern NVIC_Type fake_NVIC;
extern SCB_Type fake_SCB;
extern SysTick_Type fake_SysTick;

#ifdef __cplusplus
}
#endif

#define RCC (&fake_RCC)
#define FLASH (&fake_FLASH)
#define AFIO (&fake_AFIO)
#define GPIOA (&fake_GPIOA)
#define GPIOB (&fake_GPIOB)
#define GPIOC (&fake_GPIOC)
#define GPIOD (&fake_GPIOD)
#define PWR (&fake_PWR)
#define TIM4 (&fake_TIM4)
#define CAN1 (&fake_CAN1)
#define NVIC (&fake_NVIC)
#define SCB (&fake_SCB)
#define SysTick (&fake_SysTick)

#endif  // STM32F103XB_INSTANCES_H
