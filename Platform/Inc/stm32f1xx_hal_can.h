// bxCAN controller: init record, acceptance filters, reception from the FIFOs, interrupts.
#ifndef STM32F1XX_HAL_CAN_H
#define STM32F1XX_HAL_CAN_H

#include "stm32f1xx_hal_def.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_CAN_STATE_RESET = 0x00u,      // not yet initialised: Init calls the low-level callback
  HAL_CAN_STATE_READY = 0x01u,      // initialised, in init mode
  HAL_CAN_STATE_LISTENING = 0x02u,  // started: on the bus
  HAL_CAN_STATE_SLEEP_PENDING = 0x03u,
  HAL_CAN_STATE_SLEEP_ACTIVE = 0x04u,
  HAL_CAN_STATE_ERROR = 0x05u
} HAL_CAN_StateTypeDef;

typedef struct {
  uint32_t Prescaler;      // 1..1024: one time quantum is Prescaler cycles of PCLK1
  uint32_t Mode;           // CAN_MODE_xxx, BTR.LBKM/SILM in place
  uint32_t SyncJumpWidth;  // CAN_SJW_xTQ, BTR.SJW in place
  uint32_t TimeSeg1;       // CAN_BS1_xTQ, BTR.TS1 in place
  uint32_t TimeSeg2;       // CAN_BS2_xTQ, BTR.TS2 in place
  FunctionalState TimeTriggeredMode;
  FunctionalState AutoBusOff;
  FunctionalState AutoWakeUp;
  FunctionalState AutoRetransmission;
  FunctionalState ReceiveFifoLocked;
  FunctionalState TransmitFifoPriority;
} CAN_InitTypeDef;

typedef struct {
  uint32_t FilterIdHigh;  // 0..0xFFFF
  uint32_t FilterIdLow;
  uint32_t FilterMaskIdHigh;
  uint32_t FilterMaskIdLow;
  uint32_t FilterFIFOAssignment;  // CAN_FILTER_FIFO0 / CAN_RX_FIFO0 or FIFO1
  uint32_t FilterBank;            // 0..13
  uint32_t FilterMode;            // CAN_FILTERMODE_xxx
  uint32_t FilterScale;           // CAN_FILTERSCALE_xxx
  uint32_t FilterActivation;      // CAN_FILTER_ENABLE / DISABLE
  uint32_t SlaveStartFilterBank;  // dual-controller parts only
} CAN_FilterTypeDef;

typedef struct {
  uint32_t StdId;  // 0..0x7FF, written for standard frames only
  uint32_t ExtId;  // 0..0x1FFFFFFF, written for extended frames only
  uint32_t IDE;    // CAN_ID_STD or CAN_ID_EXT
  uint32_t RTR;    // CAN_RTR_DATA or CAN_RTR_REMOTE
  uint32_t DLC;    // 0..8
  uint32_t Timestamp;
  uint32_t FilterMatchIndex;
} CAN_RxHeaderTypeDef;

// The fields the driver reads and writes on every call come first, right after the instance:
// a byte at an offset up to 31 and a word up to 124 take the short load and store forms.
// State is a plain field: only calls in thread mode change it, and the receive interrupt only
// reads it (READY and LISTENING both let it read), so set-up calls in a row may keep it in a
// register and the compiler drops the checks it can prove, such as READY right after Init.
typedef struct {
  CAN_TypeDef *Instance;
  HAL_CAN_StateTypeDef State;
  __IO uint32_t ErrorCode;
  CAN_InitTypeDef Init;
} CAN_HandleTypeDef;

#define HAL_CAN_ERROR_NONE 0x00000000u
#define HAL_CAN_ERROR_TIMEOUT 0x00020000u
#define HAL_CAN_ERROR_NOT_INITIALIZED 0x00040000u
#define HAL_CAN_ERROR_NOT_READY 0x00080000u
#define HAL_CAN_ERROR_NOT_STARTED 0x00100000u
#define HAL_CAN_ERROR_PARAM 0x00200000u

#define CAN_MODE_NORMAL 0x0u
#define CAN_MODE_LOOPBACK CAN_BTR_LBKM_Msk
#define CAN_MODE_SILENT CAN_BTR_SILM_Msk
#define CAN_MODE_SILENT_LOOPBACK (CAN_BTR_LBKM_Msk | CAN_BTR_SILM_Msk)

