// General-purpose timer driver: time base, internal clock, master trigger and PWM channels.
#include "stm32f1xx_hal.h"

namespace {

constexpr uint32_t kAllOutputs =
    TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk | TIM_CCER_CC3E_Msk | TIM_CCER_CC4E_Msk;

bool valid_channel(uint32_t channel) {
  return channel <= TIM_CHANNEL_4 && (channel & 3u) == 0u;
}

// The handle's lock keeps two configuration calls from interleaving on one timer.
bool lock(TIM_HandleTypeDef *htim) {
  if (htim->Lock == HAL_LOCKED) return false;
  htim->Lock = HAL_LOCKED;
  return true;
}

void unlock(TIM_HandleTypeDef *htim) {
  htim->Lock = HAL_UNLOCKED;
}

// The time base as register values: CR1's counter direction, clock division and ARR preload
// fields, the period and the prescaler.
struct TimeBase {
  uint32_t cr1;
  uint32_t arr;
  uint32_t psc;
};

constexpr uint32_t kTimeBaseCr1 =
    TIM_CR1_DIR_Msk | TIM_CR1_CMS_Msk | TIM_CR1_CKD_Msk | TIM_CR1_ARPE_Msk;

TimeBase time_base(const TIM_Base_InitTypeDef &init) {
  return {(init.CounterMode | init.ClockDivision | init.AutoReloadPreload) & kTimeBaseCr1,
          init.Period & TIM_ARR_ARR_Msk, init.Prescaler & TIM_PSC_PSC_Msk};
}

// The prescaler is always buffered, so an update event loads it (and the ARR/CCR shadows)
// now; the UIF that event sets is cleared by writing its complement (SR flags are rc_w0).
void set_time_base(TIM_TypeDef *tim, const TimeBase &base) {
  tim->CR1 = (tim->CR1 & ~kTimeBaseCr1) | base.cr1;
  tim->ARR = base.arr;
  tim->PSC = base.psc;
  tim->EGR = TIM_EGR_UG_Msk;
  tim->SR = ~TIM_SR_UIF_Msk;
}

// Shared by Base_Init and PWM_Init: the low-level callback runs only for a handle still in
// its reset state. The record is taken as it stands at the call, before the callback, so that
// with the caller's constants in view the register values fold; inlined into both callers
// for that reason.
__attribute__((always_inline)) inline HAL_StatusTypeDef init_timer(
    TIM_HandleTypeDef *htim, void (*msp_init)(TIM_HandleTypeDef *)) {
  if (htim == nullptr || htim->Instance == nullptr) return HAL_ERROR;
  const TimeBase base = time_base(htim->Init);
  if (htim->State == HAL_TIM_STATE_RESET) {
    htim->Lock = HAL_UNLOCKED;
    msp_init(htim);
  }
  htim->State = HAL_TIM_STATE_BUSY;
  set_time_base(htim->Instance, base);
  for (HAL_TIM_ChannelStateTypeDef &state : htim->ChannelState) {
    state = HAL_TIM_CHANNEL_STATE_READY;
  }
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

// Clearing CEN freezes the counter where it stands; only done once no output is enabled.
void halt_if_no_output(TIM_TypeDef *tim) {
  if ((tim->CCER & kAllOutputs) == 0u) tim->CR1 &= ~TIM_CR1_CEN_Msk;
}

}  // namespace

extern "C" {

HAL_StatusTypeDef HAL_TIM_Base_Init(TIM_HandleTypeDef *htim) {
  return init_timer(htim, HAL_TIM_Base_MspInit);
}

__weak void HAL_TIM_Base_MspInit(TIM_HandleTypeDef *htim) {
  (void)htim;
}

HAL_StatusTypeDef HAL_TIM_Base_Start(TIM_HandleTypeDef *htim) {
  if (htim->State != HAL_TIM_STATE_READY) return HAL_ERROR;
  htim->State = HAL_TIM_STATE_BUSY;
  htim->Instance->CR1 |= TIM_CR1_CEN_Msk;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_Base_Stop(TIM_HandleTypeDef *htim) {
  halt_if_no_output(htim->Instance);
  htim->State = HAL_TIM_STATE_READY;
  return HAL_OK;
}

// Only the internal clock (slave mode off) is supported: the counter then runs from the
// timer clock, which is PCLK1 x1 or x2 depending on the APB1 divider.
HAL_StatusTypeDef HAL_TIM_ConfigClockSource(TIM_HandleTypeDef *htim,
                                            TIM_ClockConfigTypeDef *sClockSourceConfig) {
  if (sClockSourceConfig->ClockSource != TIM_CLOCKSOURCE_INTERNAL) return HAL_ERROR;
  if (!lock(htim)) return HAL_BUSY;
  // SMCR has 16 bits (the upper half reads as 0), so clearing the slave and trigger fields
  // in the low half is one AND that keeps MSM and the reserved bit 3.
  constexpr uint32_t kSlaveFields = TIM_SMCR_SMS_Msk | TIM_SMCR_TS_Msk | TIM_SMCR_ETF_Msk |
                                    TIM_SMCR_ETPS_Msk | TIM_SMCR_ECE_Msk | TIM_SMCR_ETP_Msk;
  htim->Instance->SMCR &= 0xFFFFu & ~kSlaveFields;
  unlock(htim);
  return HAL_OK;
}

HAL_StatusTypeDef HAL_TIM_PWM_Init(TIM_HandleTypeDef *htim) {
  return init_timer(htim, HAL_TIM_PWM_MspInit);
}

__weak void HAL_TIM_PWM_MspInit(TIM_HandleTypeDef *htim) {
  (void)htim;
}

HAL_StatusTypeDef HAL_TIMEx_MasterConfigSynchronization(TIM_HandleTypeDef *htim,
                                                        TIM_MasterConfigTypeDef *sMasterConfig) {
  if (!lock(htim)) return HAL_BUSY;
  TIM_TypeDef *tim = htim->Instance;
  tim->CR2 = (tim->CR2 & ~TIM_CR2_MMS_Msk) | (sMasterConfig->MasterOutputTrigger & TIM_CR2_MMS_Msk);
  tim->SMCR = (tim->SMCR & ~TIM_SMCR_MSM_Msk) | (sMasterConfig->MasterSlaveMode & TIM_SMCR_MSM_Msk);
  unlock(htim);
  return HAL_OK;
}

// Output compare mode, CCR preload on (a new compare value applies at the next update),
// fast mode and polarity, then CCR = Pulse. The channel's output is disabled first, in the
// same CCER write that sets its polarity: CCxS is writable only while CCxE = 0, and the
// channel is started separately.
HAL_StatusTypeDef HAL_TIM_PWM_ConfigChannel(TIM_HandleTypeDef *htim, TIM_OC_InitTypeDef *sConfig,
                                            uint32_t Channel) {
  if (!valid_channel(Channel)) return HAL_ERROR;
  if (!lock(htim)) return HAL_BUSY;
  TIM_TypeDef *tim = htim->Instance;
  // Every register from the timer's own base, not from whichever constant the compiler holds.
  __asm__("" : "+r"(tim));
  const uint32_t index = Channel >> 2;  // 0..3
  tim->CCER = (tim->CCER & ~((TIM_CCER_CC1E_Msk | TIM_CCER_CC1P_Msk) << Channel)) |
              ((sConfig->OCPolarity & TIM_CCER_CC1P_Msk) << Channel);

  // Channels 1/3 use the low byte of CCMR1/CCMR2, channels 2/4 the high byte.
  volatile uint32_t &ccmr = index < 2u ? tim->CCMR1 : tim->CCMR2;
  const uint32_t shift = (index & 1u) * 8u;
  const uint32_t fields =
      TIM_CCMR1_CC1S_Msk | TIM_CCMR1_OC1FE_Msk | TIM_CCMR1_OC1PE_Msk | TIM_CCMR1_OC1M_Msk;
  const uint32_t mode = (sConfig->OCMode & TIM_CCMR1_OC1M_Msk) |
                        (sConfig->OCFastMode & TIM_CCMR1_OC1FE_Msk) | TIM_CCMR1_OC1PE_Msk;
  ccmr = (ccmr & ~(fields << shift)) | (mode << shift);

  (&tim->CCR1)[index] = sConfig->Pulse & TIM_CCR1_CCR1_Msk;
  unlock(htim);
  return HAL_OK;
}

// A channel starts only from READY, so a second start of a running channel changes nothing.
HAL_StatusTypeDef HAL_TIM_PWM_Start(TIM_HandleTypeDef *htim, uint32_t Channel) {
  if (!valid_channel(Channel)) return HAL_ERROR;
  HAL_TIM_ChannelStateTypeDef &state = htim->ChannelState[Channel >> 2];
  if (state != HAL_TIM_CHANNEL_STATE_READY) return HAL_ERROR;
  state = HAL_TIM_CHANNEL_STATE_BUSY;
  htim->Instance->CCER |= TIM_CCER_CC1E_Msk << Channel;
  htim->Instance->CR1 |= TIM_CR1_CEN_Msk;
  return HAL_OK;
}

// The counter is shared by all channels: it halts only when the last output goes off, and a
// later start resumes it from the count it was frozen at.
HAL_StatusTypeDef HAL_TIM_PWM_Stop(TIM_HandleTypeDef *htim, uint32_t Channel) {
  if (!valid_channel(Channel)) return HAL_ERROR;
  htim->Instance->CCER &= ~(TIM_CCER_CC1E_Msk << Channel);
  halt_if_no_output(htim->Instance);
  htim->ChannelState[Channel >> 2] = HAL_TIM_CHANNEL_STATE_READY;
  return HAL_OK;
}

// EGR is write-only and self-clearing: a plain store of the requested events.
HAL_StatusTypeDef HAL_TIM_GenerateEvent(TIM_HandleTypeDef *htim, uint32_t EventSource) {
  if (!lock(htim)) return HAL_BUSY;
  htim->Instance->EGR = EventSource;
  unlock(htim);
  return HAL_OK;
}

HAL_TIM_ChannelStateTypeDef HAL_TIM_GetChannelState(TIM_HandleTypeDef *htim, uint32_t Channel) {
  if (!valid_channel(Channel)) return HAL_TIM_CHANNEL_STATE_RESET;
  return htim->ChannelState[Channel >> 2];
}

}  // extern "C"
