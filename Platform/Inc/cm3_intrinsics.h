// Cortex-M3 instructions the drivers and the application need as C functions (target build).
// The host build shadows this header with its own version; nothing here may be called on the host.
#ifndef CM3_INTRINSICS_H
#define CM3_INTRINSICS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Masks every configurable-priority exception (sets PRIMASK); the "memory" clobber keeps the
// compiler from moving loads and stores across the switch.
static inline __attribute__((always_inline)) void __disable_irq(void) {
  __asm volatile("cpsid i" ::: "memory");
}

static inline __attribute__((always_inline)) void __enable_irq(void) {
  __asm volatile("cpsie i" ::: "memory");
}

// Data synchronisation barrier: every earlier memory access has completed.
static inline __attribute__((always_inline)) void __DSB(void) {
  __asm volatile("dsb 0xF" ::: "memory");
}

// Instruction synchronisation barrier: the pipeline is refetched after a system-control change.
static inline __attribute__((always_inline)) void __ISB(void) {
  __asm volatile("isb 0xF" ::: "memory");
}

static inline __attribute__((always_inline)) void __NOP(void) {
  __asm volatile("nop");
}

// 1 while interrupts are masked by __disable_irq.
static inline __attribute__((always_inline)) uint32_t __get_PRIMASK(void) {
  uint32_t result;
  __asm volatile("mrs %0, primask" : "=r"(result));
  return result;
}

static inline __attribute__((always_inline)) void __set_PRIMASK(uint32_t primask) {
  __asm volatile("msr primask, %0" ::"r"(primask) : "memory");
}

#ifdef __cplusplus
}
#endif

#endif  // CM3_INTRINSICS_H
