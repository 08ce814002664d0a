// Reset entry and vector table of the STM32F103C8: prepares RAM (the data copy and the bss
// fill), runs the static initialisers and enters main. Every handler name is a weak alias of
// Default_Handler, so the application's handlers replace them by name.
#include <stddef.h>
#include <stdint.h>

#include "tim.h"

// Symbols of the linker script: the initial stack pointer and the bounds of .data and .bss.
extern "C" uint32_t _estack;
extern "C" uint32_t _sidata;
extern "C" uint32_t _sdata;
extern "C" uint32_t _edata;
extern "C" uint32_t _sbss;
extern "C" uint32_t _ebss;

extern "C" void __libc_init_array(void);
extern int main(void);

extern "C" {

void Reset_Handler(void);
void Default_Handler(void);

// An unexpected exception or interrupt: stop the pulse trains so no motor keeps running
// unattended, then spin until a reset.
void Default_Handler(void) {
  Pulse_Outputs_Off();
  for (;;) {
  }
}

#define WEAK_HANDLER(name) void name(void) __attribute__((weak, alias("Default_Handler")))
WEAK_HANDLER(NMI_Handler);
WEAK_HANDLER(HardFault_Handler);
WEAK_HANDLER(MemManage_Handler);
WEAK_HANDLER(BusFault_Handler);
WEAK_HANDLER(UsageFault_Handler);
WEAK_HANDLER(SVC_Handler);
WEAK_HANDLER(DebugMon_Handler);
WEAK_HANDLER(PendSV_Handler);
WEAK_HANDLER(SysTick_Handler);
WEAK_HANDLER(USB_LP_CAN1_RX0_IRQHandler);
#undef WEAK_HANDLER

// The data copy and the bss fill run before any static object exists. They are word loops
// (the linker script keeps the bounds word-aligned), and the attribute stops the compiler from
// turning them into memcpy/memset calls. The firmware has no static object with a
// constructor (the linker script fails the link should one appear), so __libc_init_array
// finds its tables empty.
__attribute__((noreturn, optimize("no-tree-loop-distribute-patterns"))) void Reset_Handler(void) {
  SystemInit();
  // The data copy, then the bss fill: two walks, so that neither depends on where the linker
  // puts one section relative to the other.
  const uint32_t *src = &_sidata;
  for (uint32_t *dst = &_sdata; dst < &_edata; ++dst) {
    *dst = *src++;
  }
  for (uint32_t *dst = &_sbss; dst < &_ebss; ++dst) {
    *dst = 0u;
  }
  __libc_init_array();
  main();
  for (;;) {
  }
}

}  // extern "C"

using Vector = void (*)(void);

constexpr uint32_t kPeripheralIrqs = 43u;  // IRQ 0..42 on a medium-density part
constexpr uint32_t kCanRx0Irq = 20u;       // USB_LP_CAN1_RX0
// The word start-up files for this family put at 0x108. As Thumb-2 it reads
// ldr.w pc, [pc, #-0x108]: executed in place, it jumps through the reset vector at 0x004.
constexpr uint32_t kBootRam = 0xF108F85Fu;

// The interrupt slots: every line traps in Default_Handler except the CAN receive FIFO 0
// interrupt, which the application serves.
struct IrqVectors {
  Vector slot[kPeripheralIrqs];
};
constexpr IrqVectors Irq_Vectors() {
  IrqVectors v{};
  for (uint32_t irq = 0u; irq < kPeripheralIrqs; ++irq) {
    v.slot[irq] = irq == kCanRx0Irq ? USB_LP_CAN1_RX0_IRQHandler : Default_Handler;
  }
  return v;
}

// 16 system words, 43 interrupt words, 7 zero words (0x0EC-0x104), then the BootRAM word at
// 0x108: 0x10C bytes in all.
struct VectorTable {
  Vector system[16];
  IrqVectors irq;
  uint32_t spare[7];
  uint32_t boot_ram;
};
static_assert(sizeof(VectorTable) == 0x10Cu, "vector table size");
static_assert(offsetof(VectorTable, irq) + 4u * kCanRx0Irq == 0x090u, "CAN RX0 slot");
static_assert(offsetof(VectorTable, spare) == 0x0ECu, "zero words after IRQ 42");
static_assert(offsetof(VectorTable, boot_ram) == 0x108u, "BootRAM slot");

extern "C" {

extern const VectorTable g_pfnVectors;

// Placed first in flash by the linker script (.isr_vector), where the core fetches the
// initial SP (slot 0) and the reset vector (slot 1). Every part is a constant, so the table
// is built by the compiler, not by code at start-up.
__attribute__((section(".isr_vector"), used)) const VectorTable g_pfnVectors = {
    {
        reinterpret_cast<Vector>(&_estack),
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,  // 0x01C-0x028 reserved
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,  // 0x034 reserved
        PendSV_Handler,
        SysTick_Handler,
    },
    Irq_Vectors(),
    {},
    kBootRam,
};

}  // extern "C"
