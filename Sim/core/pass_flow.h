// Following the values a loop pass read from a running counter through the pass's own path:
// whether every one of them reaches only decisions that go the same way for any value the
// counter can take, and dies before the next pass reads it. Private to Sim/core.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard::passflow {

// One translated block of the pass, in the order it ran; code: its bytes.
struct Block {
  uint32_t addr, size;
  const uint8_t *code;
};

// A read of a time-varying register during the pass: the load at pc, in the path's block
// number `block`, returned value (width bytes), and the model bounds every value it can return
// over the repeat window by [lo, hi].
struct TimedRead {
  uint32_t block;
  uint32_t pc;
  uint32_t value;
  uint32_t width;
  uint32_t lo, hi;
};

// The core registers R0-R15 at the end of the path's block number `block` (as the next block
// starts): where a compare's other operand is read from when nothing in the rest of its block
// writes it.
struct Probe {
  uint32_t block;
  uint32_t r[16];
};

struct Result {
  bool ok = false;
  uint16_t dead_regs = 0;  // registers holding counter-derived values at the end of the pass
  uint8_t dead_flags = 0;  // likewise the flags (thumb::kFlagN...)
  // How many blocks from the head the next pass runs before every one of them has been
  // written again: from there on nothing the counter fed in the last pass is left.
  uint32_t dead_by = 0;
  // Blocks (by address) whose registers at the end the analysis needed and no probe saw.
  std::vector<uint32_t> want_probes;
  // The probes' registers the analysis used: (block number, register, value). Another pass
  // along the same path, with the same reads, bounds and these values, gets the same result.
  struct Use {
    uint32_t block, reg, value;
  };
  std::vector<Use> used;
  const char *why = "";
};

// Walks the path from its first block (the loop head) to its end (just before the head again).
Result analyse(const std::vector<Block> &path, const std::vector<TimedRead> &reads,
               const std::vector<Probe> &probes);

}  // namespace vboard::passflow
