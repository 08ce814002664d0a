// bxCAN driver: initialisation, acceptance filters, start, reception from FIFO 0/1 and the
// interrupt dispatch. Flags that clear on a write of 1 are cleared with plain stores of just
// that bit, never a read-modify-write that would clear the others with it.
#include <string.h>

#include "stm32f1xx_hal.h"

#include "hal_calc.h"
#include "hal_wait.h"

namespace {

// Every wait for the controller's acknowledgement gives up after this many ticks: leaving
// init mode needs 11 recessive bits on RX, which a dominant or stuck line never gives.
constexpr uint32_t kAckTimeoutTicks = 10u;

// Error bit for a lost message in FIFO 0 (overrun), recorded by the interrupt handler.
constexpr uint32_t kErrorRxOverrun0 = 0x00000200u;

constexpr uint32_t kMcrOptions = CAN_MCR_TTCM_Msk | CAN_MCR_ABOM_Msk | CAN_MCR_AWUM_Msk |
                                 CAN_MCR_NART_Msk | CAN_MCR_RFLM_Msk | CAN_MCR_TXFP_Msk;

// READY or LISTENING, from one read of the state (the two codes are adjacent).
static_assert(HAL_CAN_STATE_LISTENING == HAL_CAN_STATE_READY + 1, "configured states adjacent");
inline bool configured(const CAN_HandleTypeDef *hcan) {
  const uint32_t state = hcan->State;
  return state - HAL_CAN_STATE_READY <= 1u;
}

HAL_StatusTypeDef fail(CAN_HandleTypeDef *hcan, uint32_t error) {
  hcan->ErrorCode |= error;
  return HAL_ERROR;
}

// Waits until (MSR & mask) == want for at most kAckTimeoutTicks beyond the tick in progress;
// a time-out (the wait's only failure, HAL_TIMEOUT) leaves the handle in ERROR.
HAL_StatusTypeDef wait_msr(CAN_HandleTypeDef *hcan, uint32_t mask, uint32_t want) {
  const HAL_StatusTypeDef status =
      hal_wait::until(hcan->Instance->MSR, mask, want, kAckTimeoutTicks);
  if (status != HAL_OK) {
    hcan->ErrorCode |= HAL_CAN_ERROR_TIMEOUT;
    hcan->State = HAL_CAN_STATE_ERROR;
  }
  return status;
}

// A register value with the bits of mask set or cleared.
uint32_t set_bits(uint32_t value, uint32_t mask, bool set) {
  return set ? (value | mask) : (value & ~mask);
}

// MCR option bits from the init record's FunctionalStates. NART is the inverse of
// AutoRetransmission.
uint32_t mcr_options(const CAN_InitTypeDef &init) {
  uint32_t options = 0u;
  if (init.TimeTriggeredMode == ENABLE) options |= CAN_MCR_TTCM_Msk;
  if (init.AutoBusOff == ENABLE) options |= CAN_MCR_ABOM_Msk;
  if (init.AutoWakeUp == ENABLE) options |= CAN_MCR_AWUM_Msk;
  if (init.AutoRetransmission != ENABLE) options |= CAN_MCR_NART_Msk;
  if (init.ReceiveFifoLocked == ENABLE) options |= CAN_MCR_RFLM_Msk;
  if (init.TransmitFifoPriority == ENABLE) options |= CAN_MCR_TXFP_Msk;
  return options;
}

// Interrupt sources this layer serves besides a pending FIFO 0 message. The application
// enables none of them, so the receive interrupt tests them with one AND and keeps their
// service out of its path.
constexpr uint32_t kRareSources = CAN_IER_TMEIE_Msk | CAN_IER_FOVIE0_Msk | CAN_IER_FFIE0_Msk;

bool message_pending(uint32_t ier, uint32_t rf0r) {
  return (ier & CAN_IER_FMPIE0_Msk) != 0u && (rf0r & CAN_RF0R_FMP0_Msk) != 0u;
}

// The whole dispatch once any rarely used source is enabled, in the order a reader of the
// status expects: completed transmit requests and FIFO 0 full/overrun (each only when enabled
// and pending, their rc_w1 flags cleared by a plain store), then a pending message, then the
// error callback for what was recorded.
__attribute__((noinline)) void serve_all_sources(CAN_HandleTypeDef *hcan, uint32_t ier,
                                                 uint32_t rf0r) {
  CAN_TypeDef *can = hcan->Instance;
  uint32_t errors = HAL_CAN_ERROR_NONE;
  if ((ier & CAN_IER_TMEIE_Msk) != 0u) {
    const uint32_t done = can->TSR & (CAN_TSR_RQCP0_Msk | CAN_TSR_RQCP1_Msk | CAN_TSR_RQCP2_Msk);
    if (done != 0u) can->TSR = done;
  }
  if ((ier & CAN_IER_FOVIE0_Msk) != 0u && (rf0r & CAN_RF0R_FOVR0_Msk) != 0u) {
    can->RF0R = CAN_RF0R_FOVR0_Msk;
    errors |= kErrorRxOverrun0;
  }
  if ((ier & CAN_IER_FFIE0_Msk) != 0u && (rf0r & CAN_RF0R_FULL0_Msk) != 0u) {
    can->RF0R = CAN_RF0R_FULL0_Msk;
    HAL_CAN_RxFifo0FullCallback(hcan);
  }
  if (message_pending(ier, rf0r)) HAL_CAN_RxFifo0MsgPendingCallback(hcan);
  if (errors != HAL_CAN_ERROR_NONE) {
    hcan->ErrorCode |= errors;
    HAL_CAN_ErrorCallback(hcan);
  }
}

}  // namespace

