// Puts the application built against the fake back to its state at power-on: the fake's
// registers and models, every command, switch and scan global, the receive buffers, the
// handles, and the setters' own started flags. The unit tests and the fuzzer start every case
// from here.
#pragma once

#include <string.h>

#include "can.h"
#include "fake_hal.h"
#include "main.h"
#include "tim.h"

inline void firmware_power_on() {
  // The setters keep their started flag in a static of their own; a stop request is the only
  // way to clear it, and it needs a handle that points at the timer.
  fake::reset();
  htim4 = TIM_HandleTypeDef{};
  htim4.Instance = TIM4;
  MsetHz_1(0);
  MsetHz_2(0);

  fake::reset();
  htim4 = TIM_HandleTypeDef{};
  hcan = CAN_HandleTypeDef{};
  RXHeader = CAN_RxHeaderTypeDef{};
  memset(RXmessage, 0, sizeof RXmessage);
  Clean_Swi = Scan_Hor1_Ver2 = Rise_down_XX = Turn_Left_Right_YY = Hz_Adjust = 0;
  Forword_Limit = Backword_Limit = Left_Limit = Right_Limit = 0;
  Hori_Flag = Time_Sum_TH = Vert_Flag = Time_Sum_TV = Scan_Time = 0;
}
