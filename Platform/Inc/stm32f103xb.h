// Register map of the STM32F103 medium-density parts (C8/CB) this board uses: interrupt numbers,
// peripheral base addresses, register blocks and every bit field our drivers touch.
// Field comments give the bit range and the access kind: rw, r (read-only), w (write-only),
// rc_w1 (cleared by writing 1), rc_w0 (cleared by writing 0), rs (set by software, cleared by
// hardware).
#ifndef STM32F103XB_H
#define STM32F103XB_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Exception and interrupt numbers: negative for the core's system exceptions, 0..42 for the
// peripheral lines of a medium-density part.
typedef enum {
  NonMaskableInt_IRQn = -14,
  HardFault_IRQn = -13,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  SysTick_IRQn = -1,
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,  // shared: USB low priority and CAN1 receive FIFO 0
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTC_Alarm_IRQn = 41,
  USBWakeUp_IRQn = 42
} IRQn_Type;

#ifdef __cplusplus
}
#endif

#include "cortex_m3.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Memory map
#define FLASH_BASE 0x08000000u  // 64 KiB of flash on the C8
#define SRAM_BASE 0x20000000u   // 20 KiB of RAM
#define PERIPH_BASE 0x40000000u

#define TIM4_BASE 0x40000800u
#define CAN1_BASE 0x40006400u  // on APB1; its 512-byte SRAM is shared with USB
#define PWR_BASE 0x40007000u
#define AFIO_BASE 0x40010000u
#define GPIOA_BASE 0x40010800u
#define GPIOB_BASE 0x40010C00u
#define GPIOC_BASE 0x40011000u
#define GPIOD_BASE 0x40011400u
#define RCC_BASE 0x40021000u
#define FLASH_R_BASE 0x40022000u  // flash interface registers (FLASH_BASE is the memory)

// ---------------------------------------------------------------------------------------------
// RCC: reset and clock control
typedef struct {
  volatile uint32_t CR;        // 0x00 clock control
  volatile uint32_t CFGR;      // 0x04 clock configuration
  volatile uint32_t CIR;       // 0x08 clock interrupt
  volatile uint32_t APB2RSTR;  // 0x0C APB2 peripheral reset
  volatile uint32_t APB1RSTR;  // 0x10 APB1 peripheral reset
  volatile uint32_t AHBENR;    // 0x14 AHB peripheral clock enable
  volatile uint32_t APB2ENR;   // 0x18 APB2 peripheral clock enable
  volatile uint32_t APB1ENR;   // 0x1C APB1 peripheral clock enable
  volatile uint32_t BDCR;      // 0x20 backup domain control
  volatile uint32_t CSR;       // 0x24 control and status
} RCC_TypeDef;
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18u, "RCC APB2ENR offset");
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24u, "RCC CSR offset");

#define RCC_CR_HSION_Pos 0u  // [0] rw: internal 8 MHz oscillator on
#define RCC_CR_HSION_Msk (0x1u << RCC_CR_HSION_Pos)
#define RCC_CR_HSIRDY_Pos 1u  // [1] r: HSI stable
#define RCC_CR_HSIRDY_Msk (0x1u << RCC_CR_HSIRDY_Pos)
#define RCC_CR_HSITRIM_Pos 3u  // [7:3] rw: HSI trim, reset 16
#define RCC_CR_HSITRIM_Msk (0x1Fu << RCC_CR_HSITRIM_Pos)
#define RCC_CR_HSICAL_Pos 8u  // [15:8] r: factory calibration
#define RCC_CR_HSICAL_Msk (0xFFu << RCC_CR_HSICAL_Pos)
#define RCC_CR_HSEON_Pos 16u  // [16] rw: external oscillator on
#define RCC_CR_HSEON_Msk (0x1u << RCC_CR_HSEON_Pos)
#define RCC_CR_HSERDY_Pos 17u  // [17] r: HSE stable
#define RCC_CR_HSERDY_Msk (0x1u << RCC_CR_HSERDY_Pos)
#define RCC_CR_HSEBYP_Pos 18u  // [18] rw: HSE bypassed by an external clock
#define RCC_CR_HSEBYP_Msk (0x1u << RCC_CR_HSEBYP_Pos)
#define RCC_CR_CSSON_Pos 19u  // [19] rw: clock security system on
#define RCC_CR_CSSON_Msk (0x1u << RCC_CR_CSSON_Pos)
#define RCC_CR_PLLON_Pos 24u  // [24] rw: PLL on
#define RCC_CR_PLLON_Msk (0x1u << RCC_CR_PLLON_Pos)
#define RCC_CR_PLLRDY_Pos 25u  // [25] r: PLL locked
#define RCC_CR_PLLRDY_Msk (0x1u << RCC_CR_PLLRDY_Pos)

#define RCC_CFGR_SW_Pos 0u  // [1:0] rw: system clock switch (00 HSI, 01 HSE, 10 PLL)
#define RCC_CFGR_SW_Msk (0x3u << RCC_CFGR_SW_Pos)
#define RCC_CFGR_SWS_Pos 2u  // [3:2] r: system clock in use, same codes as SW
#define RCC_CFGR_SWS_Msk (0x3u << RCC_CFGR_SWS_Pos)
#define RCC_CFGR_HPRE_Pos 4u  // [7:4] rw: AHB prescaler (0xxx /1, 1000 /2 ... 1111 /512)
#define RCC_CFGR_HPRE_Msk (0xFu << RCC_CFGR_HPRE_Pos)
#define RCC_CFGR_PPRE1_Pos 8u  // [10:8] rw: APB1 prescaler (0xx /1, 100 /2 ... 111 /16)
#define RCC_CFGR_PPRE1_Msk (0x7u << RCC_CFGR_PPRE1_Pos)
#define RCC_CFGR_PPRE2_Pos 11u  // [13:11] rw: APB2 prescaler, same codes
#define RCC_CFGR_PPRE2_Msk (0x7u << RCC_CFGR_PPRE2_Pos)
#define RCC_CFGR_ADCPRE_Pos 14u  // [15:14] rw: ADC prescaler
#define RCC_CFGR_ADCPRE_Msk (0x3u << RCC_CFGR_ADCPRE_Pos)
#define RCC_CFGR_PLLSRC_Pos 16u  // [16] rw: PLL input, 0 = HSI/2, 1 = HSE; only while PLLON = 0
#define RCC_CFGR_PLLSRC_Msk (0x1u << RCC_CFGR_PLLSRC_Pos)
#define RCC_CFGR_PLLXTPRE_Pos 17u  // [17] rw: HSE divided by 2 before the PLL
#define RCC_CFGR_PLLXTPRE_Msk (0x1u << RCC_CFGR_PLLXTPRE_Pos)
#define RCC_CFGR_PLLMUL_Pos 18u  // [21:18] rw: PLL multiplier, code + 2 (1110, 1111 = x16)
#define RCC_CFGR_PLLMUL_Msk (0xFu << RCC_CFGR_PLLMUL_Pos)
#define RCC_CFGR_USBPRE_Pos 22u  // [22] rw: USB prescaler
#define RCC_CFGR_USBPRE_Msk (0x1u << RCC_CFGR_USBPRE_Pos)
#define RCC_CFGR_MCO_Pos 24u  // [26:24] rw: clock output selection
#define RCC_CFGR_MCO_Msk (0x7u << RCC_CFGR_MCO_Pos)

