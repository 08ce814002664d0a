@ A millisecond tick and a HAL_Delay-shaped wait on it: logs 1 before and 2 after each of three
@ HAL_Delay(params[1]) calls, then idles.
#include "common.inc"

func Reset_Handler
  poke SYST_RVR, 7999
  poke SYST_CVR, 0
  poke SYST_CSR, 7
  movs r6, #3
1:
  poke DEV_LOG, 1
  ldr r0, =params
  ldr r0, [r0, #4]
  bl HAL_Delay
  poke DEV_LOG, 2
  subs r6, #1
  bne 1b
  b .
endfunc Reset_Handler

func SysTick_Handler
  ldr r0, =uwTick
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
endfunc SysTick_Handler

func HAL_GetTick
  ldr r0, =uwTick
  ldr r0, [r0]
  bx lr
endfunc HAL_GetTick

@ Waits at least r0 ms: one tick more than asked, as the tick's phase is unknown.
func HAL_Delay
  push {r4, r5, lr}
  mov r4, r0
  bl HAL_GetTick
  mov r5, r0
  adds r4, #1
1:
  bl HAL_GetTick
  subs r0, r0, r5
  cmp r0, r4
  bcc 1b
  pop {r4, r5, pc}
endfunc HAL_Delay

  .section .bss
  .global uwTick
uwTick: .space 4
