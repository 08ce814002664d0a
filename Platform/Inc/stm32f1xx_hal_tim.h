// General-purpose timers: time base, PWM channels, clock source and update events.
#ifndef STM32F1XX_HAL_TIM_H
#define STM32F1XX_HAL_TIM_H

#include "stm32f1xx_hal_def.h"
#include "stm32f1xx_hal_dma.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t Prescaler;          // PSC: the counter clock is the timer clock / (Prescaler + 1)
  uint32_t CounterMode;        // TIM_COUNTERMODE_xxx
  uint32_t Period;             // ARR: the counter runs 0..Period
  uint32_t ClockDivision;      // CR1.CKD (filters only)
  uint32_t RepetitionCounter;  // advanced timers only; unused on TIM4
  uint32_t AutoReloadPreload;  // TIM_AUTORELOAD_PRELOAD_xxx: CR1.ARPE
} TIM_Base_InitTypeDef;

typedef struct {
  uint32_t OCMode;      // TIM_OCMODE_xxx, the CCMR OCxM code in place for channel 1
  uint32_t Pulse;       // initial compare value
  uint32_t OCPolarity;  // TIM_OCPOLARITY_xxx, the CCER CCxP bit for channel 1
  uint32_t OCNPolarity;
  uint32_t OCFastMode;  // TIM_OCFAST_xxx, CCMR OCxFE for channel 1
  uint32_t OCIdleState;
  uint32_t OCNIdleState;
} TIM_OC_InitTypeDef;

typedef struct {
  uint32_t ClockSource;  // TIM_CLOCKSOURCE_xxx
  uint32_t ClockPolarity;
  uint32_t ClockPrescaler;
  uint32_t ClockFilter;
} TIM_ClockConfigTypeDef;

typedef struct {
  uint32_t MasterOutputTrigger;  // TIM_TRGO_xxx, CR2.MMS in place
  uint32_t MasterSlaveMode;      // TIM_MASTERSLAVEMODE_xxx, SMCR.MSM
} TIM_MasterConfigTypeDef;

typedef enum {
  HAL_TIM_STATE_RESET = 0x00u,  // not yet initialised: Base_Init calls the low-level callback
  HAL_TIM_STATE_READY = 0x01u,
  HAL_TIM_STATE_BUSY = 0x02u,
  HAL_TIM_STATE_TIMEOUT = 0x03u,
  HAL_TIM_STATE_ERROR = 0x04u
} HAL_TIM_StateTypeDef;

typedef enum {
  HAL_TIM_CHANNEL_STATE_RESET = 0x00u,
  HAL_TIM_CHANNEL_STATE_READY = 0x01u,  // configured and stopped: may be started
  HAL_TIM_CHANNEL_STATE_BUSY = 0x02u    // started
} HAL_TIM_ChannelStateTypeDef;

typedef enum {
  HAL_TIM_ACTIVE_CHANNEL_1 = 0x01u,
  HAL_TIM_ACTIVE_CHANNEL_2 = 0x02u,
  HAL_TIM_ACTIVE_CHANNEL_3 = 0x04u,
  HAL_TIM_ACTIVE_CHANNEL_4 = 0x08u,
  HAL_TIM_ACTIVE_CHANNEL_CLEARED = 0x00u
} HAL_TIM_ActiveChannel;

// The byte-wide state the driver keeps comes first, right after the instance, where every
// byte lies within the reach (offset 31) of the short byte load and store forms. State and the
// channel states, like Lock, are plain fields: only calls in thread mode read or write them,
// so the check of a state that the previous call has just set folds away.
typedef struct {
  TIM_TypeDef *Instance;
  HAL_LockTypeDef Lock;
  HAL_TIM_StateTypeDef State;
  HAL_TIM_ChannelStateTypeDef ChannelState[4];
  HAL_TIM_ActiveChannel Channel;
  TIM_Base_InitTypeDef Init;
} TIM_HandleTypeDef;

