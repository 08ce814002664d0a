// What the board asks of Thumb-2 code: instruction lengths (to count what a translated block
// executes), the self-branch firmware halts on, which instruction made a data access, and what
// one instruction does with registers and flags. Everything but the length rule comes from the
// one decoder, thumb_decode.h.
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

// Flags of the APSR as the masks below name them.
constexpr uint8_t kFlagN = 8, kFlagZ = 4, kFlagC = 2, kFlagV = 1;

// The flags a condition code (0-14) reads.
uint8_t condition_flags(uint32_t cond);
// Whether condition `cond` passes with the flags `nzcv` (kFlagN | kFlagZ...).
bool condition_passed(uint32_t cond, uint8_t nzcv);

// What one instruction does with the registers and flags, for following a value through a
// loop pass: which registers it reads and writes, which of them form an address or a branch
// target or go to memory, which flags it reads and writes. Writes listed here happen whenever
// the instruction executes; a result that may keep an old value (a flag a shift by zero
// leaves alone) is listed as read too.
struct Flow {
  enum Kind : uint8_t {
    kAlu,            // data processing, including compares and moves
    kLoad,           // loads, POP and LDM without PC
    kStore,          // stores, PUSH and STM
    kBranch,         // B, BX, POP or LDR into PC, TBB/TBH
    kCall,           // BL, BLX (register)
    kCondBranch,     // B<cond>
    kCompareBranch,  // CBZ, CBNZ
    kIt,             // IT
    kNop,            // hints and barriers
  };
  Kind kind = kAlu;
  uint16_t reads = 0, writes = 0;  // bit n: Rn (the PC's own reads are not listed)
  uint16_t address = 0;            // read registers forming a data address or branch target
  uint16_t stored = 0;             // read registers whose values go to memory
  uint8_t flags_read = 0, flags_written = 0;
  uint8_t cond = 14;     // kCondBranch: its condition; kIt: the first condition
  uint8_t it_mask = 0;   // kIt: the mask field
  bool nonzero = false;  // kCompareBranch: CBNZ
  // CMP, CMN, SUBS and ADDS of a register with an unshifted register or an immediate: the flags
  // are those of rn - operand (kSub) or rn + operand (kAdd), operand being rm or imm when rm is
  // kNone.
  enum Arith : uint8_t { kNoArith, kSub, kAdd };
  static constexpr uint8_t kNone = 0xFF;
  Arith arith = kNoArith;
  uint8_t rn = kNone, rm = kNone;
  uint32_t imm = 0;
  // MOV, UXTH, UXTB of a register: rd = src & keep.
  uint8_t move_src = kNone;
  uint32_t keep = 0;
  // A load of one register: its width in bytes, zero-extended (0 for anything else).
  uint8_t load_width = 0;
};

// The decoder's flow view of the instruction hw1 (hw2 for a 32-bit one); in_it: it sits inside
// an IT block, where 16-bit data processing leaves the flags alone. False for an encoding whose
// use of registers and flags is not followed, which a caller must treat as doing anything.
bool decode_flow(uint16_t hw1, uint16_t hw2, bool in_it, Flow *out);

}  // namespace vboard::thumb
