@ Faults and errors, selected by params[0]: 1 UDF, 2 an M4-only instruction, 3 BKPT,
@ 4 read of an address nothing answers, 5 write to one, 6 read of an unowned hole in a mapped
@ page, 7 write to flash, 8 UDF with UsageFault enabled, 9 SVC, 10 SVC with PRIMASK set,
@ 11 a register the test device does not implement, 12 a fetch where nothing answers, 13 a
@ fetch from execute-never peripheral space, 14 a branch to an address without the Thumb bit,
@ 15 an exception return with an EXC_RETURN the nesting forbids, 16 read as 4 with BusFault
@ enabled, 17 a read of a page answered without a model, 18 UDF with the stack pointer outside
@ RAM, 19 UDF with FAULTMASK set, 20 fetch as 13 with MemManage enabled.
@ 21 SDIV by zero, 22 an unaligned word load, each trapped with params[2] = 1 (CCR's
@ DIV_0_TRP and UNALIGN_TRP set), else run through with the result in results[5].
@ params[1] = 1: the HardFault handler faults itself once it has recorded.
@ The fault handlers record HFSR, CFSR, the stacked PC, BFAR and MMFAR and spin.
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
  cmp r0, #16
  bne 1f
  poke SCB_SHCSR, (1 << 17)
1:
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #20
  bne 1f
  poke SCB_SHCSR, (1 << 16)
1:
  ldr r2, =params
  ldr r0, [r2, #8]
  cmp r0, #1
  bne 1f
  poke SCB_CCR, 0x218
1:
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #10
  bne 2f
  cpsid i
2:
  ldr r4, =UNMAPPED
  adr r1, table
  ldr r1, [r1, r0, lsl #2]
  bx r1
  .align 2
table:
  .word 0, do_udf, do_sadd16, do_bkpt, do_read, do_write, do_hole, do_flash, do_udf, do_svc, do_svc
  .word do_model_error, do_fetch, do_fetch_xn, do_invstate, do_svc, do_read, do_unmodelled
  .word do_stack, do_faultmask, do_fetch_xn, do_div, do_unaligned
endfunc Reset_Handler

func do_div
  movs r0, #7
  movs r1, #0
  .global div_insn
div_insn:
  sdiv r0, r0, r1
  ldr r3, =results
  str r0, [r3, #20]
  b .
endfunc do_div

func do_unaligned
  ldr r1, =(results + 24 + 1)
  .global unaligned_insn
unaligned_insn:
  ldr r0, [r1]
  ldr r3, =results
  str r0, [r3, #20]
  b .
endfunc do_unaligned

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
  movs r0, #1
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

@ A hole and a page without a model read as 0: the value read is recorded, then the core
@ idles.
func do_hole
  movs r0, #1
  ldr r1, =0xDEAD
  .global hole_insn
hole_insn:
  ldrb r1, [r5, #3]
  strb r0, [r5, #3]
  ldr r3, =results
  str r1, [r3, #20]
  b .
endfunc do_hole

func do_unmodelled
  ldr r5, =UNMODELLED
  ldr r1, =0xDEAD
  str r1, [r5, #8]
  .global unmodelled_insn
unmodelled_insn:
  ldr r1, [r5, #8]
  ldr r3, =results
  str r1, [r3, #20]
  b .
endfunc do_unmodelled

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

func do_fetch
  ldr r0, =(UNMAPPED + 0x10 + 1)
  .global fetch_insn
fetch_insn:
  bx r0
endfunc do_fetch

func do_fetch_xn
  ldr r0, =(XN_UNMAPPED + 1)
  bx r0
endfunc do_fetch_xn

func do_invstate
  ldr r0, =even_target
  bic r0, r0, #1
  bx r0
  .global even_target
even_target:
  nop
  b .
endfunc do_invstate

func do_stack
  ldr r0, =0x30000000
  mov sp, r0
  udf #1
endfunc do_stack

func do_faultmask
  cpsid f
  .global faultmask_insn
faultmask_insn:
  udf #2
endfunc do_faultmask

func do_svc
  svc #1
  poke DEV_LOG, 0xFF
  b .
endfunc do_svc

func SVC_Handler
  ldr r2, =params
  ldr r0, [r2]
  cmp r0, #15
  bne 1f
  @ EXC_RETURN to handler mode from the only active exception: INVPC.
  ldr r0, =0xFFFFFFF1
  .global invpc_insn
invpc_insn:
  bx r0
1:
  poke DEV_LOG, 0x0B
  bx lr
endfunc SVC_Handler

@ Records HFSR, CFSR, the stacked PC, BFAR and MMFAR in results[0..4].
func record_fault
  ldr r3, =results
  ldr r2, =SCB_HFSR
  ldr r2, [r2]
  str r2, [r3, #0]
  ldr r2, =SCB_CFSR
  ldr r2, [r2]
  str r2, [r3, #4]
  ldr r2, [sp, #24]
  str r2, [r3, #8]
  ldr r2, =SCB_BFAR
  ldr r2, [r2]
  str r2, [r3, #12]
  ldr r2, =SCB_MMFAR
  ldr r2, [r2]
  str r2, [r3, #16]
  bx lr
endfunc record_fault

func HardFault_Handler
  bl record_fault
  ldr r2, =params
  ldr r0, [r2, #4]
  cmp r0, #1
  bne 1f
  .global hardfault_udf
hardfault_udf:
  udf #3
1:
  b .
endfunc HardFault_Handler

func UsageFault_Handler
  bl record_fault
  b .
endfunc UsageFault_Handler

func BusFault_Handler
  bl record_fault
  b .
endfunc BusFault_Handler

func MemManage_Handler
  bl record_fault
  b .
endfunc MemManage_Handler
