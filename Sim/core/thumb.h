// Just enough Thumb-2 decoding for the board: instruction lengths (to count what a translated
// block executes), the self-branch firmware halts on, and which instruction made a data access.
#pragma once

#include <cstdint>

namespace vboard::thumb {

// A halfword whose top five bits are 0b11101, 0b11110 or 0b11111 starts a 32-bit instruction.
constexpr bool is_wide(uint16_t hw) {
  return (hw & 0xF800u) >= 0xE800u;
}

// Number of instructions in `size` bytes of code.
uint32_t count_instructions(const uint8_t *code, uint32_t size);

// True when the code is one unconditional branch to its own address (`b .` or `b.w .`), the
// shape every "spin forever" in C compiles to.
bool is_self_branch(const uint8_t *code, uint32_t size);

// The data memory one instruction touches: [addr, addr + len), read or written.
struct Access {
  uint32_t addr;
  uint32_t len;
  bool write;
};

// Decodes the load or store at `pc` (halfwords hw1, hw2) with the register file `r` (r[13] SP,
// r[14] LR). Returns false for an instruction that touches no data memory.
bool data_access(uint16_t hw1, uint16_t hw2, uint32_t pc, const uint32_t r[16], Access *out);

// The address of the first instruction in the block that accesses `addr` in direction `write`,
// given the registers as they were when the access was made; or `block` when none matches.
uint32_t locate_access(const uint8_t *code, uint32_t block, uint32_t size, const uint32_t r[16],
                       uint32_t addr, bool write);

}  // namespace vboard::thumb
