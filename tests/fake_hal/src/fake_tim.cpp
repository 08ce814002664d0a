// Fake TIM4: channel states, output enables, the counter enable and the update event, with the
// period and compare registers in the shared register block.
#include <string.h>

#include "fake_hal.h"
#include "fake_internal.h"

extern "C" {
TIM_TypeDef fake_TIM4;
}

namespace fake {
namespace {

TimRecords g_records;
// Channels 1 and 2 only: the firmware never uses 3 and 4.
HAL_TIM_ChannelStateTypeDef g_state[2];
uint32_t g_active_compare[2];

int channel_index(uint32_t channel) {
  return channel == TIM_CHANNEL_1 ? 0 : 1;
}

uint32_t enable_bit(uint32_t channel) {
  return TIM_CCER_CC1E_Msk << channel;
}

}  // namespace

void reset_tim() {
  memset(&fake_TIM4, 0, sizeof fake_TIM4);
  fake_TIM4.ARR = 0xFFFFu;
  g_records = TimRecords{};
  // As after MX_TIM4_Init: both channels configured and stopped.
  g_state[0] = g_state[1] = HAL_TIM_CHANNEL_STATE_READY;
  g_active_compare[0] = g_active_compare[1] = 0;
}

bool channel_started(uint32_t channel) {
  return g_state[channel_index(channel)] == HAL_TIM_CHANNEL_STATE_BUSY;
}

uint32_t active_compare(uint32_t channel) {
  return g_active_compare[channel_index(channel)];
}

const TimRecords &tim() {
  return g_records;
}

}  // namespace fake

using fake::record;

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  const HAL_StatusTypeDef status = record("HAL_TIM_Base_Init");
  if (status != HAL_OK) {
    return status;
  }
  fake::g_records.base_init = htim->Init;
  if (htim->State == HAL_TIM_STATE_RESET) {
    HAL_TIM_Base_MspInit(htim);
  }
  htim->State = HAL_TIM_STATE_READY;
  htim->Instance->PSC = htim->Init.Prescaler;
  htim->Instance->ARR = htim->Init.Period;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig) {
  const HAL_StatusTypeDef status = record("HAL_TIM_ConfigClockSource");
  if (status == HAL_OK) {
    fake::g_records.clock = *sClockSourceConfig;
  }
  return status;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
  const HAL_StatusTypeDef status = record("HAL_TIM_PWM_Init");
  if (status == HAL_OK) {
    fake::g_records.pwm_init = htim->Init;
  }
  return status;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *,
                                                        TIM_MasterConfigTypeDef *sMasterConfig) {
  const HAL_StatusTypeDef status = record("HAL_TIMEx_MasterConfigSynchronization");
  if (status == HAL_OK) {
    fake::g_records.master = *sMasterConfig;
  }
  return status;
}

HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig,
                                            uint32_t Channel) {
  const HAL_StatusTypeDef status = record("HAL_TIM_PWM_ConfigChannel", {Channel});
  if (status == HAL_OK) {
    fake::g_records.oc[fake::channel_index(Channel)] = *sConfig;
    __HAL_TIM_SET_COMPARE(htim, Channel, sConfig->Pulse);
  }
  return status;
}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim) {
  const HAL_StatusTypeDef status = record("HAL_TIM_Base_Start");
  if (status == HAL_OK) {
    htim->Instance->CR1 = htim->Instance->CR1 | TIM_CR1_CEN_Msk;
  }
  return status;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim) {
  const HAL_StatusTypeDef status = record("HAL_TIM_Base_Stop");
  if (status == HAL_OK) {
    htim->Instance->CR1 = htim->Instance->CR1 & ~TIM_CR1_CEN_Msk;
  }
  return status;
}

// Refuses a channel that is not stopped, as the driver does.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
  HAL_StatusTypeDef status = record("HAL_TIM_PWM_Start", {Channel});
  HAL_TIM_ChannelStateTypeDef &state = fake::g_state[fake::channel_index(Channel)];
  if (status != HAL_OK || state != HAL_TIM_CHANNEL_STATE_READY) {
    return HAL_ERROR;
  }
  state = HAL_TIM_CHANNEL_STATE_BUSY;
  htim->Instance->CCER = htim->Instance->CCER | fake::enable_bit(Channel);
  htim->Instance->CR1 = htim->Instance->CR1 | TIM_CR1_CEN_Msk;
  return HAL_OK;
}

// The counter halts, frozen where it stands, once no channel output is left enabled.
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef *htim, uint32_t Channel) {
  const HAL_StatusTypeDef status = record("HAL_TIM_PWM_Stop", {Channel});
  if (status != HAL_OK) {
    return status;
  }
  fake::g_state[fake::channel_index(Channel)] = HAL_TIM_CHANNEL_STATE_READY;
  htim->Instance->CCER = htim->Instance->CCER & ~fake::enable_bit(Channel);
  const uint32_t all_enables = TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk | (TIM_CCER_CC1E_Msk << 8u) |
                               (TIM_CCER_CC1E_Msk << 12u);
  if ((htim->Instance->CCER & all_enables) == 0u) {
    htim->Instance->CR1 = htim->Instance->CR1 & ~TIM_CR1_CEN_Msk;
  }
  return HAL_OK;
}

// UG: the counter restarts at 0 and the preloaded compare values come into force.
HAL_StatusTypeDef HAL_TIM_GenerateEvent(TIM_HandleTypeDef *htim, uint32_t EventSource) {
  const HAL_StatusTypeDef status = record("HAL_TIM_GenerateEvent", {EventSource});
  if (status == HAL_OK && (EventSource & TIM_EGR_UG_Msk) != 0u) {
    htim->Instance->CNT = 0;
    fake::g_active_compare[0] = htim->Instance->CCR1;
    fake::g_active_compare[1] = htim->Instance->CCR2;
  }
  return status;
}

HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef *, uint32_t Channel) {
  return fake::g_state[fake::channel_index(Channel)];
}

}  // extern "C"
