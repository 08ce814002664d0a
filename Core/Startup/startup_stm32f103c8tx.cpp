// Reset entry and vector table of the STM32F103C8: prepares RAM (the data copy and the bss
// fill) and enters main. Every handler name is a weak alias of Default_Handler, so the
// application's handlers replace them by name.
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
// turning them into memcpy/memset calls. No constructor tables are walked: the firmware has
// no static object with a constructor, and the linker script fails the link should one ever
// appear, rather than leave it unconstructed.
__attribute__((noreturn, optimize("no-tree-loop-distribute-patterns"))) void Reset_Handler(void) {
  SystemInit();
  // One walk over .data and the .bss after it: words below _edata come from the load image,
  // the rest are cleared. Whatever lies between the two sections (padding when .bss is
  // aligned more coarsely) is free RAM, and clearing it is harmless.
  const uint32_t *src = &_sidata;
  for (uint32_t *dst = &_sdata; dst < &_ebss; ++dst) {
    *dst = dst < &_edata ? *src++ : 0u;
  }
  main();
  for (;;) {
  }
}

}  // extern "C"

using Vector = void (*)(void);

constexpr uint32_t kPeripheralIrqs = 43u;  // IRQ 0..42 on a medium-density part
constexpr uint32_t kCanRx0Irq = 20u;       // USB_LP_CAN1_RX0

// 16 system words and 43 interrupt words, 0xEC bytes: every vector the core can fetch on a
// medium-density part, so no interrupt line, however stray, reads its handler from the code
// behind the table. The table ends there; the BootRAM word that start-up files for booting
// from SRAM put at 0x108 has no use in an image that runs from flash.
struct VectorTable {
  Vector system[16];
  Vector irq[kPeripheralIrqs];
};
static_assert(sizeof(VectorTable) == 0xECu, "vector table size");
static_assert(offsetof(VectorTable, irq) + 4u * kCanRx0Irq == 0x090u, "CAN RX0 slot");

extern "C" {

extern const VectorTable g_pfnVectors;

// Placed first in flash by the linker script (.isr_vector), where the core fetches the
// initial SP (slot 0) and the reset vector (slot 1).
__attribute__((section(".isr_vector"), used)) const VectorTable g_pfnVectors = {
    {
        reinterpret_cast<Vector>(&_estack),
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        SVC_Handler,
        DebugMon_Handler,
        nullptr,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 0-3
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 4-7
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 8-11
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 12-15
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,             // 16-19
        USB_LP_CAN1_RX0_IRQHandler,  // 20
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 21-23
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 24-27
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 28-31
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 32-35
        Default_Handler,
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 36-39
        Default_Handler,
        Default_Handler,
        Default_Handler,  // 40-42
    },
};

}  // extern "C"
