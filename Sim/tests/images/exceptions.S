@ Exception entry, priority and return scenarios, selected by params[0]:
@ 1 pre-emption under a PRIGROUP, 2 PRIMASK, 3 level interrupt, 4 frame contents,
@ 5 SysTick interrupt, 6 SysTick COUNTFLAG polling.
#include "common.inc"

func Reset_Handler
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #1
  beq mode_preempt
  cmp r0, #2
  beq mode_primask
  cmp r0, #3
  beq mode_level
  cmp r0, #4
  beq mode_frame
  cmp r0, #5
  beq mode_systick
  cmp r0, #6
  beq mode_countflag
  b .
endfunc Reset_Handler

@ params: [1] PRIGROUP, [2..4] priority bytes of IRQ0..2, [5] nonzero: write AIRCR without key.
func mode_preempt
  ldr r3, [r2, #4]
  lsls r3, r3, #8
  ldr r1, [r2, #20]
  cbnz r1, 1f
  ldr r1, =0x05FA0000
  orrs r3, r1
1:
  ldr r0, =SCB_AIRCR
  str r3, [r0]
  ldr r0, =NVIC_IPR0
  ldr r3, [r2, #8]
  strb r3, [r0, #0]
  ldr r3, [r2, #12]
  strb r3, [r0, #1]
  ldr r3, [r2, #16]
  strb r3, [r0, #2]
  poke NVIC_ISER0, 7
  poke NVIC_ISPR0, 1
  b 2f
2:
  poke DEV_LOG, 0xFF
  b .
endfunc mode_preempt

func IRQ0_Handler
  poke DEV_LOG, 0x10
  ldr r2, =params
  ldr r2, [r2]
  cmp r2, #4
  beq frame_irq0
  cmp r2, #1
  bne 1f
  poke NVIC_ISPR0, 6
  b 1f
1:
  poke DEV_LOG, 0x1F
  bx lr
endfunc IRQ0_Handler

func IRQ1_Handler
  ldr r2, =params
  ldr r2, [r2]
  cmp r2, #4
  beq frame_irq1
  poke DEV_LOG, 0x11
  bx lr
endfunc IRQ1_Handler

func IRQ2_Handler
  poke DEV_LOG, 0x12
  bx lr
endfunc IRQ2_Handler

func mode_primask
  poke NVIC_ISER0, 1
  cpsid i
  poke NVIC_ISPR0, 1
  b 1f
1:
  poke DEV_LOG, 1
  b 2f
2:
  cpsie i
  poke DEV_LOG, 2
  b .
endfunc mode_primask

@ params: [1] acknowledgements the device wants before it drops IRQ20.
func mode_level
  poke NVIC_ISER0, (1 << 20)
  poke DEV_IRQ, 20
  ldr r2, =params
  ldr r1, [r2, #4]
  ldr r0, =DEV_LEVEL
  str r1, [r0]
  b 1f
1:
  poke DEV_LOG, 0xFF
  b .
endfunc mode_level

func IRQ20_Handler
  poke DEV_LOG, 0x20
  poke DEV_ACK, 1
  bx lr
endfunc IRQ20_Handler

@ params: [1] nonzero: enter with SP = 4 mod 8, [2] nonzero: IRQ0 pends the higher IRQ1.
@ results: [0] SP in the handler, [1] LR, [2] IPSR, [3..10] the eight words from SP,
@ [16..21] r0-r3, r12, SP back in thread mode, [24] LR in IRQ1, [25] IPSR in IRQ1.
func mode_frame
  poke NVIC_ISER0, 3
  ldr r0, =NVIC_IPR0
  movs r1, #0x80
  strb r1, [r0, #0]
  movs r1, #0x40
  strb r1, [r0, #1]
  ldr r3, [r2, #4]
  cbz r3, 1f
  sub sp, #4
1:
  movw r0, #0x100
  movw r1, #0x101
  movw r2, #0x102
  movw r3, #0x103
  movw r12, #0x10C
  movw lr, #0x10E
  ldr r4, =NVIC_STIR
  movs r5, #0
  str r5, [r4]
  b after_pend
  .global after_pend
after_pend:
  ldr r4, =results
  str r0, [r4, #64]
  str r1, [r4, #68]
  str r2, [r4, #72]
  str r3, [r4, #76]
  str r12, [r4, #80]
  mov r5, sp
  str r5, [r4, #84]
  poke DEV_LOG, 0xFF
  b .
endfunc mode_frame

func frame_irq0
  mov r12, sp
  ldr r3, =results
  str r12, [r3, #0]
  str lr, [r3, #4]
  mrs r2, ipsr
  str r2, [r3, #8]
  .irp i, 0,1,2,3,4,5,6,7
  ldr r2, [r12, #(4 * \i)]
  str r2, [r3, #(12 + 4 * \i)]
  .endr
  ldr r2, =params
  ldr r2, [r2, #8]
  cbz r2, 1f
  ldr r2, =NVIC_STIR
  movs r1, #1
  str r1, [r2]
  b 1f
1:
  bx lr
endfunc frame_irq0

func frame_irq1
  ldr r3, =results
  str lr, [r3, #96]
  mrs r2, ipsr
  str r2, [r3, #100]
  bx lr
endfunc frame_irq1

@ params: [1] LOAD, [2] CTRL. results: [0] ticks.
func mode_systick
  ldr r1, [r2, #4]
  ldr r0, =SYST_RVR
  str r1, [r0]
  poke SYST_CVR, 0
  ldr r2, =params
  ldr r1, [r2, #8]
  ldr r0, =SYST_CSR
  str r1, [r0]
1:
  adds r5, #1
  b 1b
endfunc mode_systick

func SysTick_Handler
  ldr r0, =results
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  ldr r0, =DEV_LOG
  str r1, [r0]
  bx lr
endfunc SysTick_Handler

@ params: [1] LOAD. Logs 1, 2, 3 at the first three COUNTFLAGs seen by polling CTRL.
func mode_countflag
  ldr r1, [r2, #4]
  ldr r0, =SYST_RVR
  str r1, [r0]
  poke SYST_CVR, 0
  poke SYST_CSR, 5
  movs r4, #1
  ldr r0, =SYST_CSR
  ldr r3, =DEV_LOG
1:
  ldr r1, [r0]
  tst r1, #0x10000
  beq 1b
  str r4, [r3]
  adds r4, #1
  cmp r4, #4
  bne 1b
  b .
endfunc mode_countflag
