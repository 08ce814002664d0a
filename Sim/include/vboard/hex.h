// An address or register value as the board's error messages print it: 0x0000ABCD.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vboard {

inline std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace vboard
