// Cortex-M3 core peripherals of the STM32F103: NVIC, system control block and SysTick.
#ifndef CORTEX_M3_H
#define CORTEX_M3_H

#include <assert.h>
#include <stddef.h>
#include <stdint.h>

// Angle brackets: a host build may put its own intrinsics earlier on the include path.
#include <cm3_intrinsics.h>

#ifdef __cplusplus
extern "C" {
#endif

// The STM32F1 implements the upper 4 bits of each 8-bit priority; the low nibble reads as zero.
#define __NVIC_PRIO_BITS 4u

#define SCS_BASE 0xE000E000u      // system control space
#define SysTick_BASE 0xE000E010u  // SysTick timer
#define NVIC_BASE 0xE000E100u     // nested vectored interrupt controller
#define SCB_BASE 0xE000ED00u      // system control block

// ---------------------------------------------------------------------------------------------
// NVIC: one bit per interrupt in each bank of eight words, one priority byte per interrupt.
typedef struct {
  volatile uint32_t ISER[8];  // 0x000 set-enable, write 1 to set
  uint32_t reserved0[24];     // 0x020-0x07F
  volatile uint32_t ICER[8];  // 0x080 clear-enable, write 1 to clear
  uint32_t reserved1[24];     // 0x0A0-0x0FF
  volatile uint32_t ISPR[8];  // 0x100 set-pending
  uint32_t reserved2[24];     // 0x120-0x17F
  volatile uint32_t ICPR[8];  // 0x180 clear-pending
  uint32_t reserved3[24];     // 0x1A0-0x1FF
  volatile uint32_t IABR[8];  // 0x200 active bits (r)
  uint32_t reserved4[56];     // 0x220-0x2FF
  volatile uint8_t IPR[240];  // 0x300 priority byte per interrupt, bits [7:4] implemented
  uint32_t reserved5[644];    // 0x3F0-0xDFF
  volatile uint32_t STIR;     // 0xE00 software trigger (w)
} NVIC_Type;
static_assert(offsetof(NVIC_Type, ICER) == 0x080u, "NVIC ICER offset");
static_assert(offsetof(NVIC_Type, ISPR) == 0x100u, "NVIC ISPR offset");
static_assert(offsetof(NVIC_Type, ICPR) == 0x180u, "NVIC ICPR offset");
static_assert(offsetof(NVIC_Type, IABR) == 0x200u, "NVIC IABR offset");
static_assert(offsetof(NVIC_Type, IPR) == 0x300u, "NVIC IPR offset");
static_assert(offsetof(NVIC_Type, STIR) == 0xE00u, "NVIC STIR offset");

// ---------------------------------------------------------------------------------------------
// System control block. SHPR1..3 are addressed as bytes: SHPR[n] is the priority of system
// exception n + 4 (so SHPR[11], at 0xE000ED23, is SysTick's and SHPR[10] is PendSV's).
typedef struct {
  volatile uint32_t CPUID;    // 0x00 (r)
  volatile uint32_t ICSR;     // 0x04 interrupt control and state
  volatile uint32_t VTOR;     // 0x08 vector table offset
  volatile uint32_t AIRCR;    // 0x0C application interrupt and reset control
  volatile uint32_t SCR;      // 0x10 system control
  volatile uint32_t CCR;      // 0x14 configuration and control
  volatile uint8_t SHPR[12];  // 0x18 system handler priorities, bits [7:4] of each byte
  volatile uint32_t SHCSR;    // 0x24 system handler control and state
  volatile uint32_t CFSR;     // 0x28 configurable fault status
  volatile uint32_t HFSR;     // 0x2C hard fault status
  volatile uint32_t DFSR;     // 0x30 debug fault status
  volatile uint32_t MMFAR;    // 0x34 memory management fault address
  volatile uint32_t BFAR;     // 0x38 bus fault address
  volatile uint32_t AFSR;     // 0x3C auxiliary fault status
} SCB_Type;
static_assert(offsetof(SCB_Type, SHPR) == 0x18u, "SCB SHPR offset");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24u, "SCB SHCSR offset");
static_assert(offsetof(SCB_Type, AFSR) == 0x3Cu, "SCB AFSR offset");

