// The controller's heart: setup order, the control loop, the two pulse-rate setters and the
// manual jog and scan handlers that drive them.
#include "main.h"

#include "can.h"
#include "gpio.h"
#include "tim.h"

extern "C" {

MC_LOOP_STATE volatile int32_t Clean_Swi = 0;
MC_LOOP_STATE volatile int32_t Scan_Hor1_Ver2 = 0;
MC_LOOP_STATE volatile int32_t Rise_down_XX = 0;
MC_LOOP_STATE volatile int32_t Turn_Left_Right_YY = 0;
MC_LOOP_STATE volatile int32_t Hz_Adjust = 0;

MC_LOOP_STATE int32_t Forword_Limit = 0;
MC_LOOP_STATE int32_t Backword_Limit = 0;
MC_LOOP_STATE int32_t Left_Limit = 0;
MC_LOOP_STATE int32_t Right_Limit = 0;

MC_LOOP_STATE int Hori_Flag = 0;
MC_LOOP_STATE int Time_Sum_TH = 0;
MC_LOOP_STATE int Vert_Flag = 0;
MC_LOOP_STATE int Time_Sum_TV = 0;
MC_LOOP_STATE int Scan_Time = 0;

}  // extern "C"

// Starts, retunes or stops one TIM4 channel. The timer counts at 3.2 MHz and has one period
// register for both channels, so a retune of either axis sets the frequency of both.
static void Set_Channel_Rate(uint8_t *Mstate, uint32_t Channel, uint16_t Hz) {
  if (Hz == 0u) {
    *Mstate = 0u;
    HAL_TIM_PWM_Stop(&htim4, Channel);
    return;
  }
  // The driver refuses a second start of a running channel; our flag avoids asking.
  if (*Mstate == 0u) {
    HAL_TIM_PWM_Start(&htim4, Channel);
    *Mstate = 1u;
  }
  uint32_t period = 3200000u / Hz;
  if (period > 60000u) {
    period = 60000u;
  }
  // The period has no preload and applies at once; the compare value is preloaded and waits
  // for the next update.
  __HAL_TIM_SET_AUTORELOAD(&htim4, period);
  __HAL_TIM_SET_COMPARE(&htim4, Channel, period / 2u);
  // A counter already past the new period would run on to 65535 before wrapping, a gap of up
  // to 20 ms in the pulse train. An update event restarts the count at 0 and loads the new
  // compare value together with the period.
  if (__HAL_TIM_GET_COUNTER(&htim4) > period) {
    HAL_TIM_GenerateEvent(&htim4, TIM_EVENTSOURCE_UPDATE);
  }
}

extern "C" {

void MsetHz_1(uint16_t _PWM_Hz_1) {
  static uint8_t Mstate_1 = 0u;
  Set_Channel_Rate(&Mstate_1, TIM_CHANNEL_1, _PWM_Hz_1);
}

void MsetHz_2(uint16_t _PWM_Hz_2) {
  static uint8_t Mstate_2 = 0u;
  Set_Channel_Rate(&Mstate_2, TIM_CHANNEL_2, _PWM_Hz_2);
}

// Jogs the axis with the larger demand at ten pulses per second per demand unit, when its
// demand is beyond the dead band and the switch ahead is free; the other axis keeps its
// output. When no axis qualifies both stop.
void Manual_Oper_Func(void) {
  const int32_t x = Rise_down_XX;
  const int32_t y = Turn_Left_Right_YY;
  const uint16_t Speed_X = (uint16_t)((x < 0 ? -x : x) * 10);
  const uint16_t Speed_Y = (uint16_t)((y < 0 ? -y : y) * 10);
  const uint16_t threshold = 50u;

  // The demands are read again for each test: a frame arriving in between acts at once.
  if (Rise_down_XX > threshold && Speed_Y < Speed_X && Forword_Limit == 1) {
    HAL_GPIO_WritePin(GPIOB, M2_FR_Pin, GPIO_PIN_SET);
    MsetHz_1(Speed_X);
  } else if (Rise_down_XX < -threshold && Speed_Y < Speed_X && Backword_Limit == 1) {
    HAL_GPIO_WritePin(GPIOB, M2_FR_Pin, GPIO_PIN_RESET);
    MsetHz_1(Speed_X);
  } else if (Turn_Left_Right_YY > threshold && Speed_Y > Speed_X && Left_Limit == 1) {
    HAL_GPIO_WritePin(GPIOB, M1_FR_Pin, GPIO_PIN_RESET);
    MsetHz_2(Speed_Y);
  } else if (Turn_Left_Right_YY < -threshold && Speed_Y > Speed_X && Right_Limit == 1) {
    HAL_GPIO_WritePin(GPIOB, M1_FR_Pin, GPIO_PIN_SET);
    MsetHz_2(Speed_Y);
  } else {
    MsetHz_1(0);
    MsetHz_2(0);
  }
}

}  // extern "C"

