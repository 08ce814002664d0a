@ Loops whose passes change nothing, or one thing each: the kind is params[0]. A 1 ms tick runs
@ throughout; results[0] is the word the loops look at, results[1] the sum of the r1 values
@ the tick found stacked.
#include "common.inc"

func Reset_Handler
  poke SYST_RVR, 7999
  poke SYST_CVR, 0
  poke SYST_CSR, 7
  ldr r0, =params
  ldr r7, [r0]
  cmp r7, #0
  beq still
  cmp r7, #1
  beq twice
  cmp r7, #2
  beq counts
  cmp r7, #3
  beq device
  cmp r7, #4
  beq systick
  cmp r7, #5
  beq in_register
  cmp r7, #7
  beq ramp_below
  cmp r7, #8
  beq ramp_either_way
  cmp r7, #9
  beq ramp_stored
  cmp r7, #10
  beq ramp_live
  cmp r7, #11
  beq ramp_cbz
  cmp r7, #12
  beq ramp_late
  cmp r7, #13
  beq ramp_it_skipped_load
  cmp r7, #14
  beq one_byte
  cmp r7, #15
  beq ramp_on_the_tick
  b tick_wait

@ Stores the value already there and calls a helper that pushes and pops: changes nothing.
still:
  ldr r0, =results
  ldr r1, [r0]
  str r1, [r0]
  bl helper
  b still

@ Calls the helper from two places: its return-address slot changes twice a pass, and is
@ back to what it was at the end of each.
twice:
  bl helper
  nop
  bl helper
  b twice

@ Counts passes in RAM.
counts:
  ldr r0, =results
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  b counts

@ Reads the test device, whose reads the core cannot vouch for.
device:
  ldr r0, =DEV_LEVEL
  ldr r1, [r0]
  movs r1, #0
  b device

@ Reads SysTick's current value, which changes with time.
systick:
  ldr r0, =SYST_CVR
  ldr r1, [r0]
  movs r1, #0
  b systick

@ Counts passes in a register.
in_register:
  adds r4, #1
  b in_register

@ Reads the ramp and leaves the loop if it reached 1000, which it never does: the compare goes
@ the same way for every value the ramp can take, and the value dies before the next read.
ramp_below:
  ldr r0, =DEV_RAMP
  ldr r2, =1000
  ldr r1, [r0]
  cmp r1, r2
  bcs ramp_out
  b ramp_below
ramp_out:
  poke DEV_LOG, 2
  b .

@ Compares the ramp with 100: below half the time, above the rest. Either way the pass ends
@ in the same state, but which way it goes depends on when it runs.
ramp_either_way:
  ldr r0, =DEV_RAMP
  ldr r1, [r0]
  cmp r1, #100
  bcc 1f
  nop
1:
  b ramp_either_way

@ Stores a value derived from the ramp (always 0, so RAM never changes).
ramp_stored:
  ldr r0, =DEV_RAMP
  ldr r1, [r0]
  lsrs r1, r1, #16
  ldr r0, =results
  str r1, [r0, #8]
  b ramp_stored

@ Copies the previous pass's ramp value before reading the next: live at the loop head.
ramp_live:
  movs r3, r1
  ldr r0, =DEV_RAMP
  ldr r1, [r0]
  movs r3, #0
  b ramp_live

@ CBZ on the ramp plus one, never zero: the same way every pass.
ramp_cbz:
  ldr r0, =DEV_RAMP
  ldr r1, [r0]
  adds r1, #1
  cbz r1, 2f
  b ramp_cbz
2:
  b ramp_out

@ Reads the ramp two blocks into the pass and keeps it in r1 to the end: r1 is dead at the
@ head, but a tick that lands in the first three blocks of a pass stacks it as the pass before
@ left it (the tick handler sums the stacked r1 into results[1]).
ramp_late:
  nop
  b 1f
1:
  nop
  b 2f
2:
  ldr r0, =DEV_RAMP
  ldr r1, [r0]
  ldr r2, =1000
  cmp r1, r2
  bcs ramp_out
  nop  @ eleven instructions a pass: the ticks land in its first blocks
  b ramp_late

@ Two loads of the ramp in one block, the first inside an IT block whose condition (on r7, the
@ same every pass) fails: the ramp is read by the second, whose compare with 100 goes either
@ way. Both loads name the address the read went to, so the read alone does not tell which
@ one made it; the flags are rewritten before the head, r1 and r2 are cleared.
ramp_it_skipped_load:
  ldr r0, =DEV_RAMP
  movs r2, #0
  cmp r7, #0
  it eq
  ldreq r2, [r0]
  ldr r1, [r0]
  cmp r1, #100
  bcc 1f
  nop
1:
  movs r1, #0
  cmp r7, #0
  b ramp_it_skipped_load

@ Flips one RAM byte a pass and nothing else: the registers are the same at every head, and
@ the one changed byte is the first (and only) one the store log holds.
one_byte:
  ldr r0, =results
  ldrb r1, [r0, #12]
  eor r1, r1, #1
  strb r1, [r0, #12]
  movs r1, #0
  b one_byte

@ The ramp below 1000 in a pass of four instructions, 8000 / 4 passes to a tick, with the
@ first tick due exactly at a head: r1 still holds the pass's ramp value there, so the pass
@ before that head must run for the tick to stack the value executing would leave.
ramp_on_the_tick:
  ldr r0, =DEV_RAMP
  ldr r2, =1000
  nop  @ (one instruction here puts the tick on a head)
1:
  ldr r1, [r0]
  cmp r1, r2
  bcs ramp_out
  b 1b

@ Polls the tick in RAM as HAL_Delay does until it reaches 5, logs 1 and idles.
tick_wait:
  ldr r0, =uwTick
  ldr r1, [r0]
  cmp r1, #5
  bcc tick_wait
  poke DEV_LOG, 1
  b .
endfunc Reset_Handler

func helper
  push {r4, lr}
  pop {r4, pc}
endfunc helper

func SysTick_Handler
  ldr r0, =uwTick
  ldr r1, [r0]
  adds r1, #1
  str r1, [r0]
  @ what the tick sees of the pass it interrupts
  ldr r0, =results
  ldr r1, [sp, #4]
  ldr r2, [r0, #4]
  adds r2, r1
  str r2, [r0, #4]
  bx lr
endfunc SysTick_Handler

  .section .bss
  .global uwTick
uwTick: .space 4
