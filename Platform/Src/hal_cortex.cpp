// NVIC priorities and enables, and SysTick start-up.
#include "stm32f1xx_hal.h"

#include "hal_calc.h"

extern "C" {

// AIRCR ignores writes without the key, and reads the key field back as 0xFA05, so the field
// is written, never carried over. Nothing else needs carrying either: ENDIANNESS is read-only,
// and SYSRESETREQ, VECTCLRACTIVE and VECTRESET act on a 1 and read as 0, so a read-modify-write
// would store zeros there too. One store of the key and the group is that same value.
void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  SCB->AIRCR = (SCB_AIRCR_VECTKEY_VALUE << SCB_AIRCR_VECTKEY_Pos) |
               ((PriorityGroup << SCB_AIRCR_PRIGROUP_Pos) & SCB_AIRCR_PRIGROUP_Msk);
}

// Peripheral lines have a byte in NVIC IPR; the configurable system exceptions (-12..-1) a
// byte in SCB SHPR, indexed by exception number - 4.
void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  const uint32_t group = (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) >> SCB_AIRCR_PRIGROUP_Pos;
  const uint8_t priority = hal_calc::nvic_priority_byte(group, PreemptPriority, SubPriority);
  const int32_t n = static_cast<int32_t>(IRQn);
  if (n >= 0) {
    NVIC->IPR[n] = priority;
  } else if (n >= static_cast<int32_t>(MemoryManagement_IRQn)) {
    SCB->SHPR[(static_cast<uint32_t>(n) & 0xFu) - 4u] = priority;
  }
}

// ISER and ICER are write-1-to-act: a plain store of the one bit.
void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  const int32_t n = static_cast<int32_t>(IRQn);
  if (n < 0) return;
  NVIC->ISER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
}

// Barriers make sure the line is off before the caller goes on.
void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  const int32_t n = static_cast<int32_t>(IRQn);
  if (n < 0) return;
  NVIC->ICER[static_cast<uint32_t>(n) >> 5] = 1u << (static_cast<uint32_t>(n) & 31u);
  __DSB();
  __ISB();
}

// Runs SysTick from HCLK with a period of TicksNumb clocks and its interrupt on; the caller
// sets the interrupt's priority. 1 when the period does not fit the 24-bit counter.
uint32_t HAL_SYSTICK_Config(uint32_t TicksNumb) {
  if (TicksNumb == 0u || TicksNumb - 1u > SysTick_LOAD_RELOAD_Msk) return 1u;
  SysTick->CTRL = 0u;  // stop while the period changes
  SysTick->LOAD = TicksNumb - 1u;
  SysTick->VAL = 0u;  // any write clears the count and COUNTFLAG
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE_Msk | SysTick_CTRL_TICKINT_Msk | SysTick_CTRL_ENABLE_Msk;
  return 0u;
}

}  // extern "C"
