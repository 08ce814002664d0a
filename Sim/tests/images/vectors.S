@ The vector table of the core test images, every handler weak and defaulting to a spin, and
@ the RAM a test sets before the run (params) and reads after it (results).
#include "common.inc"

  .macro weak_handler name
  .weak \name
  .thumb_set \name, Default_Handler
  .endm

  .section .vectors, "a"
  .word _estack
  .word Reset_Handler
  .word NMI_Handler
  .word HardFault_Handler
  .word MemManage_Handler
  .word BusFault_Handler
  .word UsageFault_Handler
  .word 0, 0, 0, 0
  .word SVC_Handler
  .word DebugMon_Handler
  .word 0
  .word PendSV_Handler
  .word SysTick_Handler
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
  .word IRQ\n\()_Handler
  .endr

  weak_handler NMI_Handler
  weak_handler HardFault_Handler
  weak_handler MemManage_Handler
  weak_handler BusFault_Handler
  weak_handler UsageFault_Handler
  weak_handler SVC_Handler
  weak_handler DebugMon_Handler
  weak_handler PendSV_Handler
  weak_handler SysTick_Handler
  .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42
  weak_handler IRQ\n\()_Handler
  .endr

func Default_Handler
  b .
endfunc Default_Handler

  .section .bss
  .global params, results
params:  .space 64
results: .space 128
