// What the server tells the debugger about the chip: the register set of the Cortex-M3 in the
// order of the `g` packet, and the memory map with flash and its erase page size.
#pragma once

#include <cstdint>
#include <string>

namespace rsp {

// Registers in `g`/`p` order: r0-r12, sp, lr, pc, xpsr, then msp, psp, primask, basepri,
// faultmask and control.
constexpr uint32_t kRegCount = 23;
constexpr uint32_t kRegXpsr = 16;
constexpr uint32_t kRegMsp = 17;

const std::string &target_xml();
// The STM32F103C8: 64 KiB of flash erased in 1 KiB pages (and its alias at 0), 20 KiB of RAM,
// the peripherals and the core's private bus.
const std::string &memory_map_xml();
constexpr uint32_t kFlashPage = 0x400;

}  // namespace rsp
