// The controller's pin labels, its shared command, switch and scan state, and the motion
// functions that the control loop runs.
#ifndef MAIN_H
#define MAIN_H

#include <stdint.h>

#include "stm32f1xx_hal.h"

// Keeps a set-up step, main or the control loop's pass a function of its own, under its own
// name, when link-time optimisation would fold it into its only caller: a debugger and the
// virtual board break on these by name. GCC's noipa also keeps the symbol free of clone
// suffixes; other compilers get noinline.
#if defined(__GNUC__) && !defined(__clang__)
#define MC_BREAKPOINT_FUNCTION __attribute__((noipa))
#else
#define MC_BREAKPOINT_FUNCTION __attribute__((noinline))
#endif

// The state the control loop and the receive interrupt share, in a section of its own. The
// compiler reaches the variables of one section from a single base register; gathered apart
// from the driver's handles, these lie within the short load and store forms' offsets from
// it.
#define MC_LOOP_STATE __attribute__((section(".bss.loop_state")))

#ifdef __cplusplus
extern "C" {
#endif

// Outputs set up by MX_GPIO_Init. The end switch inputs PB0, PB1, PB8, PB9 carry no label.
#define LED_Pin GPIO_PIN_4
#define LED_GPIO_Port GPIOA
#define M2_FR_Pin GPIO_PIN_13  // X axis direction: high forward, low backward
#define M2_FR_GPIO_Port GPIOB
#define M_ST_Pin GPIO_PIN_14  // start line of both drivers, raised once at the end of setup
#define M_ST_GPIO_Port GPIOB
#define M1_FR_Pin GPIO_PIN_15  // Y axis direction: high right, low left
#define M1_FR_GPIO_Port GPIOB

// Command fields, written only by the CAN receive interrupt (one 32-bit store each).
extern volatile int32_t Clean_Swi;           // scan leg length, units of 50 ms
extern volatile int32_t Scan_Hor1_Ver2;      // 0 manual, 1 horizontal scan, 2 vertical scan
extern volatile int32_t Rise_down_XX;        // X demand: + forward, - backward
extern volatile int32_t Turn_Left_Right_YY;  // Y demand: + left, - right
extern volatile int32_t Hz_Adjust;           // carried by the frame, read by nothing

// End switch levels sampled at the start of every pass: 1 free, 0 engaged.
extern int32_t Forword_Limit;   // PB9
extern int32_t Backword_Limit;  // PB0
extern int32_t Left_Limit;      // PB8
extern int32_t Right_Limit;     // PB1

// Scan state: phase (0 or 1) and milliseconds counted in the current leg, per scan.
extern int Hori_Flag;  // 0 travelling right, 1 travelling left
extern int Time_Sum_TH;
extern int Vert_Flag;  // 0 travelling backward, 1 travelling forward
extern int Time_Sum_TV;
extern int Scan_Time;  // leg length in ms, shared by both scans

// Pulse rate setters of TIM4 channel 1 (X, PB6) and channel 2 (Y, PB7); 0 stops the channel.
void MsetHz_1(uint16_t _PWM_Hz_1);
void MsetHz_2(uint16_t _PWM_Hz_2);

void Manual_Oper_Func(void);
void Horizontal_Scan_func(int32_t Scan_Value);
void Vertical_Scan_func(int32_t Scan_Value);

// One pass of the control loop: sample the switches, guard the axes, run the mode's handler.
void Control_Loop_Pass(void);

void SystemClock_Config(void);
// Halts the controller for good: interrupts off, pulse outputs off, spin.
void Error_Handler(void);

#ifdef __cplusplus
}
#endif

#endif  // MAIN_H