#define RCC_CFGR_SW_HSI 0x0u  // SW / SWS codes (unshifted)
#define RCC_CFGR_SW_HSE 0x1u
#define RCC_CFGR_SW_PLL 0x2u

#define RCC_APB2ENR_AFIOEN_Pos 0u  // [0] rw
#define RCC_APB2ENR_AFIOEN_Msk (0x1u << RCC_APB2ENR_AFIOEN_Pos)
#define RCC_APB2ENR_IOPAEN_Pos 2u  // [2] rw
#define RCC_APB2ENR_IOPAEN_Msk (0x1u << RCC_APB2ENR_IOPAEN_Pos)
#define RCC_APB2ENR_IOPBEN_Pos 3u  // [3] rw
#define RCC_APB2ENR_IOPBEN_Msk (0x1u << RCC_APB2ENR_IOPBEN_Pos)
#define RCC_APB2ENR_IOPCEN_Pos 4u  // [4] rw
#define RCC_APB2ENR_IOPCEN_Msk (0x1u << RCC_APB2ENR_IOPCEN_Pos)
#define RCC_APB2ENR_IOPDEN_Pos 5u  // [5] rw
#define RCC_APB2ENR_IOPDEN_Msk (0x1u << RCC_APB2ENR_IOPDEN_Pos)

#define RCC_APB1ENR_TIM4EN_Pos 2u  // [2] rw
#define RCC_APB1ENR_TIM4EN_Msk (0x1u << RCC_APB1ENR_TIM4EN_Pos)
#define RCC_APB1ENR_CANEN_Pos 25u  // [25] rw
#define RCC_APB1ENR_CANEN_Msk (0x1u << RCC_APB1ENR_CANEN_Pos)
#define RCC_APB1ENR_BKPEN_Pos 27u  // [27] rw
#define RCC_APB1ENR_BKPEN_Msk (0x1u << RCC_APB1ENR_BKPEN_Pos)
#define RCC_APB1ENR_PWREN_Pos 28u  // [28] rw
#define RCC_APB1ENR_PWREN_Msk (0x1u << RCC_APB1ENR_PWREN_Pos)

// ---------------------------------------------------------------------------------------------
// FLASH: flash memory interface
typedef struct {
  volatile uint32_t ACR;      // 0x00 access control
  volatile uint32_t KEYR;     // 0x04 program/erase key
  volatile uint32_t OPTKEYR;  // 0x08 option byte key
  volatile uint32_t SR;       // 0x0C status
  volatile uint32_t CR;       // 0x10 control
  volatile uint32_t AR;       // 0x14 address
  uint32_t reserved0;         // 0x18
  volatile uint32_t OBR;      // 0x1C option bytes
  volatile uint32_t WRPR;     // 0x20 write protection
} FLASH_TypeDef;
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1Cu, "FLASH OBR offset");

#define FLASH_ACR_LATENCY_Pos 0u  // [2:0] rw: wait states, 0 (<=24 MHz), 1 (<=48), 2 (<=72)
#define FLASH_ACR_LATENCY_Msk (0x7u << FLASH_ACR_LATENCY_Pos)
#define FLASH_ACR_HLFCYA_Pos 3u  // [3] rw: half-cycle access
#define FLASH_ACR_HLFCYA_Msk (0x1u << FLASH_ACR_HLFCYA_Pos)
#define FLASH_ACR_PRFTBE_Pos 4u  // [4] rw: prefetch buffer enable
#define FLASH_ACR_PRFTBE_Msk (0x1u << FLASH_ACR_PRFTBE_Pos)
#define FLASH_ACR_PRFTBS_Pos 5u  // [5] r: prefetch buffer status
#define FLASH_ACR_PRFTBS_Msk (0x1u << FLASH_ACR_PRFTBS_Pos)

// ---------------------------------------------------------------------------------------------
// AFIO: alternate-function remapping
typedef struct {
  volatile uint32_t EVCR;       // 0x00 event control
  volatile uint32_t MAPR;       // 0x04 remap and debug configuration
  volatile uint32_t EXTICR[4];  // 0x08 external interrupt line sources
  uint32_t reserved0;           // 0x18
  volatile uint32_t MAPR2;      // 0x1C second remap register
} AFIO_TypeDef;
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1Cu, "AFIO MAPR2 offset");

