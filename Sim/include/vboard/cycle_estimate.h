// An estimate in Cortex-M3 clock cycles of code the board has run. The board itself counts one
// instruction as one cycle and gives exception entry and return no time; this puts the
// silicon's costs back for benchmarks: per-instruction-class cycles from the core's timing
// table, the pipeline refill of a taken branch lengthened by the flash wait states, and the
// 12-cycle exception entry and exit. An estimate, not a model of the bus: loads and stores to
// peripherals get no bus-bridge stalls and divides a fixed middle figure.
#pragma once

#include <cstdint>
#include <vector>

namespace vboard {

struct CoreTiming {
  uint32_t flash_wait_states = 1;  // FLASH_ACR.LATENCY: one wait state from 24 to 48 MHz
  uint32_t exception_entry = 12;   // stacking and vector fetch
  uint32_t exception_exit = 12;    // unstacking and the return's fetch
  uint32_t divide = 7;             // UDIV/SDIV take 2 to 12 cycles, by operand values
  // Pipeline refill after a taken branch: 1 to 3 cycles at zero wait states (2 here), plus
  // the wait states of fetching the target from flash. Sequential code is fed by the
  // prefetch buffer and stalls on no wait state.
  uint32_t refill() const { return 2u + flash_wait_states; }
};

enum class InsnClass {
  kAlu,            // data processing, moves, compares, shifts, extends, hints, MRS/MSR
  kMultiply,       // MUL: 1 cycle
  kMultiplyAcc,    // MLA/MLS: 2
  kMultiplyLong,   // UMULL/SMULL/UMLAL/SMLAL: 3 to 7, 4 here
  kDivide,         // UDIV/SDIV
  kLoad,           // single LDR/LDRB/LDRH/LDRSx from a register address: 2
  kLoadLiteral,    // LDR from a PC-relative literal in flash: 2 plus the flash wait states
  kStore,          // single STR/STRB/STRH: 2
  kLoadMultiple,   // LDM/POP/LDRD: 1 + N
  kStoreMultiple,  // STM/PUSH/STRD: 1 + N
  kBranch,         // B, BL, BX, BLX, CBZ/CBNZ, TBB/TBH: 1, 1 + refill when taken
  kIt,             // IT: 1, its instructions follow
};

struct Insn {
  InsnClass cls = InsnClass::kAlu;
  uint32_t size = 2;       // bytes: 2 or 4
  uint32_t registers = 0;  // transferred by a multiple load/store
  bool writes_pc = false;  // a load, move or add with PC as destination: always a branch
  uint32_t it_count = 0;   // for IT: the instructions it covers (1 to 4)
};

// Classifies the instruction whose first halfword is code[0..1] (and second code[2..3] when it
// is a 32-bit encoding: the caller provides four bytes).
Insn decode_thumb(const uint8_t *code);

// Cycles of one instruction. `taken`: it changed the flow (the next instruction is not the one
// after it); `pipelined`: a single load or store right after another, whose address phase
// overlaps the previous data phase.
uint32_t instruction_cycles(const Insn &insn, bool taken, bool pipelined, const CoreTiming &t);

// Accumulates cycles over the instructions the CPU's instruction hook reports, in the order they
// run, and keeps the cycle count at the start of each recent instruction, indexed like the
// board's instruction count, so that a window between two instruction counts can be costed.
class CycleEstimator {
 public:
  explicit CycleEstimator(CoreTiming t = {}, uint32_t history = 1u << 14);

  // One reported instruction: its address, at least four bytes of code from there (up to 20
  // for an IT, to find the instructions it covers: the hook reports only those whose
  // condition passes), how many bytes are available, and the exception nesting depth it runs
  // at (a rise is an entry, a fall a return).
  void step(uint32_t addr, const uint8_t *code, uint32_t avail, int depth);

  // Instructions seen (the members of IT blocks included), and the cycles of all of them, the
  // last one taken to fall through.
  uint64_t instructions() const { return count_; }
  uint64_t cycles() const;
  // The cycle count when instruction `index` (0-based, < instructions()) began; its entry or
  // exit overhead, when it follows one, is included. Indexes older than the history give 0.
  uint64_t cycles_at(uint64_t index) const;
  const CoreTiming &timing() const { return timing_; }

 private:
  void settle(uint32_t next_addr);  // the pending instruction's cost, now its successor is known
  void record(uint64_t start);

  CoreTiming timing_;
  std::vector<uint64_t> starts_;  // ring: cycle count at the start of instruction i
  uint64_t count_ = 0;
  uint64_t total_ = 0;  // cycles of every settled instruction and overhead
  bool pending_ = false;
  Insn last_;  // the pending instruction
  uint32_t last_fall_through_ = 0;
  uint32_t pending_base_ = 0;  // the pending instruction's cycles without a refill
  bool last_was_single_transfer_ = false;
  int depth_ = 0;
  // The open IT block: where its instructions lie, and how far the hook has come through them.
  uint32_t it_addr_[4] = {0, 0, 0, 0};
  uint32_t it_size_[4] = {0, 0, 0, 0};
  uint32_t it_count_ = 0;
  uint32_t it_pos_ = 0;
  uint32_t it_left_ = 0;
};

}  // namespace vboard
