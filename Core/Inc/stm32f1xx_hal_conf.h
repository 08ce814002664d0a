// Build-time configuration of the driver layer for this board: which modules exist, the
// oscillator values the clock arithmetic uses, and the tick's interrupt priority.
#ifndef STM32F1XX_HAL_CONF_H
#define STM32F1XX_HAL_CONF_H

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_MODULE_ENABLED
#define HAL_CAN_MODULE_ENABLED
#define HAL_CORTEX_MODULE_ENABLED
#define HAL_DMA_MODULE_ENABLED
#define HAL_EXTI_MODULE_ENABLED
#define HAL_FLASH_MODULE_ENABLED
#define HAL_GPIO_MODULE_ENABLED
#define HAL_PWR_MODULE_ENABLED
#define HAL_RCC_MODULE_ENABLED
#define HAL_TIM_MODULE_ENABLED

// Oscillators, in Hz (HSE is not fitted on this board; the value is only the driver default).
#define HSE_VALUE 8000000u
#define HSE_STARTUP_TIMEOUT 100u  // ms
#define HSI_VALUE 8000000u
#define LSI_VALUE 40000u
#define LSE_VALUE 32768u
#define LSE_STARTUP_TIMEOUT 5000u  // ms

#define VDD_VALUE 3300u        // mV
#define TICK_INT_PRIORITY 15u  // lowest: the CAN receive interrupt pre-empts the tick
#define USE_RTOS 0u
#define PREFETCH_ENABLE 1u

// Callbacks are bound by name at link time, never registered at run time.
#define USE_HAL_ADC_REGISTER_CALLBACKS 0u
#define USE_HAL_CAN_REGISTER_CALLBACKS 0u
#define USE_HAL_CEC_REGISTER_CALLBACKS 0u
#define USE_HAL_DAC_REGISTER_CALLBACKS 0u
#define USE_HAL_ETH_REGISTER_CALLBACKS 0u
#define USE_HAL_HCD_REGISTER_CALLBACKS 0u
#define USE_HAL_I2C_REGISTER_CALLBACKS 0u
#define USE_HAL_I2S_REGISTER_CALLBACKS 0u
#define USE_HAL_MMC_REGISTER_CALLBACKS 0u
#define USE_HAL_NAND_REGISTER_CALLBACKS 0u
#define USE_HAL_NOR_REGISTER_CALLBACKS 0u
#define USE_HAL_PCCARD_REGISTER_CALLBACKS 0u
#define USE_HAL_PCD_REGISTER_CALLBACKS 0u
#define USE_HAL_RTC_REGISTER_CALLBACKS 0u
#define USE_HAL_SD_REGISTER_CALLBACKS 0u
#define USE_HAL_SMARTCARD_REGISTER_CALLBACKS 0u
#define USE_HAL_SPI_REGISTER_CALLBACKS 0u
#define USE_HAL_SRAM_REGISTER_CALLBACKS 0u
#define USE_HAL_TIM_REGISTER_CALLBACKS 0u
#define USE_HAL_UART_REGISTER_CALLBACKS 0u
#define USE_HAL_USART_REGISTER_CALLBACKS 0u
#define USE_HAL_WWDG_REGISTER_CALLBACKS 0u

#ifdef __cplusplus
}
#endif

// Parameter checks are compiled out.
#define assert_param(expr) ((void)0u)

#ifdef HAL_RCC_MODULE_ENABLED
#include "stm32f1xx_hal_rcc.h"
#endif
#ifdef HAL_GPIO_MODULE_ENABLED
#include "stm32f1xx_hal_gpio.h"
#endif
#ifdef HAL_EXTI_MODULE_ENABLED
#include "stm32f1xx_hal_exti.h"
#endif
#ifdef HAL_DMA_MODULE_ENABLED
#include "stm32f1xx_hal_dma.h"
#endif
#ifdef HAL_CAN_MODULE_ENABLED
#include "stm32f1xx_hal_can.h"
#endif
#ifdef HAL_CORTEX_MODULE_ENABLED
#include "stm32f1xx_hal_cortex.h"
#endif
#ifdef HAL_FLASH_MODULE_ENABLED
#include "stm32f1xx_hal_flash.h"
#endif
#ifdef HAL_PWR_MODULE_ENABLED
#include "stm32f1xx_hal_pwr.h"
#endif
#ifdef HAL_TIM_MODULE_ENABLED
#include "stm32f1xx_hal_tim.h"
#endif

#endif  // STM32F1XX_HAL_CONF_H