#define AFIO_MAPR_TIM4_REMAP_Pos 12u  // [12] rw: 0 = TIM4 CH1-CH4 on PB6-PB9
#define AFIO_MAPR_TIM4_REMAP_Msk (0x1u << AFIO_MAPR_TIM4_REMAP_Pos)
#define AFIO_MAPR_CAN_REMAP_Pos 13u  // [14:13] rw: 00 = CAN RX on PA11, TX on PA12
#define AFIO_MAPR_CAN_REMAP_Msk (0x3u << AFIO_MAPR_CAN_REMAP_Pos)
#define AFIO_MAPR_PD01_REMAP_Pos 15u  // [15] rw: PD0/PD1 usable as GPIO
#define AFIO_MAPR_PD01_REMAP_Msk (0x1u << AFIO_MAPR_PD01_REMAP_Pos)
// [26:24] w: reads back undefined, so every write of MAPR must carry the wanted SWJ value.
#define AFIO_MAPR_SWJ_CFG_Pos 24u
#define AFIO_MAPR_SWJ_CFG_Msk (0x7u << AFIO_MAPR_SWJ_CFG_Pos)
#define AFIO_MAPR_SWJ_CFG_RESET (0x0u << AFIO_MAPR_SWJ_CFG_Pos)        // full SWJ
#define AFIO_MAPR_SWJ_CFG_NOJNTRST (0x1u << AFIO_MAPR_SWJ_CFG_Pos)     // SWJ without NJTRST
#define AFIO_MAPR_SWJ_CFG_JTAGDISABLE (0x2u << AFIO_MAPR_SWJ_CFG_Pos)  // JTAG off, SW on
#define AFIO_MAPR_SWJ_CFG_DISABLE (0x4u << AFIO_MAPR_SWJ_CFG_Pos)      // JTAG and SW off

// ---------------------------------------------------------------------------------------------
// GPIO port. Each pin has a 4-bit CNF[1:0]:MODE[1:0] nibble at 4 * (pin % 8) of CRL (pins 0-7)
// or CRH (pins 8-15).
typedef struct {
  volatile uint32_t CRL;   // 0x00 configuration, pins 0-7, reset 0x44444444
  volatile uint32_t CRH;   // 0x04 configuration, pins 8-15, reset 0x44444444
  volatile uint32_t IDR;   // 0x08 input data (r), bits 15:0
  volatile uint32_t ODR;   // 0x0C output data, bits 15:0
  volatile uint32_t BSRR;  // 0x10 bit set (15:0) / reset (31:16) (w); set wins
  volatile uint32_t BRR;   // 0x14 bit reset (15:0) (w)
  volatile uint32_t LCKR;  // 0x18 configuration lock
} GPIO_TypeDef;
static_assert(sizeof(GPIO_TypeDef) == 0x1Cu, "GPIO size");

#define GPIO_CR_MODE_Pos 0u  // [1:0] of a pin nibble: 00 input, 01 10 MHz, 10 2 MHz, 11 50 MHz
#define GPIO_CR_MODE_Msk (0x3u << GPIO_CR_MODE_Pos)
#define GPIO_CR_CNF_Pos 2u  // [3:2] of a pin nibble: input or output configuration
#define GPIO_CR_CNF_Msk (0x3u << GPIO_CR_CNF_Pos)
#define GPIO_CR_NIBBLE_Msk 0xFu
#define GPIO_IDR_Msk 0xFFFFu  // [15:0] r
#define GPIO_ODR_Msk 0xFFFFu  // [15:0] rw
#define GPIO_BSRR_BS_Pos 0u   // [15:0] w: set
#define GPIO_BSRR_BS_Msk (0xFFFFu << GPIO_BSRR_BS_Pos)
#define GPIO_BSRR_BR_Pos 16u  // [31:16] w: reset
#define GPIO_BSRR_BR_Msk (0xFFFFu << GPIO_BSRR_BR_Pos)
#define GPIO_BRR_BR_Pos 0u  // [15:0] w: reset
#define GPIO_BRR_BR_Msk (0xFFFFu << GPIO_BRR_BR_Pos)

// ---------------------------------------------------------------------------------------------
// PWR: power control (only its clock is used here)
typedef struct {
  volatile uint32_t CR;   // 0x00 control
  volatile uint32_t CSR;  // 0x04 control and status
} PWR_TypeDef;
static_assert(sizeof(PWR_TypeDef) == 0x8u, "PWR size");

// ---------------------------------------------------------------------------------------------
// General-purpose timer (TIM2-TIM4 layout; TIM4 is 16-bit, every register resets to 0 except
// ARR = 0xFFFF).
typedef struct {
  volatile uint32_t CR1;    // 0x00 control 1
  volatile uint32_t CR2;    // 0x04 control 2
  volatile uint32_t SMCR;   // 0x08 slave mode control
  volatile uint32_t DIER;   // 0x0C DMA / interrupt enable
  volatile uint32_t SR;     // 0x10 status (rc_w0 flags)
  volatile uint32_t EGR;    // 0x14 event generation (w)
  volatile uint32_t CCMR1;  // 0x18 capture/compare mode, channels 1-2
  volatile uint32_t CCMR2;  // 0x1C capture/compare mode, channels 3-4
  volatile uint32_t CCER;   // 0x20 capture/compare enable
  volatile uint32_t CNT;    // 0x24 counter
  volatile uint32_t PSC;    // 0x28 prescaler (always buffered: applies at the next update)
  volatile uint32_t ARR;    // 0x2C auto-reload (the period is ARR + 1 counts)
  uint32_t reserved0;       // 0x30 (repetition counter on the advanced timers only)
  volatile uint32_t CCR1;   // 0x34 compare 1
  volatile uint32_t CCR2;   // 0x38 compare 2
  volatile uint32_t CCR3;   // 0x3C compare 3
  volatile uint32_t CCR4;   // 0x40 compare 4
  uint32_t reserved1;       // 0x44 (break and dead-time on the advanced timers only)
  volatile uint32_t DCR;    // 0x48 DMA control
  volatile uint32_t DMAR;   // 0x4C DMA address for burst
} TIM_TypeDef;
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34u, "TIM CCR1 offset");
static_assert(offsetof(TIM_TypeDef, DCR) == 0x48u, "TIM DCR offset");