#define TIM_COUNTERMODE_UP 0x0u
#define TIM_COUNTERMODE_DOWN TIM_CR1_DIR_Msk

#define TIM_CLOCKDIVISION_DIV1 0x0u
#define TIM_CLOCKDIVISION_DIV2 (0x1u << TIM_CR1_CKD_Pos)
#define TIM_CLOCKDIVISION_DIV4 (0x2u << TIM_CR1_CKD_Pos)

#define TIM_AUTORELOAD_PRELOAD_DISABLE 0x0u
#define TIM_AUTORELOAD_PRELOAD_ENABLE TIM_CR1_ARPE_Msk

#define TIM_CLOCKSOURCE_INTERNAL 0x0u

#define TIM_TRGO_RESET 0x0u
#define TIM_MASTERSLAVEMODE_DISABLE 0x0u

#define TIM_OCMODE_PWM1 (0x6u << TIM_CCMR1_OC1M_Pos)
#define TIM_OCMODE_PWM2 (0x7u << TIM_CCMR1_OC1M_Pos)
#define TIM_OCPOLARITY_HIGH 0x0u
#define TIM_OCPOLARITY_LOW TIM_CCER_CC1P_Msk
#define TIM_OCNPOLARITY_HIGH 0x0u
#define TIM_OCFAST_DISABLE 0x0u
#define TIM_OCFAST_ENABLE TIM_CCMR1_OC1FE_Msk
#define TIM_OCIDLESTATE_RESET 0x0u
#define TIM_OCNIDLESTATE_RESET 0x0u

// Channel codes: four times the channel index, the shift between channels' CCER bits.
#define TIM_CHANNEL_1 0x0u
#define TIM_CHANNEL_2 0x4u
#define TIM_CHANNEL_3 0x8u
#define TIM_CHANNEL_4 0xCu

#define TIM_EVENTSOURCE_UPDATE TIM_EGR_UG_Msk

// Period without the driver: ARR and the handle's record of it.
#define __HAL_TIM_SET_AUTORELOAD(__HANDLE__, __AUTORELOAD__) \
  do {                                                       \
    (__HANDLE__)->Instance->ARR = (__AUTORELOAD__);          \
    (__HANDLE__)->Init.Period = (__AUTORELOAD__);            \
  } while (0)
#define __HAL_TIM_GET_AUTORELOAD(__HANDLE__) ((__HANDLE__)->Instance->ARR)

// CCR1..CCR4 are consecutive words, so the channel code / 4 indexes them from CCR1.
// The channel codes are the byte offsets of CCR2-CCR4 from CCR1 (0, 4, 8, 12).
#define __HAL_TIM_SET_COMPARE(__HANDLE__, __CHANNEL__, __COMPARE__)                              \
  (*(volatile uint32_t *)((volatile uint8_t *)&((__HANDLE__)->Instance->CCR1) + (__CHANNEL__)) = \
       (__COMPARE__))
#define __HAL_TIM_GET_COMPARE(__HANDLE__, __CHANNEL__) \
  (*(&((__HANDLE__)->Instance->CCR1) + ((__CHANNEL__) >> 2u)))

#define __HAL_TIM_GET_COUNTER(__HANDLE__) ((__HANDLE__)->Instance->CNT)
#define __HAL_TIM_SET_COUNTER(__HANDLE__, __COUNTER__) ((__HANDLE__)->Instance->CNT = (__COUNTER__))

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig);
HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim);
void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim);
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig,
                                            uint32_t Channel);
// Refuses (HAL_ERROR, nothing changed) unless the channel is READY; enables its output and the
// counter.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel);
// Disables the channel's output; halts the counter once no channel output remains enabled.
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef *htim, uint32_t Channel);
HAL_StatusTypeDef HAL_TIM_GenerateEvent(TIM_HandleTypeDef *htim, uint32_t EventSource);
HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef *htim, uint32_t Channel);

#ifdef __cplusplus
}
#endif

#include "stm32f1xx_hal_tim_ex.h"

#endif  // STM32F1XX_HAL_TIM_H