// What a scan drives: the switch ahead of each phase, the phase and the time counted in the
// leg, the direction line with its level in each phase, and the axis's pulse rate setter.
struct Scan_Axis {
  const int32_t *ahead[2];
  int *phase;
  int *time_sum;
  void (*set_rate)(uint16_t);
  uint16_t dir_pin;
  GPIO_PinState level[2];
};

// One 10 ms step of a scan: the axis runs at 1000 pulses per second in the phase's direction
// while the leg's time lasts and the switch ahead is free; then the phase flips and the leg's
// time restarts. A phase other than 0 or 1 stops both axes. Both scans share this one body.
__attribute__((noinline)) static void Scan_Step(const Scan_Axis &axis, int32_t Scan_Value) {
  Scan_Time = Scan_Value * 50;
  const int phase = *axis.phase;
  if (phase != 0 && phase != 1) {
    MsetHz_1(0);
    MsetHz_2(0);
    return;
  }
  if (*axis.time_sum < Scan_Time && *axis.ahead[phase] == 1) {
    HAL_Delay(9);
    HAL_GPIO_WritePin(GPIOB, axis.dir_pin, axis.level[phase]);
    axis.set_rate(1000);
    *axis.time_sum = *axis.time_sum + 10;
  } else {
    *axis.phase = 1 - phase;
    *axis.time_sum = 0;
  }
}

static const Scan_Axis kHorizontal = {
    {&Right_Limit, &Left_Limit},   &Hori_Flag, &Time_Sum_TH, MsetHz_2, M1_FR_Pin,
    {GPIO_PIN_SET, GPIO_PIN_RESET}};
static const Scan_Axis kVertical = {
    {&Backword_Limit, &Forword_Limit}, &Vert_Flag, &Time_Sum_TV, MsetHz_1, M2_FR_Pin,
    {GPIO_PIN_RESET, GPIO_PIN_SET}};

