// CAN1 as a receiving node at 500 kbit/s, and the decoder of the command frame that carries
// the controller's only orders.
#include "can.h"

extern "C" {

MC_LOOP_STATE CAN_HandleTypeDef hcan;
MC_LOOP_STATE CAN_RxHeaderTypeDef RXHeader;
MC_LOOP_STATE uint8_t RXmessage[8];

// 32 MHz / 8 gives 250 ns quanta; 1 + 5 + 2 quanta make a 2 us bit (500 kbit/s) sampled at
// 75 %. Filter bank 0 with a zero mask passes every identifier into FIFO 0.
MC_BREAKPOINT_FUNCTION void MX_CAN_Init(void) {
  hcan.Instance = CAN1;
  hcan.Init.Prescaler = 8;
  hcan.Init.Mode = CAN_MODE_NORMAL;
  hcan.Init.SyncJumpWidth = CAN_SJW_1TQ;
  hcan.Init.TimeSeg1 = CAN_BS1_5TQ;
  hcan.Init.TimeSeg2 = CAN_BS2_2TQ;
  hcan.Init.TimeTriggeredMode = DISABLE;
  hcan.Init.AutoBusOff = ENABLE;
  hcan.Init.AutoWakeUp = DISABLE;
  hcan.Init.AutoRetransmission = DISABLE;
  hcan.Init.ReceiveFifoLocked = DISABLE;
  hcan.Init.TransmitFifoPriority = DISABLE;
  if (HAL_CAN_Init(&hcan) != HAL_OK) {
    Error_Handler();
  }

  CAN_FilterTypeDef sFilterConfig = {};
  sFilterConfig.FilterIdHigh = 0;
  sFilterConfig.FilterIdLow = 0;
  sFilterConfig.FilterMaskIdHigh = 0;
  sFilterConfig.FilterMaskIdLow = 0;
  sFilterConfig.FilterFIFOAssignment = CAN_RX_FIFO0;
  sFilterConfig.FilterBank = 0;
  sFilterConfig.FilterMode = CAN_FILTERMODE_IDMASK;
  sFilterConfig.FilterScale = CAN_FILTERSCALE_32BIT;
  sFilterConfig.FilterActivation = CAN_FILTER_ENABLE;
  if (HAL_CAN_ConfigFilter(&hcan, &sFilterConfig) != HAL_OK) {
    Error_Handler();
  }

  // Leaving init mode needs eleven recessive bits on the receive line: a bus held dominant
  // stops the controller here, before the pulse timer and the start line.
  if (HAL_CAN_Start(&hcan) != HAL_OK) {
    Error_Handler();
  }
  if (HAL_CAN_ActivateNotification(&hcan, CAN_IT_RX_FIFO0_MSG_PENDING) != HAL_OK) {
    Error_Handler();
  }
}

// Clock and pins of CAN1 (PA11 receive, PA12 transmit) and its FIFO 0 interrupt, which the
// STM32F103 shares with USB, at the highest priority.
void HAL_CAN_MspInit(CAN_HandleTypeDef *canHandle) {
  if (canHandle->Instance != CAN1) {
    return;
  }
  __HAL_RCC_CAN1_CLK_ENABLE();
  __HAL_RCC_GPIOA_CLK_ENABLE();

  GPIO_InitTypeDef GPIO_InitStruct = {};
  GPIO_InitStruct.Pin = GPIO_PIN_11;
  GPIO_InitStruct.Mode = GPIO_MODE_INPUT;
  GPIO_InitStruct.Pull = GPIO_NOPULL;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  GPIO_InitStruct.Pin = GPIO_PIN_12;
  GPIO_InitStruct.Mode = GPIO_MODE_AF_PP;
  GPIO_InitStruct.Speed = GPIO_SPEED_FREQ_HIGH;
  HAL_GPIO_Init(GPIOA, &GPIO_InitStruct);

  HAL_NVIC_SetPriority(USB_LP_CAN1_RX0_IRQn, 0, 0);
  HAL_NVIC_EnableIRQ(USB_LP_CAN1_RX0_IRQn);
}

}  // extern "C"

// A signed demand from its pair of bytes: the positive one wins when both are set.
static int32_t Demand(uint8_t positive, uint8_t negative) {
  if (positive != 0u) {
    return positive;
  }
  return -(int32_t)negative;
}

extern "C" {

// Reads one message out of FIFO 0 (every message gives one call) and takes it as the new
// command when it is a standard data frame 0x10 long enough to hold bytes 0 to 6. A failed
// read leaves the buffers as they were, and decoding them again changes nothing.
void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan) {
  if (hcan->Instance == CAN1) {
    HAL_CAN_GetRxMessage(hcan, CAN_RX_FIFO0, &RXHeader, RXmessage);
  }
  if (RXHeader.IDE != CAN_ID_STD || RXHeader.StdId != 0x10u || RXHeader.RTR != CAN_RTR_DATA ||
      RXHeader.DLC < 7u) {
    return;
  }
  Clean_Swi = RXmessage[0];
  Scan_Hor1_Ver2 = RXmessage[1];
  Rise_down_XX = Demand(RXmessage[2], RXmessage[3]);
  Turn_Left_Right_YY = Demand(RXmessage[4], RXmessage[5]);
  Hz_Adjust = RXmessage[6];
}

}  // extern "C"