#define TIM_CR1_CEN_Pos 0u  // [0] rw: counter enable; clearing it freezes CNT where it is
#define TIM_CR1_CEN_Msk (0x1u << TIM_CR1_CEN_Pos)
#define TIM_CR1_UDIS_Pos 1u  // [1] rw: update disable
#define TIM_CR1_UDIS_Msk (0x1u << TIM_CR1_UDIS_Pos)
#define TIM_CR1_URS_Pos 2u  // [2] rw: update request source
#define TIM_CR1_URS_Msk (0x1u << TIM_CR1_URS_Pos)
#define TIM_CR1_OPM_Pos 3u  // [3] rw: one-pulse mode
#define TIM_CR1_OPM_Msk (0x1u << TIM_CR1_OPM_Pos)
#define TIM_CR1_DIR_Pos 4u  // [4] rw: 1 = down-counting
#define TIM_CR1_DIR_Msk (0x1u << TIM_CR1_DIR_Pos)
#define TIM_CR1_CMS_Pos 5u  // [6:5] rw: centre-aligned mode
#define TIM_CR1_CMS_Msk (0x3u << TIM_CR1_CMS_Pos)
#define TIM_CR1_ARPE_Pos 7u  // [7] rw: ARR preload; 0 = an ARR write applies at once
#define TIM_CR1_ARPE_Msk (0x1u << TIM_CR1_ARPE_Pos)
#define TIM_CR1_CKD_Pos 8u  // [9:8] rw: dead-time / filter clock division
#define TIM_CR1_CKD_Msk (0x3u << TIM_CR1_CKD_Pos)

#define TIM_CR2_MMS_Pos 4u  // [6:4] rw: master mode, what drives TRGO
#define TIM_CR2_MMS_Msk (0x7u << TIM_CR2_MMS_Pos)

#define TIM_SMCR_SMS_Pos 0u  // [2:0] rw: slave mode; 000 = clocked by the internal clock
#define TIM_SMCR_SMS_Msk (0x7u << TIM_SMCR_SMS_Pos)
#define TIM_SMCR_TS_Pos 4u  // [6:4] rw: trigger selection
#define TIM_SMCR_TS_Msk (0x7u << TIM_SMCR_TS_Pos)
#define TIM_SMCR_MSM_Pos 7u  // [7] rw: master/slave mode (delays TRGO for synchronisation)
#define TIM_SMCR_MSM_Msk (0x1u << TIM_SMCR_MSM_Pos)
#define TIM_SMCR_ETF_Pos 8u  // [11:8] rw: external trigger filter
#define TIM_SMCR_ETF_Msk (0xFu << TIM_SMCR_ETF_Pos)
#define TIM_SMCR_ETPS_Pos 12u  // [13:12] rw: external trigger prescaler
#define TIM_SMCR_ETPS_Msk (0x3u << TIM_SMCR_ETPS_Pos)
#define TIM_SMCR_ECE_Pos 14u  // [14] rw: external clock mode 2
#define TIM_SMCR_ECE_Msk (0x1u << TIM_SMCR_ECE_Pos)
#define TIM_SMCR_ETP_Pos 15u  // [15] rw: external trigger polarity
#define TIM_SMCR_ETP_Msk (0x1u << TIM_SMCR_ETP_Pos)

#define TIM_DIER_UIE_Pos 0u  // [0] rw: update interrupt enable
#define TIM_DIER_UIE_Msk (0x1u << TIM_DIER_UIE_Pos)
#define TIM_DIER_CC1IE_Pos 1u  // [1] rw
#define TIM_DIER_CC1IE_Msk (0x1u << TIM_DIER_CC1IE_Pos)
#define TIM_DIER_CC2IE_Pos 2u  // [2] rw
#define TIM_DIER_CC2IE_Msk (0x1u << TIM_DIER_CC2IE_Pos)

#define TIM_SR_UIF_Pos 0u  // [0] rc_w0: update happened
#define TIM_SR_UIF_Msk (0x1u << TIM_SR_UIF_Pos)
#define TIM_SR_CC1IF_Pos 1u  // [1] rc_w0
#define TIM_SR_CC1IF_Msk (0x1u << TIM_SR_CC1IF_Pos)
#define TIM_SR_CC2IF_Pos 2u  // [2] rc_w0
#define TIM_SR_CC2IF_Msk (0x1u << TIM_SR_CC2IF_Pos)

#define TIM_EGR_UG_Pos 0u  // [0] w: update event (reloads PSC/ARR/CCR shadows, clears CNT)
#define TIM_EGR_UG_Msk (0x1u << TIM_EGR_UG_Pos)
#define TIM_EGR_CC1G_Pos 1u  // [1] w
#define TIM_EGR_CC1G_Msk (0x1u << TIM_EGR_CC1G_Pos)
#define TIM_EGR_CC2G_Pos 2u  // [2] w
#define TIM_EGR_CC2G_Msk (0x1u << TIM_EGR_CC2G_Pos)

#define TIM_CCMR1_CC1S_Pos 0u  // [1:0] rw: 00 = output; writable only while CC1E = 0
#define TIM_CCMR1_CC1S_Msk (0x3u << TIM_CCMR1_CC1S_Pos)
#define TIM_CCMR1_OC1FE_Pos 2u  // [2] rw: output compare 1 fast enable
#define TIM_CCMR1_OC1FE_Msk (0x1u << TIM_CCMR1_OC1FE_Pos)
#define TIM_CCMR1_OC1PE_Pos 3u  // [3] rw: CCR1 preload, new value applies at the next update
#define TIM_CCMR1_OC1PE_Msk (0x1u << TIM_CCMR1_OC1PE_Pos)
#define TIM_CCMR1_OC1M_Pos 4u  // [6:4] rw: 110 = PWM mode 1, 111 = PWM mode 2
#define TIM_CCMR1_OC1M_Msk (0x7u << TIM_CCMR1_OC1M_Pos)
#define TIM_CCMR1_OC1CE_Pos 7u  // [7] rw: clear on external trigger
#define TIM_CCMR1_OC1CE_Msk (0x1u << TIM_CCMR1_OC1CE_Pos)
#define TIM_CCMR1_CC2S_Pos 8u  // [9:8] rw
#define TIM_CCMR1_CC2S_Msk (0x3u << TIM_CCMR1_CC2S_Pos)
#define TIM_CCMR1_OC2FE_Pos 10u  // [10] rw
#define TIM_CCMR1_OC2FE_Msk (0x1u << TIM_CCMR1_OC2FE_Pos)
#define TIM_CCMR1_OC2PE_Pos 11u  // [11] rw
#define TIM_CCMR1_OC2PE_Msk (0x1u << TIM_CCMR1_OC2PE_Pos)
#define TIM_CCMR1_OC2M_Pos 12u  // [14:12] rw
#define TIM_CCMR1_OC2M_Msk (0x7u << TIM_CCMR1_OC2M_Pos)
#define TIM_CCMR1_OC2CE_Pos 15u  // [15] rw
#define TIM_CCMR1_OC2CE_Msk (0x1u << TIM_CCMR1_OC2CE_Pos)

