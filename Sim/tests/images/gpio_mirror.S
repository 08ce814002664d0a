@ Register probe for the board's GPIO tests, run on the whole chip model: over and over, does
@ the store params[1] <- params[2] once (when params[1] is not 0), then copies the port whose
@ base is params[0] into results: the words at offsets 0x00-0x1C, IDR as a half-word, IDR's
@ upper byte and the unaligned word at IDR + 2.
#include "common.inc"

func Reset_Handler
  ldr r4, =params
  ldr r5, =results
1:
  ldr r1, [r4, #4]
  cbz r1, 2f
  ldr r2, [r4, #8]
  str r2, [r1]
  movs r2, #0
  str r2, [r4, #4]
2:
  ldr r0, [r4]
  .irp off, 0, 4, 8, 12, 16, 20, 24, 28
  ldr r2, [r0, #\off]
  str r2, [r5, #\off]
  .endr
  ldrh r2, [r0, #8]
  str r2, [r5, #32]
  ldrb r2, [r0, #9]
  str r2, [r5, #36]
  ldr.w r2, [r0, #10]
  str r2, [r5, #40]
  b 1b
endfunc Reset_Handler
