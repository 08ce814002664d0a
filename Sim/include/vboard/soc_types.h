// The small types the peripheral models share with the SoC that owns them and with the board
// above it: a GPIO port's name, a CAN frame as it travels on the wire, the clock faults a
// test can ask for, and the option bytes as the summary reports them. They live here so that a
// model needs nothing from the SoC's own header.
#pragma once

#include <cstdint>

namespace vboard {

enum class Port : uint8_t { A = 0, B = 1, C = 2, D = 3 };

struct CanFrame {
  uint32_t id = 0;        // 11-bit standard or 29-bit extended identifier
  bool extended = false;  // IDE
  bool remote = false;    // RTR
  uint8_t dlc = 0;        // 0..8 (values 9..15 are legal on the wire and mean 8 bytes)
  uint8_t data[8] = {};
};

// Reasons the oscillator side can be told to misbehave, for fault tests.
struct ClockFaults {
  bool hsi_never_ready = false;
  bool pll_never_ready = false;
  // The HSI RC oscillator off its nominal 8 MHz (0.01: 1 % fast); everything it clocks (the
  // core, SysTick, TIM4, CAN's quanta) follows.
  double hsi_error = 0;
};

// The option bytes as stored in flash (each byte without its complement) and as the last reset
// loaded them.
struct OptionByteState {
  uint8_t rdp = 0xA5, user = 0xFF, data0 = 0xFF, data1 = 0xFF;
  uint32_t wrp = 0xFFFFFFFFu;     // WRP0-WRP3, WRP0 lowest: a 0 bit write-protects four pages
  bool factory = true;            // every byte and complement as ST ships the part
  bool read_protected = false;    // FLASH_OBR.RDPRT since the last reset
  bool complement_error = false;  // FLASH_OBR.OPTERR since the last reset
  bool pending = false;           // the stored bytes load otherwise than the last reset loaded them
};

}  // namespace vboard