#define TIM_CCER_CC1E_Pos 0u  // [0] rw: channel 1 output on
#define TIM_CCER_CC1E_Msk (0x1u << TIM_CCER_CC1E_Pos)
#define TIM_CCER_CC1P_Pos 1u  // [1] rw: 1 = active low
#define TIM_CCER_CC1P_Msk (0x1u << TIM_CCER_CC1P_Pos)
#define TIM_CCER_CC2E_Pos 4u  // [4] rw
#define TIM_CCER_CC2E_Msk (0x1u << TIM_CCER_CC2E_Pos)
#define TIM_CCER_CC2P_Pos 5u  // [5] rw
#define TIM_CCER_CC2P_Msk (0x1u << TIM_CCER_CC2P_Pos)
#define TIM_CCER_CC3E_Pos 8u  // [8] rw
#define TIM_CCER_CC3E_Msk (0x1u << TIM_CCER_CC3E_Pos)
#define TIM_CCER_CC3P_Pos 9u  // [9] rw
#define TIM_CCER_CC3P_Msk (0x1u << TIM_CCER_CC3P_Pos)
#define TIM_CCER_CC4E_Pos 12u  // [12] rw
#define TIM_CCER_CC4E_Msk (0x1u << TIM_CCER_CC4E_Pos)
#define TIM_CCER_CC4P_Pos 13u  // [13] rw
#define TIM_CCER_CC4P_Msk (0x1u << TIM_CCER_CC4P_Pos)

#define TIM_CNT_CNT_Pos 0u  // [15:0] rw
#define TIM_CNT_CNT_Msk (0xFFFFu << TIM_CNT_CNT_Pos)
#define TIM_PSC_PSC_Pos 0u  // [15:0] rw: counter clock = input / (PSC + 1)
#define TIM_PSC_PSC_Msk (0xFFFFu << TIM_PSC_PSC_Pos)
#define TIM_ARR_ARR_Pos 0u  // [15:0] rw
#define TIM_ARR_ARR_Msk (0xFFFFu << TIM_ARR_ARR_Pos)
#define TIM_CCR1_CCR1_Pos 0u  // [15:0] rw
#define TIM_CCR1_CCR1_Msk (0xFFFFu << TIM_CCR1_CCR1_Pos)
#define TIM_CCR2_CCR2_Pos 0u  // [15:0] rw
#define TIM_CCR2_CCR2_Msk (0xFFFFu << TIM_CCR2_CCR2_Pos)

// ---------------------------------------------------------------------------------------------
// bxCAN controller
typedef struct {
  volatile uint32_t TIR;   // identifier and request
  volatile uint32_t TDTR;  // length and time stamp
  volatile uint32_t TDLR;  // data bytes 0-3
  volatile uint32_t TDHR;  // data bytes 4-7
} CAN_TxMailBox_TypeDef;

typedef struct {
  volatile uint32_t RIR;   // identifier (RIxR)
  volatile uint32_t RDTR;  // length, filter match index, time stamp (RDTxR)
  volatile uint32_t RDLR;  // data bytes 0-3, little-endian by byte
  volatile uint32_t RDHR;  // data bytes 4-7
} CAN_FIFOMailBox_TypeDef;

typedef struct {
  volatile uint32_t FR1;  // FiR1
  volatile uint32_t FR2;  // FiR2
} CAN_FilterRegister_TypeDef;

typedef struct {
  volatile uint32_t MCR;                           // 0x000 master control
  volatile uint32_t MSR;                           // 0x004 master status
  volatile uint32_t TSR;                           // 0x008 transmit status
  volatile uint32_t RF0R;                          // 0x00C receive FIFO 0
  volatile uint32_t RF1R;                          // 0x010 receive FIFO 1
  volatile uint32_t IER;                           // 0x014 interrupt enable
  volatile uint32_t ESR;                           // 0x018 error status
  volatile uint32_t BTR;                           // 0x01C bit timing (init mode only)
  uint32_t reserved0[88];                          // 0x020-0x17F
  CAN_TxMailBox_TypeDef sTxMailBox[3];             // 0x180-0x1AF
  CAN_FIFOMailBox_TypeDef sFIFOMailBox[2];         // 0x1B0-0x1CF
  uint32_t reserved1[12];                          // 0x1D0-0x1FF
  volatile uint32_t FMR;                           // 0x200 filter master
  volatile uint32_t FM1R;                          // 0x204 filter mode (1 = list)
  uint32_t reserved2;                              // 0x208
  volatile uint32_t FS1R;                          // 0x20C filter scale (1 = 32-bit)
  uint32_t reserved3;                              // 0x210
  volatile uint32_t FFA1R;                         // 0x214 filter FIFO (1 = FIFO 1)
  uint32_t reserved4;                              // 0x218
  volatile uint32_t FA1R;                          // 0x21C filter active
  uint32_t reserved5[8];                           // 0x220-0x23F
  CAN_FilterRegister_TypeDef sFilterRegister[14];  // 0x240-0x2AF, bank i at 0x240 + 8i
} CAN_TypeDef;
static_assert(sizeof(CAN_TxMailBox_TypeDef) == 0x10u, "CAN TX mailbox size");
static_assert(sizeof(CAN_FIFOMailBox_TypeDef) == 0x10u, "CAN FIFO mailbox size");
static_assert(sizeof(CAN_FilterRegister_TypeDef) == 0x8u, "CAN filter bank size");
static_assert(offsetof(CAN_TypeDef, BTR) == 0x01Cu, "CAN BTR offset");
static_assert(offsetof(CAN_TypeDef, sTxMailBox) == 0x180u, "CAN TX mailbox offset");
static_assert(offsetof(CAN_TypeDef, sFIFOMailBox) == 0x1B0u, "CAN FIFO mailbox offset");
static_assert(offsetof(CAN_TypeDef, FMR) == 0x200u, "CAN FMR offset");
static_assert(offsetof(CAN_TypeDef, FS1R) == 0x20Cu, "CAN FS1R offset");
static_assert(offsetof(CAN_TypeDef, FFA1R) == 0x214u, "CAN FFA1R offset");
static_assert(offsetof(CAN_TypeDef, FA1R) == 0x21Cu, "CAN FA1R offset");
static_assert(offsetof(CAN_TypeDef, sFilterRegister) == 0x240u, "CAN filter bank offset");
static_assert(sizeof(CAN_TypeDef) == 0x2B0u, "CAN size");

