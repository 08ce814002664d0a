// A command frame spelled out byte by byte, for the board's own tests, which check the frame's
// layout without going through mcframe.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "vboard/soc_types.h"

namespace vboard::testing {

// Standard identifier 0x10, eight data bytes: those given, then zeros.
inline CanFrame command_bytes(std::initializer_list<uint8_t> bytes) {
  CanFrame f;
  f.id = 0x10;
  f.dlc = 8;
  int i = 0;
  for (uint8_t b : bytes) f.data[i++] = b;
  return f;
}

}  // namespace vboard::testing