extern "C" {

// Out of sleep into init mode (INRQ set and SLEEP cleared in one write, then INAK up and SLAK
// down, each awaited), then the options and bit timing, which are writable only in init mode.
// The controller stays in init mode until HAL_CAN_Start.
HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan) {
  if (hcan == nullptr || hcan->Instance == nullptr) return HAL_ERROR;
  if (hcan->Init.Prescaler == 0u || hcan->Init.Prescaler > 1024u) return HAL_ERROR;
  // The record is taken as it stands at the call: read here, where the caller has just filled
  // it, the options and bit timing fold to constants instead of being rebuilt from memory
  // after the low-level callback and the waits.
  const uint32_t options = mcr_options(hcan->Init);
  const uint32_t btr = hal_calc::can_btr(hcan->Init);
  if (hcan->State == HAL_CAN_STATE_RESET) HAL_CAN_MspInit(hcan);
  CAN_TypeDef *can = hcan->Instance;

  can->MCR = (can->MCR | CAN_MCR_INRQ_Msk) & ~CAN_MCR_SLEEP_Msk;
  HAL_StatusTypeDef status = wait_msr(hcan, CAN_MSR_INAK_Msk, CAN_MSR_INAK_Msk);
  if (status == HAL_OK) status = wait_msr(hcan, CAN_MSR_SLAK_Msk, 0u);
  if (status != HAL_OK) return status;

  can->MCR = (can->MCR & ~kMcrOptions) | options;
  can->BTR = btr;
  hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

__weak void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan) {
  (void)hcan;
}

