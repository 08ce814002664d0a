// CAN1: the receiving node's handle, its setup and the last message read from FIFO 0.
#ifndef CAN_H
#define CAN_H

#include "main.h"

#ifdef __cplusplus
extern "C" {
#endif

extern CAN_HandleTypeDef hcan;
extern CAN_RxHeaderTypeDef RXHeader;
extern uint8_t RXmessage[8];

void MX_CAN_Init(void);

#ifdef __cplusplus
}
#endif

#endif  // CAN_H
