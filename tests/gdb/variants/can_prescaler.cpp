// A test image with one setting wrong on purpose: CAN1's prescaler doubled (250 kbit/s), for
// proving that the board check names CAN_BTR.BRP. Linked with --wrap=HAL_CAN_Init.
#include "stm32f1xx_hal.h"

extern "C" {
HAL_StatusTypeDef __real_HAL_CAN_Init(CAN_HandleTypeDef *hcan);
HAL_StatusTypeDef __wrap_HAL_CAN_Init(CAN_HandleTypeDef *hcan) {
  hcan->Init.Prescaler = 16u;
  return __real_HAL_CAN_Init(hcan);
}
}
