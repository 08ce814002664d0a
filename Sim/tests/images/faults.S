@ Faults and errors, selected by params[0]: 1 UDF, 2 an M4-only instruction, 3 BKPT,
@ 4 read of an unmapped address, 5 write to one, 6 read of an unowned hole in a mapped page,
@ 7 write to flash, 8 UDF with UsageFault enabled, 9 SVC, 10 SVC with PRIMASK set,
@ 11 a register the test device does not implement.
@ The fault handlers record HFSR, CFSR and the stacked PC and spin.
#include "common.inc"

func Reset_Handler
  ldr r2, =params
  ldr r0, [r2]
  ldr r4, =UNMAPPED
  ldr r5, =DEV_HOLE
  ldr r6, =0x08000100
  cmp r0, #8
  bne 1f
  poke SCB_SHCSR, (1 << 18)
1:
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #10
  bne 2f
  cpsid i
2:
  adr r1, table
  ldr r1, [r1, r0, lsl #2]
  bx r1
  .align 2
table:
  .word 0, do_udf, do_sadd16, do_bkpt, do_read, do_write, do_hole, do_flash, do_udf, do_svc, do_svc
  .word do_model_error
endfunc Reset_Handler

  .global fault_insn
func do_udf
  nop
  b 1f
1:
  movs r0, #1
  adds r0, #2
fault_insn:
  udf #0
  b .
endfunc do_udf

func do_sadd16
  movs r0, #1
  .global sadd16_insn
sadd16_insn:
  .inst.w 0xfa90f000
  b .
endfunc do_sadd16

func do_bkpt
  .global bkpt_insn
bkpt_insn:
  bkpt #0
  b .
endfunc do_bkpt

func do_read
  movs r0, #1
  ldr r3, =DEV_LOG
  str r0, [r3]
  adds r0, #1
  .global read_insn
read_insn:
  ldr r1, [r4, #4]
  b .
endfunc do_read

func do_write
  ldr r1, [r6]
  movs r0, #1
  .global write_insn
write_insn:
  str r0, [r4, #8]
  b .
endfunc do_write

func do_hole
  movs r0, #1
  .global hole_insn
hole_insn:
  ldrb r1, [r5, #3]
  b .
endfunc do_hole

func do_flash
  movs r0, #1
  .global flash_insn
flash_insn:
  str r0, [r6]
  b .
endfunc do_flash

func do_model_error
  ldr r3, =DEV_LOG
  movs r0, #1
  .global model_error_insn
model_error_insn:
  str r0, [r3, #0x10]
  b .
endfunc do_model_error

func do_svc
  svc #1
  poke DEV_LOG, 0xFF
  b .
endfunc do_svc

func SVC_Handler
  poke DEV_LOG, 0x0B
  bx lr
endfunc SVC_Handler

func HardFault_Handler
  ldr r3, =results
  ldr r2, =SCB_HFSR
  ldr r2, [r2]
  str r2, [r3, #0]
  ldr r2, =SCB_CFSR
  ldr r2, [r2]
  str r2, [r3, #4]
  ldr r2, [sp, #24]
  str r2, [r3, #8]
  b .
endfunc HardFault_Handler

func UsageFault_Handler
  ldr r3, =results
  ldr r2, =SCB_CFSR
  ldr r2, [r2]
  str r2, [r3, #4]
  ldr r2, [sp, #24]
  str r2, [r3, #8]
  b .
endfunc UsageFault_Handler
