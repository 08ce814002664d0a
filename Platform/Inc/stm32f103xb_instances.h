// Peripheral instance pointers of the target. The host build shadows this header with one
// that points the same names at simulated register blocks.
#ifndef STM32F103XB_INSTANCES_H
#define STM32F103XB_INSTANCES_H

#define RCC ((RCC_TypeDef *)RCC_BASE)
#define FLASH ((FLASH_TypeDef *)FLASH_R_BASE)
#define AFIO ((AFIO_TypeDef *)AFIO_BASE)
#define GPIOA ((GPIO_TypeDef *)GPIOA_BASE)
#define GPIOB ((GPIO_TypeDef *)GPIOB_BASE)
#define GPIOC ((GPIO_TypeDef *)GPIOC_BASE)
#define GPIOD ((GPIO_TypeDef *)GPIOD_BASE)
#define PWR ((PWR_TypeDef *)PWR_BASE)
#define TIM4 ((TIM_TypeDef *)TIM4_BASE)
#define CAN1 ((CAN_TypeDef *)CAN1_BASE)
#define NVIC ((NVIC_Type *)NVIC_BASE)
#define SCB ((SCB_Type *)SCB_BASE)
#define SysTick ((SysTick_Type *)SysTick_BASE)

#endif  // STM32F103XB_INSTANCES_H
