// The board's one Thumb-2 (ARMv7-M) decoder. Every encoding the Cortex-M3 runs is one row of a
// table (its mask and value, its name in the architecture manual, its class for the cycle
// estimate, the operand layout it shares with its neighbours), and one decode gives what each
// user needs of an instruction: its length, its class, the registers and flags it reads and
// writes, and how a load or store forms its address.
#pragma once

#include <cstdint>

#include "thumb.h"
#include "vboard/cycle_estimate.h"

namespace vboard::thumb {

// How a load or store forms its address from the registers: base (15: the instruction's
// address + 4, word-aligned unless pc_aligned is false, as for a table branch), plus an index
// register shifted left, plus an offset. A post-indexed access uses the base alone (the offset goes
// to the writeback). A multiple transfer of `count` words starts at the base, or ends just below it
// (decrement before).
struct MemOperand {
  static constexpr uint8_t kNone = 0xFF;
  bool present = false;
  bool write = false;
  uint8_t base = kNone;
  uint8_t index = kNone;
  uint8_t shift = 0;
  int32_t offset = 0;
  bool post_indexed = false;
  bool writeback = false;
  bool decrement_before = false;
  bool pc_aligned = true;
  uint8_t size = 0;   // bytes per item
  uint8_t count = 0;  // items: 1, 2 for a dual transfer, the list's length for a multiple
};

struct Decoded {
  const char *name = nullptr;  // the encoding's row; nullptr when no row matches
  uint8_t length = 2;          // bytes
  // False for an encoding whose register and flag use is not followed (it may do anything):
  // flow is then empty.
  bool known = false;
  Flow flow;
  InsnClass cls = InsnClass::kAlu;
  uint8_t transfers = 0;       // words a multiple load/store moves; 1 for a table branch's load
  bool writes_pc = false;      // a load, move or add into PC: always a branch
  bool direct_branch = false;  // B, B<cond>, CBZ, CBNZ: to an address the encoding holds
  int32_t branch_offset = 0;   // B, B<cond>, CBZ, CBNZ, BL: target - (address + 4)
  uint8_t it_count = 0;        // IT: the instructions it covers (1 to 4)
  MemOperand mem;
};

// Decodes the instruction hw1 (hw2 for a 32-bit one); in_it: it sits inside an IT block, where
// 16-bit data processing leaves the flags alone.
Decoded decode(uint16_t hw1, uint16_t hw2, bool in_it = false);

}  // namespace vboard::thumb