// CAN_TypeDef's filter part seen from FMR (0x200) on, for code that addresses the filter
// registers from FMR: offsets from there are within the short load and store forms' reach.
typedef struct {
  volatile uint32_t FMR;                           // 0x200
  volatile uint32_t FM1R;                          // 0x204
  uint32_t reserved0;                              // 0x208
  volatile uint32_t FS1R;                          // 0x20C
  uint32_t reserved1;                              // 0x210
  volatile uint32_t FFA1R;                         // 0x214
  uint32_t reserved2;                              // 0x218
  volatile uint32_t FA1R;                          // 0x21C
  uint32_t reserved3[8];                           // 0x220-0x23F
  CAN_FilterRegister_TypeDef sFilterRegister[14];  // 0x240-0x2AF
} CAN_FilterBlock_TypeDef;
static_assert(offsetof(CAN_FilterBlock_TypeDef, FA1R) ==
                  offsetof(CAN_TypeDef, FA1R) - offsetof(CAN_TypeDef, FMR),
              "CAN filter block FA1R offset");
static_assert(offsetof(CAN_FilterBlock_TypeDef, sFilterRegister) ==
                  offsetof(CAN_TypeDef, sFilterRegister) - offsetof(CAN_TypeDef, FMR),
              "CAN filter block bank offset");

#define CAN_MCR_INRQ_Pos 0u  // [0] rw: request initialisation mode
#define CAN_MCR_INRQ_Msk (0x1u << CAN_MCR_INRQ_Pos)
#define CAN_MCR_SLEEP_Pos 1u  // [1] rw: request sleep mode (set at reset)
#define CAN_MCR_SLEEP_Msk (0x1u << CAN_MCR_SLEEP_Pos)
#define CAN_MCR_TXFP_Pos 2u  // [2] rw: transmit in request order instead of by identifier
#define CAN_MCR_TXFP_Msk (0x1u << CAN_MCR_TXFP_Pos)
#define CAN_MCR_RFLM_Pos 3u  // [3] rw: 1 = a full FIFO discards new messages
#define CAN_MCR_RFLM_Msk (0x1u << CAN_MCR_RFLM_Pos)
#define CAN_MCR_NART_Pos 4u  // [4] rw: no automatic retransmission
#define CAN_MCR_NART_Msk (0x1u << CAN_MCR_NART_Pos)
#define CAN_MCR_AWUM_Pos 5u  // [5] rw: automatic wake-up
#define CAN_MCR_AWUM_Msk (0x1u << CAN_MCR_AWUM_Pos)
#define CAN_MCR_ABOM_Pos 6u  // [6] rw: automatic bus-off recovery
#define CAN_MCR_ABOM_Msk (0x1u << CAN_MCR_ABOM_Pos)
#define CAN_MCR_TTCM_Pos 7u  // [7] rw: time-triggered communication
#define CAN_MCR_TTCM_Msk (0x1u << CAN_MCR_TTCM_Pos)
#define CAN_MCR_RESET_Pos 15u  // [15] rs: master reset, forces sleep
#define CAN_MCR_RESET_Msk (0x1u << CAN_MCR_RESET_Pos)
#define CAN_MCR_DBF_Pos 16u  // [16] rw: frozen while debugging
#define CAN_MCR_DBF_Msk (0x1u << CAN_MCR_DBF_Pos)

#define CAN_MSR_INAK_Pos 0u  // [0] r: in initialisation mode
#define CAN_MSR_INAK_Msk (0x1u << CAN_MSR_INAK_Pos)
#define CAN_MSR_SLAK_Pos 1u  // [1] r: in sleep mode
#define CAN_MSR_SLAK_Msk (0x1u << CAN_MSR_SLAK_Pos)
#define CAN_MSR_ERRI_Pos 2u  // [2] rc_w1: error interrupt
#define CAN_MSR_ERRI_Msk (0x1u << CAN_MSR_ERRI_Pos)
#define CAN_MSR_WKUI_Pos 3u  // [3] rc_w1: wake-up interrupt
#define CAN_MSR_WKUI_Msk (0x1u << CAN_MSR_WKUI_Pos)
#define CAN_MSR_SLAKI_Pos 4u  // [4] rc_w1: sleep acknowledge interrupt
#define CAN_MSR_SLAKI_Msk (0x1u << CAN_MSR_SLAKI_Pos)
#define CAN_MSR_TXM_Pos 8u  // [8] r: transmitting
#define CAN_MSR_TXM_Msk (0x1u << CAN_MSR_TXM_Pos)
#define CAN_MSR_RXM_Pos 9u  // [9] r: receiving
#define CAN_MSR_RXM_Msk (0x1u << CAN_MSR_RXM_Pos)
#define CAN_MSR_SAMP_Pos 10u  // [10] r: last sample of RX
#define CAN_MSR_SAMP_Msk (0x1u << CAN_MSR_SAMP_Pos)
#define CAN_MSR_RX_Pos 11u  // [11] r: RX pin level
#define CAN_MSR_RX_Msk (0x1u << CAN_MSR_RX_Pos)

