// Exception and interrupt handlers: faults halt with the pulse outputs off, the tick counts
// milliseconds, and CAN1's FIFO 0 interrupt goes to the driver.
#include "stm32f1xx_it.h"

#include "main.h"
#include "can.h"
#include "tim.h"

extern "C" {

// Every trap stops the pulse trains so no axis keeps running while the controller is dead;
// the start and direction lines keep their levels. Only a reset leaves.
void NMI_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

void HardFault_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

void MemManage_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

void BusFault_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

void UsageFault_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

void SVC_Handler(void) {}

void DebugMon_Handler(void) {}

void PendSV_Handler(void) {}

void SysTick_Handler(void) {
  HAL_IncTick();
}

// Interrupt 20, shared by USB's low-priority interrupt and CAN1's FIFO 0; only CAN is used.
void USB_LP_CAN1_RX0_IRQHandler(void) {
  HAL_CAN_IRQHandler(&hcan);
}

}  // extern "C"
