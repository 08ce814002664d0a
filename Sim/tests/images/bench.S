@ Throughput loops, selected by params[0]: 1 registers only, 2 RAM loads and stores with a call,
@ 3 as 2 plus a peripheral write per pass.
#include "common.inc"

func Reset_Handler
  ldr r2, =params
  ldr r0, [r2]
  ldr r4, =results
  ldr r5, =DEV_ACK
  cmp r0, #2
  beq ram_loop
  cmp r0, #3
  beq periph_loop
1:
  adds r0, #1
  eors r1, r0
  subs r2, #3
  b 1b
endfunc Reset_Handler

func ram_loop
1:
  ldr r0, [r4]
  adds r0, #1
  str r0, [r4]
  bl leaf
  b 1b
endfunc ram_loop

func periph_loop
1:
  ldr r0, [r4]
  adds r0, #1
  str r0, [r4]
  bl leaf
  str r0, [r5]
  b 1b
endfunc periph_loop

func leaf
  push {r4, lr}
  ldr r1, [r4, #4]
  adds r1, r0
  str r1, [r4, #4]
  pop {r4, pc}
endfunc leaf