// Programs one bank while the filters are in init mode (FINIT = 1: mode, scale and FIFO are
// writable only then, the bank's registers are writable whatever its FACT bit, and reception
// pauses), then leaves filter init mode. The bank's active bit takes its new value in one
// write, once the bank is programmed.
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *sFilterConfig) {
  if (!configured(hcan)) return fail(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  const CAN_FilterTypeDef &f = *sFilterConfig;
  if (f.FilterBank >= CAN_FILTER_BANKS) return fail(hcan, HAL_CAN_ERROR_PARAM);
  const uint32_t bank = 1u << f.FilterBank;
  uint32_t fr1 = ((f.FilterIdHigh & 0xFFFFu) << 16) | (f.FilterIdLow & 0xFFFFu);
  uint32_t fr2 = ((f.FilterMaskIdHigh & 0xFFFFu) << 16) | (f.FilterMaskIdLow & 0xFFFFu);
  if (f.FilterScale != CAN_FILTERSCALE_32BIT) {
    // Two 16-bit identifier/mask pairs: the low halves in FR1, the high halves in FR2.
    fr1 = ((f.FilterMaskIdLow & 0xFFFFu) << 16) | (f.FilterIdLow & 0xFFFFu);
    fr2 = ((f.FilterMaskIdHigh & 0xFFFFu) << 16) | (f.FilterIdHigh & 0xFFFFu);
  }

  // The filter registers from FMR on: from CAN1's base they lie beyond the reach of the short
  // load and store forms, from FMR they do not.
  volatile CAN_FilterBlock_TypeDef *regs =
      reinterpret_cast<volatile CAN_FilterBlock_TypeDef *>(&hcan->Instance->FMR);
  __asm__("" : "+r"(regs));
  regs->FMR |= CAN_FMR_FINIT_Msk;
  regs->FS1R = set_bits(regs->FS1R, bank, f.FilterScale == CAN_FILTERSCALE_32BIT);
  regs->sFilterRegister[f.FilterBank].FR1 = fr1;
  regs->sFilterRegister[f.FilterBank].FR2 = fr2;
  regs->FM1R = set_bits(regs->FM1R, bank, f.FilterMode == CAN_FILTERMODE_IDLIST);
  regs->FFA1R = set_bits(regs->FFA1R, bank, f.FilterFIFOAssignment == CAN_FILTER_FIFO1);
  regs->FA1R = set_bits(regs->FA1R, bank, f.FilterActivation == CAN_FILTER_ENABLE);
  regs->FMR &= ~CAN_FMR_FINIT_Msk;
  return HAL_OK;
}

// Leaving init mode completes only once the controller has seen an idle bus (11 recessive
// bits), so the wait is bounded.
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan) {
  if (hcan->State != HAL_CAN_STATE_READY) return fail(hcan, HAL_CAN_ERROR_NOT_READY);
  hcan->State = HAL_CAN_STATE_LISTENING;
  hcan->Instance->MCR &= ~CAN_MCR_INRQ_Msk;
  const HAL_StatusTypeDef status = wait_msr(hcan, CAN_MSR_INAK_Msk, 0u);
  if (status == HAL_OK) hcan->ErrorCode = HAL_CAN_ERROR_NONE;
  return status;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs) {
  if (!configured(hcan)) return fail(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  hcan->Instance->IER |= ActiveITs;
  return HAL_OK;
}

// Reads the FIFO's output mailbox into the header and all eight data positions, then releases
// it with a plain store of RFOMx (a |= would also clear a pending FULLx or FOVRx). Only the
// identifier field matching the frame's kind is written; the other keeps its value. The data
// registers hold the bytes in wire order, little-endian, so each word goes out as one
// (unaligned-capable) store.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef *pHeader, uint8_t aData[]) {
  if (!configured(hcan)) return fail(hcan, HAL_CAN_ERROR_NOT_INITIALIZED);
  if (RxFifo > CAN_RX_FIFO1) return fail(hcan, HAL_CAN_ERROR_PARAM);
  CAN_TypeDef *can = hcan->Instance;
  // A caller that has just compared the instance with CAN1 would otherwise let the compiler
  // rebuild every register address from literals; one base register serves them all.
  __asm__("" : "+r"(can));
  volatile uint32_t &rfr = RxFifo == CAN_RX_FIFO0 ? can->RF0R : can->RF1R;
  if ((rfr & CAN_RF0R_FMP0_Msk) == 0u) return fail(hcan, HAL_CAN_ERROR_PARAM);

  const CAN_FIFOMailBox_TypeDef &box = can->sFIFOMailBox[RxFifo];
  const uint32_t rir = box.RIR;
  const uint32_t ide = rir & CAN_RI0R_IDE_Msk;
  pHeader->IDE = ide;
  if (ide == CAN_ID_STD) {
    pHeader->StdId = (rir & CAN_RI0R_STID_Msk) >> CAN_RI0R_STID_Pos;
  } else {
    pHeader->ExtId = (rir & CAN_RI0R_EXTID_Msk) >> CAN_RI0R_EXTID_Pos;
  }
  pHeader->RTR = rir & CAN_RI0R_RTR_Msk;
  const uint32_t rdtr = box.RDTR;
  pHeader->DLC = (rdtr & CAN_RDT0R_DLC_Msk) >> CAN_RDT0R_DLC_Pos;
  pHeader->FilterMatchIndex = (rdtr & CAN_RDT0R_FMI_Msk) >> CAN_RDT0R_FMI_Pos;
  pHeader->Timestamp = (rdtr & CAN_RDT0R_TIME_Msk) >> CAN_RDT0R_TIME_Pos;

  const uint32_t low = box.RDLR;
  const uint32_t high = box.RDHR;
  memcpy(aData, &low, 4u);
  memcpy(aData + 4, &high, 4u);
  rfr = CAN_RF0R_RFOM0_Msk;
  return HAL_OK;
}

uint32_t HAL_CAN_GetRxFifoFillLevel(CAN_HandleTypeDef *hcan, uint32_t RxFifo) {
  if (!configured(hcan) || RxFifo > CAN_RX_FIFO1) return 0u;
  const uint32_t rfr = RxFifo == CAN_RX_FIFO0 ? hcan->Instance->RF0R : hcan->Instance->RF1R;
  return (rfr & CAN_RF0R_FMP0_Msk) >> CAN_RF0R_FMP0_Pos;
}

// Reads the enables and the FIFO 0 status once, then serves each enabled source that is
// pending. With only the message interrupt enabled (the usual case) that is one callback,
// which reads and releases the message; the interrupt, a level, comes back while more are
// pending. One compare of the served enables tells that case from the others: the message
// interrupt alone, nothing at all, or some rarely used source.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan) {
  CAN_TypeDef *can = hcan->Instance;
  const uint32_t ier = can->IER;
  const uint32_t rf0r = can->RF0R;
  const uint32_t enabled = ier & (kRareSources | CAN_IER_FMPIE0_Msk);
  if (enabled == CAN_IER_FMPIE0_Msk) {
    if ((rf0r & CAN_RF0R_FMP0_Msk) != 0u) HAL_CAN_RxFifo0MsgPendingCallback(hcan);
  } else if (enabled != 0u) {
    serve_all_sources(hcan, ier, rf0r);
  }
}

__weak void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan) {
  (void)hcan;
}
__weak void HAL_CAN_RxFifo0FullCallback(CAN_HandleTypeDef *hcan) {
  (void)hcan;
}
__weak void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan) {
  (void)hcan;
}

}  // extern "C"
