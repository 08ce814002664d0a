@ Ways firmware stops or idles, selected by params[0]: 1 Error_Handler (interrupts off, spin),
@ 2 an enabled IRQ without a handler (Default_Handler), 3 an idle `b .` in thread mode with
@ SysTick running, 4 an idle `b .` with nothing scheduled, 5 a WFI loop with SysTick running.
@ results: [0] SysTick count.
#include "common.inc"

func Reset_Handler
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #1
  beq do_error
  cmp r0, #2
  beq do_default
  cmp r0, #3
  beq do_idle
  cmp r0, #4
  beq idle_loop
  cmp r0, #5
  beq do_wfi
  b .
endfunc Reset_Handler

func do_error
  movs r0, #1
  bl Error_Handler
endfunc do_error

func Error_Handler
  cpsid i
1:
  b 1b
endfunc Error_Handler

func do_default
  poke NVIC_ISER0, (1 << 5)
  poke NVIC_ISPR0, (1 << 5)
  b idle_loop
endfunc do_default

func start_tick
  poke SYST_RVR, 7999
  poke SYST_CVR, 0
  poke SYST_CSR, 7
  bx lr
endfunc start_tick

func do_idle
  bl start_tick
  b idle_loop
endfunc do_idle

func idle_loop
  b .
endfunc idle_loop

func do_wfi
  bl start_tick
1:
  wfi
  b 1b
endfunc do_wfi

func SysTick_Handler
  ldr r0, =results
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  bx lr
endfunc SysTick_Handler
