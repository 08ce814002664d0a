// Fake CAN1: handle states, the set-up records, receive FIFO 0 and the interrupt dispatch.
#include <string.h>

#include <deque>

#include "fake_hal.h"
#include "fake_internal.h"

extern "C" {
CAN_TypeDef fake_CAN1;
}

namespace fake {
namespace {

CanRecords g_records;
std::deque<RxFrame> g_fifo0;
constexpr size_t kFifoDepth = 3;

}  // namespace

void reset_can() {
  memset(&fake_CAN1, 0, sizeof fake_CAN1);
  g_records = CanRecords{};
  g_fifo0.clear();
}

// With the FIFO unlocked (ReceiveFifoLocked off) the newest message overwrites the last held.
void push_rx(const RxFrame &frame) {
  if (g_fifo0.size() == kFifoDepth) {
    g_fifo0.back() = frame;
  } else {
    g_fifo0.push_back(frame);
  }
}

size_t rx_pending() {
  return g_fifo0.size();
}

const CanRecords &can() {
  return g_records;
}

}  // namespace fake

using fake::record;

extern "C" {

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan) {
  const HAL_StatusTypeDef status = record("HAL_CAN_Init");
  if (status != HAL_OK) {
    return status;
  }
  fake::g_records.init = hcan->Init;
  if (hcan->State == HAL_CAN_STATE_RESET) {
    HAL_CAN_MspInit(hcan);
  }
  hcan->State = HAL_CAN_STATE_READY;
  return HAL_OK;
}

HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *, CAN_FilterTypeDef *sFilterConfig) {
  const HAL_StatusTypeDef status = record("HAL_CAN_ConfigFilter");
  if (status == HAL_OK) {
    fake::g_records.filter = *sFilterConfig;
  }
  return status;
}

HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan) {
  const HAL_StatusTypeDef status = record("HAL_CAN_Start");
  if (status == HAL_OK) {
    hcan->State = HAL_CAN_STATE_LISTENING;
  }
  return status;
}

HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs) {
  const HAL_StatusTypeDef status = record("HAL_CAN_ActivateNotification", {ActiveITs});
  if (status == HAL_OK) {
    hcan->Instance->IER = hcan->Instance->IER | ActiveITs;
  }
  return status;
}

// Fails without touching the buffers when the handle is not set up or the FIFO is empty.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef *pHeader, uint8_t aData[]) {
  if (record("HAL_CAN_GetRxMessage", {RxFifo}) != HAL_OK) {
    return HAL_ERROR;
  }
  if (hcan->State != HAL_CAN_STATE_READY && hcan->State != HAL_CAN_STATE_LISTENING) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_NOT_INITIALIZED;
    return HAL_ERROR;
  }
  if (RxFifo != CAN_RX_FIFO0 || fake::g_fifo0.empty()) {
    hcan->ErrorCode = hcan->ErrorCode | HAL_CAN_ERROR_PARAM;
    return HAL_ERROR;
  }
  const fake::RxFrame &f = fake::g_fifo0.front();
  pHeader->IDE = f.header.IDE;
  if (f.header.IDE == CAN_ID_STD) {
    pHeader->StdId = f.header.StdId;
  } else {
    pHeader->ExtId = f.header.ExtId;
  }
  pHeader->RTR = f.header.RTR;
  pHeader->DLC = f.header.DLC;
  pHeader->Timestamp = f.header.Timestamp;
  pHeader->FilterMatchIndex = f.header.FilterMatchIndex;
  memcpy(aData, f.data, sizeof f.data);
  fake::g_fifo0.pop_front();
  return HAL_OK;
}

uint32_t HAL_CAN_GetRxFifoFillLevel(CAN_HandleTypeDef *, uint32_t RxFifo) {
  return RxFifo == CAN_RX_FIFO0 ? static_cast<uint32_t>(fake::g_fifo0.size()) : 0u;
}

// One callback per interrupt while FIFO 0 holds a message and its source is enabled.
void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan) {
  record("HAL_CAN_IRQHandler");
  if ((hcan->Instance->IER & CAN_IT_RX_FIFO0_MSG_PENDING) != 0u && !fake::g_fifo0.empty()) {
    HAL_CAN_RxFifo0MsgPendingCallback(hcan);
  }
}

}  // extern "C"