// AIRCR: a write takes effect only with 0x05FA in VECTKEY; a read returns 0xFA05 there.
#define SCB_AIRCR_VECTKEY_Pos 16u  // [31:16] w: key
#define SCB_AIRCR_VECTKEY_Msk (0xFFFFu << SCB_AIRCR_VECTKEY_Pos)
#define SCB_AIRCR_VECTKEY_VALUE 0x05FAu      // the write key
#define SCB_AIRCR_VECTKEYSTAT_VALUE 0xFA05u  // what VECTKEY reads as
#define SCB_AIRCR_ENDIANNESS_Pos 15u         // [15] r: 0 = little-endian
#define SCB_AIRCR_ENDIANNESS_Msk (0x1u << SCB_AIRCR_ENDIANNESS_Pos)
#define SCB_AIRCR_PRIGROUP_Pos 8u  // [10:8] rw: priority grouping
#define SCB_AIRCR_PRIGROUP_Msk (0x7u << SCB_AIRCR_PRIGROUP_Pos)
#define SCB_AIRCR_SYSRESETREQ_Pos 2u  // [2] w: request a reset
#define SCB_AIRCR_SYSRESETREQ_Msk (0x1u << SCB_AIRCR_SYSRESETREQ_Pos)

// Byte index into SCB->SHPR of the system exceptions whose priority is configurable.
#define SCB_SHPR_INDEX_PENDSV 10u   // PRI_14, SHPR3 [23:16]
#define SCB_SHPR_INDEX_SYSTICK 11u  // PRI_15, SHPR3 [31:24], byte 0xE000ED23

// ---------------------------------------------------------------------------------------------
// SysTick: a 24-bit down-counter; the period is LOAD + 1 clocks.
typedef struct {
  volatile uint32_t CTRL;   // 0x00 control and status
  volatile uint32_t LOAD;   // 0x04 reload value
  volatile uint32_t VAL;    // 0x08 current value; any write clears it and COUNTFLAG
  volatile uint32_t CALIB;  // 0x0C calibration (r)
} SysTick_Type;
static_assert(sizeof(SysTick_Type) == 0x10u, "SysTick size");

#define SysTick_CTRL_ENABLE_Pos 0u  // [0] rw: counter on
#define SysTick_CTRL_ENABLE_Msk (0x1u << SysTick_CTRL_ENABLE_Pos)
#define SysTick_CTRL_TICKINT_Pos 1u  // [1] rw: exception on reaching 0
#define SysTick_CTRL_TICKINT_Msk (0x1u << SysTick_CTRL_TICKINT_Pos)
#define SysTick_CTRL_CLKSOURCE_Pos 2u  // [2] rw: 1 = HCLK, 0 = HCLK/8
#define SysTick_CTRL_CLKSOURCE_Msk (0x1u << SysTick_CTRL_CLKSOURCE_Pos)
#define SysTick_CTRL_COUNTFLAG_Pos 16u  // [16] r: reached 0; cleared by reading CTRL or writing VAL
#define SysTick_CTRL_COUNTFLAG_Msk (0x1u << SysTick_CTRL_COUNTFLAG_Pos)
#define SysTick_LOAD_RELOAD_Pos 0u  // [23:0] rw
#define SysTick_LOAD_RELOAD_Msk (0xFFFFFFu << SysTick_LOAD_RELOAD_Pos)
#define SysTick_VAL_CURRENT_Pos 0u  // [23:0] rw (write clears)
#define SysTick_VAL_CURRENT_Msk (0xFFFFFFu << SysTick_VAL_CURRENT_Pos)

#ifdef __cplusplus
}
#endif

#endif  // CORTEX_M3_H