// Segment lengths as BTR codes in place: code = quanta - 1.
#define CAN_SJW_1TQ (0x0u << CAN_BTR_SJW_Pos)
#define CAN_SJW_2TQ (0x1u << CAN_BTR_SJW_Pos)
#define CAN_SJW_3TQ (0x2u << CAN_BTR_SJW_Pos)
#define CAN_SJW_4TQ (0x3u << CAN_BTR_SJW_Pos)
#define CAN_BS1_1TQ (0x0u << CAN_BTR_TS1_Pos)
#define CAN_BS1_2TQ (0x1u << CAN_BTR_TS1_Pos)
#define CAN_BS1_3TQ (0x2u << CAN_BTR_TS1_Pos)
#define CAN_BS1_4TQ (0x3u << CAN_BTR_TS1_Pos)
#define CAN_BS1_5TQ (0x4u << CAN_BTR_TS1_Pos)
#define CAN_BS1_6TQ (0x5u << CAN_BTR_TS1_Pos)
#define CAN_BS1_7TQ (0x6u << CAN_BTR_TS1_Pos)
#define CAN_BS1_8TQ (0x7u << CAN_BTR_TS1_Pos)
#define CAN_BS1_9TQ (0x8u << CAN_BTR_TS1_Pos)
#define CAN_BS1_10TQ (0x9u << CAN_BTR_TS1_Pos)
#define CAN_BS1_11TQ (0xAu << CAN_BTR_TS1_Pos)
#define CAN_BS1_12TQ (0xBu << CAN_BTR_TS1_Pos)
#define CAN_BS1_13TQ (0xCu << CAN_BTR_TS1_Pos)
#define CAN_BS1_14TQ (0xDu << CAN_BTR_TS1_Pos)
#define CAN_BS1_15TQ (0xEu << CAN_BTR_TS1_Pos)
#define CAN_BS1_16TQ (0xFu << CAN_BTR_TS1_Pos)
#define CAN_BS2_1TQ (0x0u << CAN_BTR_TS2_Pos)
#define CAN_BS2_2TQ (0x1u << CAN_BTR_TS2_Pos)
#define CAN_BS2_3TQ (0x2u << CAN_BTR_TS2_Pos)
#define CAN_BS2_4TQ (0x3u << CAN_BTR_TS2_Pos)
#define CAN_BS2_5TQ (0x4u << CAN_BTR_TS2_Pos)
#define CAN_BS2_6TQ (0x5u << CAN_BTR_TS2_Pos)
#define CAN_BS2_7TQ (0x6u << CAN_BTR_TS2_Pos)
#define CAN_BS2_8TQ (0x7u << CAN_BTR_TS2_Pos)

#define CAN_FILTERMODE_IDMASK 0x0u
#define CAN_FILTERMODE_IDLIST 0x1u
#define CAN_FILTERSCALE_16BIT 0x0u
#define CAN_FILTERSCALE_32BIT 0x1u
#define CAN_FILTER_DISABLE 0x0u
#define CAN_FILTER_ENABLE 0x1u
#define CAN_FILTER_FIFO0 0x0u
#define CAN_FILTER_FIFO1 0x1u

#define CAN_RX_FIFO0 0x0u
#define CAN_RX_FIFO1 0x1u

// Identifier kind and frame kind as the RIR bits in place.
#define CAN_ID_STD 0x0u
#define CAN_ID_EXT CAN_RI0R_IDE_Msk
#define CAN_RTR_DATA 0x0u
#define CAN_RTR_REMOTE CAN_RI0R_RTR_Msk

// Interrupt sources as IER bits.
#define CAN_IT_TX_MAILBOX_EMPTY CAN_IER_TMEIE_Msk
#define CAN_IT_RX_FIFO0_MSG_PENDING CAN_IER_FMPIE0_Msk
#define CAN_IT_RX_FIFO0_FULL CAN_IER_FFIE0_Msk
#define CAN_IT_RX_FIFO0_OVERRUN CAN_IER_FOVIE0_Msk

HAL_StatusTypeDef HAL_CAN_Init(CAN_HandleTypeDef *hcan);
void HAL_CAN_MspInit(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef HAL_CAN_ConfigFilter(CAN_HandleTypeDef *hcan, CAN_FilterTypeDef *sFilterConfig);
HAL_StatusTypeDef HAL_CAN_Start(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef HAL_CAN_ActivateNotification(CAN_HandleTypeDef *hcan, uint32_t ActiveITs);
// Copies the oldest message of RxFifo into pHeader and all eight positions of aData, then
// releases it. HAL_ERROR with nothing touched when the handle is not ready or listening, or the
// FIFO is empty.
HAL_StatusTypeDef HAL_CAN_GetRxMessage(CAN_HandleTypeDef *hcan, uint32_t RxFifo,
                                       CAN_RxHeaderTypeDef *pHeader, uint8_t aData[]);
uint32_t HAL_CAN_GetRxFifoFillLevel(CAN_HandleTypeDef *hcan, uint32_t RxFifo);
void HAL_CAN_IRQHandler(CAN_HandleTypeDef *hcan);

// Event callbacks: empty weak defaults that the application may replace by name.
void HAL_CAN_RxFifo0MsgPendingCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_RxFifo0FullCallback(CAN_HandleTypeDef *hcan);
void HAL_CAN_ErrorCallback(CAN_HandleTypeDef *hcan);

#ifdef __cplusplus
}
#endif

#endif  // STM32F1XX_HAL_CAN_H