// TSR: the per-mailbox request-completed flags are rc_w1 (writing RQCPx also clears TXOKx,
// ALSTx and TERRx); ABRQx is rs.
#define CAN_TSR_RQCP0_Pos 0u  // [0] rc_w1: mailbox 0 request completed
#define CAN_TSR_RQCP0_Msk (0x1u << CAN_TSR_RQCP0_Pos)
#define CAN_TSR_TXOK0_Pos 1u  // [1] r: mailbox 0 sent
#define CAN_TSR_TXOK0_Msk (0x1u << CAN_TSR_TXOK0_Pos)
#define CAN_TSR_ALST0_Pos 2u  // [2] r: mailbox 0 lost arbitration
#define CAN_TSR_ALST0_Msk (0x1u << CAN_TSR_ALST0_Pos)
#define CAN_TSR_TERR0_Pos 3u  // [3] r: mailbox 0 transmission error
#define CAN_TSR_TERR0_Msk (0x1u << CAN_TSR_TERR0_Pos)
#define CAN_TSR_ABRQ0_Pos 7u  // [7] rs: abort mailbox 0
#define CAN_TSR_ABRQ0_Msk (0x1u << CAN_TSR_ABRQ0_Pos)
#define CAN_TSR_RQCP1_Pos 8u  // [8] rc_w1
#define CAN_TSR_RQCP1_Msk (0x1u << CAN_TSR_RQCP1_Pos)
#define CAN_TSR_TXOK1_Pos 9u  // [9] r
#define CAN_TSR_TXOK1_Msk (0x1u << CAN_TSR_TXOK1_Pos)
#define CAN_TSR_ALST1_Pos 10u  // [10] r
#define CAN_TSR_ALST1_Msk (0x1u << CAN_TSR_ALST1_Pos)
#define CAN_TSR_TERR1_Pos 11u  // [11] r
#define CAN_TSR_TERR1_Msk (0x1u << CAN_TSR_TERR1_Pos)
#define CAN_TSR_ABRQ1_Pos 15u  // [15] rs
#define CAN_TSR_ABRQ1_Msk (0x1u << CAN_TSR_ABRQ1_Pos)
#define CAN_TSR_RQCP2_Pos 16u  // [16] rc_w1
#define CAN_TSR_RQCP2_Msk (0x1u << CAN_TSR_RQCP2_Pos)
#define CAN_TSR_TXOK2_Pos 17u  // [17] r
#define CAN_TSR_TXOK2_Msk (0x1u << CAN_TSR_TXOK2_Pos)
#define CAN_TSR_ALST2_Pos 18u  // [18] r
#define CAN_TSR_ALST2_Msk (0x1u << CAN_TSR_ALST2_Pos)
#define CAN_TSR_TERR2_Pos 19u  // [19] r
#define CAN_TSR_TERR2_Msk (0x1u << CAN_TSR_TERR2_Pos)
#define CAN_TSR_ABRQ2_Pos 23u  // [23] rs
#define CAN_TSR_ABRQ2_Msk (0x1u << CAN_TSR_ABRQ2_Pos)
#define CAN_TSR_CODE_Pos 24u  // [25:24] r: next free mailbox
#define CAN_TSR_CODE_Msk (0x3u << CAN_TSR_CODE_Pos)
#define CAN_TSR_TME0_Pos 26u  // [26] r: mailbox 0 empty
#define CAN_TSR_TME0_Msk (0x1u << CAN_TSR_TME0_Pos)
#define CAN_TSR_TME1_Pos 27u  // [27] r
#define CAN_TSR_TME1_Msk (0x1u << CAN_TSR_TME1_Pos)
#define CAN_TSR_TME2_Pos 28u  // [28] r
#define CAN_TSR_TME2_Msk (0x1u << CAN_TSR_TME2_Pos)

// RF0R / RF1R share one layout. Release a message with a plain store of RFOMx alone: a
// read-modify-write would also clear a pending FULLx or FOVRx.
#define CAN_RF0R_FMP0_Pos 0u  // [1:0] r: messages pending, 0-3
#define CAN_RF0R_FMP0_Msk (0x3u << CAN_RF0R_FMP0_Pos)
#define CAN_RF0R_FULL0_Pos 3u  // [3] rc_w1: three messages stored
#define CAN_RF0R_FULL0_Msk (0x1u << CAN_RF0R_FULL0_Pos)
#define CAN_RF0R_FOVR0_Pos 4u  // [4] rc_w1: overrun
#define CAN_RF0R_FOVR0_Msk (0x1u << CAN_RF0R_FOVR0_Pos)
#define CAN_RF0R_RFOM0_Pos 5u  // [5] rs: release the output mailbox
#define CAN_RF0R_RFOM0_Msk (0x1u << CAN_RF0R_RFOM0_Pos)
#define CAN_RF1R_FMP1_Pos 0u  // [1:0] r
#define CAN_RF1R_FMP1_Msk (0x3u << CAN_RF1R_FMP1_Pos)
#define CAN_RF1R_FULL1_Pos 3u  // [3] rc_w1
#define CAN_RF1R_FULL1_Msk (0x1u << CAN_RF1R_FULL1_Pos)
#define CAN_RF1R_FOVR1_Pos 4u  // [4] rc_w1
#define CAN_RF1R_FOVR1_Msk (0x1u << CAN_RF1R_FOVR1_Pos)
#define CAN_RF1R_RFOM1_Pos 5u  // [5] rs
#define CAN_RF1R_RFOM1_Msk (0x1u << CAN_RF1R_RFOM1_Pos)

