// A classical CAN frame as it appears on the wire: its bit stream with stuff bits, its CRC-15
// and its length in bit times.
#pragma once

#include <cstdint>
#include <vector>

#include "vboard/soc_types.h"

namespace vboard {

// CRC-15 (polynomial 0x4599, initial value 0) over a sequence of bits, 0 = dominant.
uint16_t can_crc15(const std::vector<uint8_t> &bits);

// The frame from SOF to the last CRC bit, before stuffing.
std::vector<uint8_t> can_frame_bits(const CanFrame &f);

// The same bits after stuffing: after five equal bits the opposite bit is inserted, and it
// counts towards the next run.
std::vector<uint8_t> can_stuff(const std::vector<uint8_t> &bits);

struct CanWireLength {
  uint32_t stuffed;  // SOF to the end of the CRC sequence, stuff bits included
  uint32_t total;    // plus CRC delimiter, ACK slot, ACK delimiter, 7 EOF and 3 intermission bits
};

CanWireLength can_wire_length(const CanFrame &f);

}  // namespace vboard
