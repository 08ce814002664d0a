/* Memory layout of the STM32F103C8: 64 KiB of flash at 0x08000000 holding the vector table,
   code, constants and the load image of .data; 20 KiB of RAM at 0x20000000 holding .data,
   .bss, a reserved free area and, from the top down, the stack. */

ENTRY(Reset_Handler)

/* No heap is used; these only reserve RAM above .bss so that the link fails when the static
   data leaves less than this for the stack. */
_Min_Heap_Size = 0x200;
_Min_Stack_Size = 0x400;

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (xrw) : ORIGIN = 0x20000000, LENGTH = 20K
}

/* Top of RAM: the core loads it as the initial stack pointer (vector slot 0). */
_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
  /* The core fetches SP and the reset vector from the first two words of flash; the table is
     0x10C bytes, up to and with the BootRAM word at 0x108. */
  .isr_vector :
  {
    . = ALIGN(4);
    KEEP(*(.isr_vector))
    . = ALIGN(4);
  } >FLASH

  .text :
  {
    . = ALIGN(4);
    *(.text)
    *(.text*)
    *(.glue_7)
    *(.glue_7t)
    *(.eh_frame)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
    _etext = .;
  } >FLASH

  .rodata :
  {
    . = ALIGN(4);
    *(.rodata)
    *(.rodata*)
    . = ALIGN(4);
  } >FLASH

  /* Unwind tables: nothing throws here, but library objects may still carry them. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } >FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } >FLASH

  /* Constructor and destructor tables. The image's __libc_init_array walks nothing (the
     firmware has no static object that needs a constructor), so these must stay empty; see
     the check below. */
  .preinit_array :
  {
    PROVIDE_HIDDEN(__preinit_array_start = .);
    KEEP(*(.preinit_array*))
    PROVIDE_HIDDEN(__preinit_array_end = .);
  } >FLASH
  .init_array :
  {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array*))
    PROVIDE_HIDDEN(__init_array_end = .);
  } >FLASH
  .fini_array :
  {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array*))
    PROVIDE_HIDDEN(__fini_array_end = .);
  } >FLASH

  ASSERT(__init_array_end == __preinit_array_start,
         "a static object needs a constructor, and __libc_init_array runs none")

  /* Load address of .data in flash; Reset_Handler copies it word by word to RAM, so both
     ends are word-aligned. */
  _sidata = LOADADDR(.data);

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data)
    *(.data*)
    . = ALIGN(4);
    _edata = .;
  } >RAM AT> FLASH

  /* Zero-filled word by word by Reset_Handler. */
  .bss :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = _sbss;
    *(.bss)
    *(.bss*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = _ebss;
  } >RAM

  /* Nothing is placed here: the section only has to fit, so the link fails ("will not fit in
     region RAM") once .data + .bss + 0x600 exceed the 20 KiB. */
  ._user_heap_stack (NOLOAD) :
  {
    . = ALIGN(8);
    PROVIDE(end = .);
    PROVIDE(_end = .);
    . = . + _Min_Heap_Size;
    . = . + _Min_Stack_Size;
    . = ALIGN(8);
  } >RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}