extern "C" {

// Sweeps the Y axis at 1000 pulses per second: phase 0 right, phase 1 left, each leg
// Scan_Value x 50 ms in 10 ms steps, reversing early at the end switch ahead.
void Horizontal_Scan_func(int32_t Scan_Value) {
  Scan_Step(kHorizontal, Scan_Value);
}

// Sweeps the X axis the same way: phase 0 backward, phase 1 forward.
void Vertical_Scan_func(int32_t Scan_Value) {
  Scan_Step(kVertical, Scan_Value);
}

// Stops any axis whose direction line points at an engaged switch. The handlers check the
// switch only for the axis they drive, so without this an axis left running by manual mode,
// or a scanned axis whose switch engages mid-leg, would keep driving into its end stop.
static void Stop_Axes_At_Engaged_Limits(void) {
  const int32_t x_ahead =
      HAL_GPIO_ReadPin(GPIOB, M2_FR_Pin) == GPIO_PIN_SET ? Forword_Limit : Backword_Limit;
  if (x_ahead == GPIO_PIN_RESET) {
    MsetHz_1(0);
  }
  const int32_t y_ahead =
      HAL_GPIO_ReadPin(GPIOB, M1_FR_Pin) == GPIO_PIN_SET ? Right_Limit : Left_Limit;
  if (y_ahead == GPIO_PIN_RESET) {
    MsetHz_2(0);
  }
}

MC_BREAKPOINT_FUNCTION void Control_Loop_Pass(void) {
  Forword_Limit = HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9);
  Backword_Limit = HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_0);
  Left_Limit = HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_8);
  Right_Limit = HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_1);
  Stop_Axes_At_Engaged_Limits();

  // A scan's state is cleared whenever manual mode or the other scan runs, so it starts a
  // fresh leg when selected again; a stop-all value keeps it, so the scan resumes.
  const int32_t mode = Scan_Hor1_Ver2;
  switch (mode) {
    case 0:
      Vert_Flag = 0;
      Time_Sum_TV = 0;
      Hori_Flag = 0;
      Time_Sum_TH = 0;
      Manual_Oper_Func();
      break;
    case 1:
      Vert_Flag = 0;
      Time_Sum_TV = 0;
      Horizontal_Scan_func(Clean_Swi);
      break;
    case 2:
      Hori_Flag = 0;
      Time_Sum_TH = 0;
      Vertical_Scan_func(Clean_Swi);
      break;
    default:
      MsetHz_1(0);
      MsetHz_2(0);
      break;
  }
}

// 32 MHz from the internal oscillator: HSI / 2 x 8 through the PLL, all buses undivided,
// so TIM4 and CAN1 see 32 MHz; one flash wait state.
MC_BREAKPOINT_FUNCTION void SystemClock_Config(void) {
  RCC_OscInitTypeDef RCC_OscInitStruct = {};
  RCC_ClkInitTypeDef RCC_ClkInitStruct = {};

  RCC_OscInitStruct.OscillatorType = RCC_OSCILLATORTYPE_HSI;
  RCC_OscInitStruct.HSIState = RCC_HSI_ON;
  RCC_OscInitStruct.HSICalibrationValue = RCC_HSICALIBRATION_DEFAULT;
  RCC_OscInitStruct.PLL.PLLState = RCC_PLL_ON;
  RCC_OscInitStruct.PLL.PLLSource = RCC_PLLSOURCE_HSI_DIV2;
  RCC_OscInitStruct.PLL.PLLMUL = RCC_PLL_MUL8;
  if (HAL_RCC_OscConfig(&RCC_OscInitStruct) != HAL_OK) {
    Error_Handler();
  }

  RCC_ClkInitStruct.ClockType =
      RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2;
  RCC_ClkInitStruct.SYSCLKSource = RCC_SYSCLKSOURCE_PLLCLK;
  RCC_ClkInitStruct.AHBCLKDivider = RCC_SYSCLK_DIV1;
  RCC_ClkInitStruct.APB1CLKDivider = RCC_HCLK_DIV1;
  RCC_ClkInitStruct.APB2CLKDivider = RCC_HCLK_DIV1;
  if (HAL_RCC_ClockConfig(&RCC_ClkInitStruct, FLASH_LATENCY_1) != HAL_OK) {
    Error_Handler();
  }
}

// The pulse outputs stop; the start and direction lines keep their levels.
void Error_Handler(void) {
  __disable_irq();
  Pulse_Outputs_Off();
  for (;;) {
  }
}

}  // extern "C"

MC_BREAKPOINT_FUNCTION int main(void) {
  HAL_Init();
  SystemClock_Config();
  MX_GPIO_Init();
  MX_CAN_Init();
  MX_TIM4_Init();
  // The counter runs from here; both channel outputs stay disabled until a setter starts one.
  HAL_TIM_Base_Start(&htim4);
  HAL_GPIO_WritePin(M_ST_GPIO_Port, M_ST_Pin, GPIO_PIN_SET);

  while (1) {
    Control_Loop_Pass();
  }
}