#define CAN_IER_TMEIE_Pos 0u  // [0] rw: transmit mailbox empty
#define CAN_IER_TMEIE_Msk (0x1u << CAN_IER_TMEIE_Pos)
#define CAN_IER_FMPIE0_Pos 1u  // [1] rw: FIFO 0 message pending (a level while FMP0 != 0)
#define CAN_IER_FMPIE0_Msk (0x1u << CAN_IER_FMPIE0_Pos)
#define CAN_IER_FFIE0_Pos 2u  // [2] rw: FIFO 0 full
#define CAN_IER_FFIE0_Msk (0x1u << CAN_IER_FFIE0_Pos)
#define CAN_IER_FOVIE0_Pos 3u  // [3] rw: FIFO 0 overrun
#define CAN_IER_FOVIE0_Msk (0x1u << CAN_IER_FOVIE0_Pos)
#define CAN_IER_FMPIE1_Pos 4u  // [4] rw
#define CAN_IER_FMPIE1_Msk (0x1u << CAN_IER_FMPIE1_Pos)
#define CAN_IER_FFIE1_Pos 5u  // [5] rw
#define CAN_IER_FFIE1_Msk (0x1u << CAN_IER_FFIE1_Pos)
#define CAN_IER_FOVIE1_Pos 6u  // [6] rw
#define CAN_IER_FOVIE1_Msk (0x1u << CAN_IER_FOVIE1_Pos)
#define CAN_IER_EWGIE_Pos 8u  // [8] rw: error warning
#define CAN_IER_EWGIE_Msk (0x1u << CAN_IER_EWGIE_Pos)
#define CAN_IER_EPVIE_Pos 9u  // [9] rw: error passive
#define CAN_IER_EPVIE_Msk (0x1u << CAN_IER_EPVIE_Pos)
#define CAN_IER_BOFIE_Pos 10u  // [10] rw: bus-off
#define CAN_IER_BOFIE_Msk (0x1u << CAN_IER_BOFIE_Pos)
#define CAN_IER_LECIE_Pos 11u  // [11] rw: last error code
#define CAN_IER_LECIE_Msk (0x1u << CAN_IER_LECIE_Pos)
#define CAN_IER_ERRIE_Pos 15u  // [15] rw: error interrupt (gates the four above)
#define CAN_IER_ERRIE_Msk (0x1u << CAN_IER_ERRIE_Pos)
#define CAN_IER_WKUIE_Pos 16u  // [16] rw: wake-up
#define CAN_IER_WKUIE_Msk (0x1u << CAN_IER_WKUIE_Pos)
#define CAN_IER_SLKIE_Pos 17u  // [17] rw: sleep
#define CAN_IER_SLKIE_Msk (0x1u << CAN_IER_SLKIE_Pos)

#define CAN_ESR_EWGF_Pos 0u  // [0] r: error warning
#define CAN_ESR_EWGF_Msk (0x1u << CAN_ESR_EWGF_Pos)
#define CAN_ESR_EPVF_Pos 1u  // [1] r: error passive
#define CAN_ESR_EPVF_Msk (0x1u << CAN_ESR_EPVF_Pos)
#define CAN_ESR_BOFF_Pos 2u  // [2] r: bus-off
#define CAN_ESR_BOFF_Msk (0x1u << CAN_ESR_BOFF_Pos)
#define CAN_ESR_LEC_Pos 4u  // [6:4] rw: last error code (software may write 0 to clear)
#define CAN_ESR_LEC_Msk (0x7u << CAN_ESR_LEC_Pos)
#define CAN_ESR_TEC_Pos 16u  // [23:16] r: transmit error counter
#define CAN_ESR_TEC_Msk (0xFFu << CAN_ESR_TEC_Pos)
#define CAN_ESR_REC_Pos 24u  // [31:24] r: receive error counter
#define CAN_ESR_REC_Msk (0xFFu << CAN_ESR_REC_Pos)

// BTR: tq = (BRP + 1) / PCLK1; a bit is 1 + (TS1 + 1) + (TS2 + 1) quanta.
#define CAN_BTR_BRP_Pos 0u  // [9:0] rw: baud rate prescaler - 1
#define CAN_BTR_BRP_Msk (0x3FFu << CAN_BTR_BRP_Pos)
#define CAN_BTR_TS1_Pos 16u  // [19:16] rw: time segment 1 - 1
#define CAN_BTR_TS1_Msk (0xFu << CAN_BTR_TS1_Pos)
#define CAN_BTR_TS2_Pos 20u  // [22:20] rw: time segment 2 - 1
#define CAN_BTR_TS2_Msk (0x7u << CAN_BTR_TS2_Pos)
#define CAN_BTR_SJW_Pos 24u  // [25:24] rw: resynchronisation jump width - 1
#define CAN_BTR_SJW_Msk (0x3u << CAN_BTR_SJW_Pos)
#define CAN_BTR_LBKM_Pos 30u  // [30] rw: loop-back
#define CAN_BTR_LBKM_Msk (0x1u << CAN_BTR_LBKM_Pos)
#define CAN_BTR_SILM_Pos 31u  // [31] rw: silent
#define CAN_BTR_SILM_Msk (0x1u << CAN_BTR_SILM_Pos)

// Receive mailbox identifier (RIxR); a standard identifier sits in [31:21], an extended one in
// [31:3].
#define CAN_RI0R_RTR_Pos 1u  // [1] r: remote frame
#define CAN_RI0R_RTR_Msk (0x1u << CAN_RI0R_RTR_Pos)
#define CAN_RI0R_IDE_Pos 2u  // [2] r: extended identifier
#define CAN_RI0R_IDE_Msk (0x1u << CAN_RI0R_IDE_Pos)
#define CAN_RI0R_EXID_Pos 3u  // [20:3] r: low 18 bits of an extended identifier
#define CAN_RI0R_EXID_Msk (0x3FFFFu << CAN_RI0R_EXID_Pos)
#define CAN_RI0R_EXTID_Pos 3u  // [31:3] r: the whole 29-bit identifier of an extended frame
#define CAN_RI0R_EXTID_Msk (0x1FFFFFFFu << CAN_RI0R_EXTID_Pos)
#define CAN_RI0R_STID_Pos 21u  // [31:21] r: standard identifier
#define CAN_RI0R_STID_Msk (0x7FFu << CAN_RI0R_STID_Pos)

#define CAN_RDT0R_DLC_Pos 0u  // [3:0] r: data length
#define CAN_RDT0R_DLC_Msk (0xFu << CAN_RDT0R_DLC_Pos)
#define CAN_RDT0R_FMI_Pos 8u  // [15:8] r: filter match index
#define CAN_RDT0R_FMI_Msk (0xFFu << CAN_RDT0R_FMI_Pos)
#define CAN_RDT0R_TIME_Pos 16u  // [31:16] r: time stamp
#define CAN_RDT0R_TIME_Msk (0xFFFFu << CAN_RDT0R_TIME_Pos)

#define CAN_FMR_FINIT_Pos 0u  // [0] rw: filter init mode (reception off while set)
#define CAN_FMR_FINIT_Msk (0x1u << CAN_FMR_FINIT_Pos)
#define CAN_FILTER_BANKS 14u  // FM1R/FS1R/FFA1R/FA1R bit n = bank n, [13:0] rw

#ifdef __cplusplus
}
#endif

// Angle brackets: a host build may put its own instance pointers earlier on the include path.
#include <stm32f103xb_instances.h>

#endif  // STM32F103XB_H
