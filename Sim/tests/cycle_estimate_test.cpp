// The cycle estimate: instruction classes and costs of typical encodings, and the estimator's
// bookkeeping of taken branches, pipelined loads, IT blocks and exception entry and return.
#include "vboard/cycle_estimate.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace vboard {
namespace {

struct CostRow {
  std::string name;
  uint16_t hw1, hw2;
  bool taken, pipelined;
  InsnClass cls;
  uint32_t size, cycles;  // at one flash wait state: a refill of 3
};

void PrintTo(const CostRow &row, std::ostream *os) {
  *os << row.name;
}

const CostRow kCosts[] = {
    {"movs_imm", 0x2001, 0, false, false, InsnClass::kAlu, 2, 1},
    {"muls", 0x4348, 0, false, false, InsnClass::kMultiply, 2, 1},
    {"ldr_imm", 0x6848, 0, false, false, InsnClass::kLoad, 2, 2},
    {"ldr_pipelined", 0x6848, 0, false, true, InsnClass::kLoad, 2, 1},
    {"str_imm", 0x6008, 0, false, false, InsnClass::kStore, 2, 2},
    {"ldr_literal_waits_for_flash", 0x4802, 0, false, false, InsnClass::kLoadLiteral, 2, 3},
    {"push_two", 0xB510, 0, false, false, InsnClass::kStoreMultiple, 2, 3},
    {"pop_with_pc", 0xBD10, 0, true, false, InsnClass::kLoadMultiple, 2, 6},
    {"bx_lr", 0x4770, 0, true, false, InsnClass::kBranch, 2, 4},
    {"mov_pc_lr", 0x46F7, 0, true, false, InsnClass::kAlu, 2, 4},
    {"cmp_with_pc_is_no_branch", 0x45F7, 0, false, false, InsnClass::kAlu, 2, 1},
    {"beq_not_taken", 0xD001, 0, false, false, InsnClass::kBranch, 2, 1},
    {"beq_taken", 0xD001, 0, true, false, InsnClass::kBranch, 2, 4},
    {"b_taken", 0xE7FD, 0, true, false, InsnClass::kBranch, 2, 4},
    {"cbz_not_taken", 0xB108, 0, false, false, InsnClass::kBranch, 2, 1},
    {"svc_is_no_branch", 0xDF00, 0, false, false, InsnClass::kAlu, 2, 1},
    {"it_eq", 0xBF08, 0, false, false, InsnClass::kIt, 2, 1},
    {"nop_hint", 0xBF00, 0, false, false, InsnClass::kAlu, 2, 1},
    {"udiv", 0xFBB1, 0xF0F2, false, false, InsnClass::kDivide, 4, 7},
    {"mla", 0xFB01, 0x3002, false, false, InsnClass::kMultiplyAcc, 4, 2},
    {"mul_w", 0xFB01, 0xF002, false, false, InsnClass::kMultiply, 4, 1},
    {"umull", 0xFBA1, 0x0102, false, false, InsnClass::kMultiplyLong, 4, 4},
    {"ldr_w", 0xF8D1, 0x0100, false, false, InsnClass::kLoad, 4, 2},
    {"ldr_w_literal", 0xF8DF, 0x0004, false, false, InsnClass::kLoadLiteral, 4, 3},
    {"ldr_w_to_pc", 0xF85D, 0xFB04, true, false, InsnClass::kLoad, 4, 5},
    {"pld_is_a_hint", 0xF890, 0xF000, false, false, InsnClass::kAlu, 4, 1},
    {"strb_w", 0xF881, 0x0001, false, false, InsnClass::kStore, 4, 2},
    {"bl", 0xF000, 0xF800, true, false, InsnClass::kBranch, 4, 4},
    {"b_w_cond", 0xF000, 0x8000, true, false, InsnClass::kBranch, 4, 4},
    {"dsb_is_no_branch", 0xF3BF, 0x8F4F, false, false, InsnClass::kAlu, 4, 1},
    {"pop_w_four_with_pc", 0xE8BD, 0x8070, true, false, InsnClass::kLoadMultiple, 4, 8},
    {"push_w_three", 0xE92D, 0x4030, false, false, InsnClass::kStoreMultiple, 4, 4},
    {"ldrd", 0xE9D2, 0x0100, false, false, InsnClass::kLoadMultiple, 4, 3},
    {"tbb", 0xE8DF, 0xF000, true, false, InsnClass::kBranch, 4, 5},
    {"and_w_imm", 0xF000, 0x0001, false, false, InsnClass::kAlu, 4, 1},
    {"orr_w_shifted", 0xEA40, 0x0041, false, false, InsnClass::kAlu, 4, 1},
};

class CycleCost : public ::testing::TestWithParam<CostRow> {};

TEST_P(CycleCost, ClassAndCycles) {
  const CostRow &r = GetParam();
  const uint8_t code[4] = {static_cast<uint8_t>(r.hw1), static_cast<uint8_t>(r.hw1 >> 8),
                           static_cast<uint8_t>(r.hw2), static_cast<uint8_t>(r.hw2 >> 8)};
  const Insn insn = decode_thumb(code);
  EXPECT_EQ(insn.cls, r.cls);
  EXPECT_EQ(insn.size, r.size);
  EXPECT_EQ(instruction_cycles(insn, r.taken, r.pipelined, CoreTiming{}), r.cycles);
}

INSTANTIATE_TEST_SUITE_P(Encodings, CycleCost, ::testing::ValuesIn(kCosts),
                         test_support::RowName());

// A little program fed as the instruction hook would: addresses, code and nesting depth.
struct Feed {
  CycleEstimator est;
  void at(uint32_t addr, std::initializer_list<uint16_t> halfwords, int depth = 0) {
    std::vector<uint8_t> b;
    for (uint16_t h : halfwords) {
      b.push_back(static_cast<uint8_t>(h));
      b.push_back(static_cast<uint8_t>(h >> 8));
    }
    while (b.size() < 4u) b.push_back(0u);
    est.step(addr, b.data(), static_cast<uint32_t>(b.size()), depth);
  }
};

TEST(CycleEstimator, BranchesPipelinedLoadsAndAnExceptionInOneRun) {
  Feed f;
  f.at(0x100, {0x2001});     // movs: 1
  f.at(0x102, {0xE07D});     // b to 0x200, taken: 1 + 3
  f.at(0x200, {0x6808});     // ldr: 2
  f.at(0x202, {0x684A});     // ldr after ldr: 1
  f.at(0x300, {0xB510}, 1);  // entry (12), push {r4, lr}: 3
  f.at(0x302, {0xBD10}, 1);  // pop {r4, pc}: 3, the return's refill inside the exit
  f.at(0x204, {0x2001});     // exit (12), movs: 1
  EXPECT_EQ(f.est.instructions(), 7u);
  const uint64_t starts[] = {0, 1, 5, 7, 20, 23, 38};
  for (uint64_t i = 0; i < 7; ++i) EXPECT_EQ(f.est.cycles_at(i), starts[i]) << "instruction " << i;
  EXPECT_EQ(f.est.cycles(), 39u);
}

// ite eq; moveq r0,#1; bxne lr. The hook reports only the IT's instructions that execute; a
// skipped one still counts as an instruction of one cycle.
TEST(CycleEstimator, ItBlockCountsSkippedInstructionsAndItsBranch) {
  const std::initializer_list<uint16_t> block = {0xBF0C, 0x2001, 0x4770};
  Feed eq;  // Z set: the move runs, the return is skipped and the code falls through
  eq.at(0x100, block);
  eq.at(0x102, {0x2001, 0x4770});
  eq.at(0x106, {0x2001});
  EXPECT_EQ(eq.est.instructions(), 4u);
  EXPECT_EQ(eq.est.cycles_at(3), 3u);
  Feed ne;  // Z clear: the move is skipped, the return runs and branches
  ne.at(0x100, block);
  ne.at(0x104, {0x4770});
  ne.at(0x400, {0x2001});
  EXPECT_EQ(ne.est.instructions(), 4u);
  EXPECT_EQ(ne.est.cycles_at(3), 1u + 1u + 4u);
}

TEST(CycleEstimator, WaitStatesLengthenRefillsAndLiterals) {
  CoreTiming zero;
  zero.flash_wait_states = 0;
  const uint8_t b[4] = {0x70, 0x47, 0, 0};    // bx lr
  const uint8_t lit[4] = {0x02, 0x48, 0, 0};  // ldr r0, [pc, #8]
  EXPECT_EQ(instruction_cycles(decode_thumb(b), true, false, zero), 3u);
  EXPECT_EQ(instruction_cycles(decode_thumb(lit), false, false, zero), 2u);
  CoreTiming two;
  two.flash_wait_states = 2;
  EXPECT_EQ(instruction_cycles(decode_thumb(b), true, false, two), 5u);
  EXPECT_EQ(instruction_cycles(decode_thumb(lit), false, false, two), 4u);
}

TEST(CycleEstimator, HistoryOlderThanItsRingReadsZero) {
  CycleEstimator est(CoreTiming{}, 4u);
  const uint8_t movs[4] = {0x01, 0x20, 0, 0};
  for (uint32_t i = 0; i < 10; ++i) est.step(0x100 + 2 * i, movs, 4, 0);
  EXPECT_EQ(est.cycles_at(9), 9u);
  EXPECT_EQ(est.cycles_at(6), 6u);
  EXPECT_EQ(est.cycles_at(5), 0u);
  EXPECT_EQ(est.cycles_at(10), 0u);
}

}  // namespace
}  // namespace vboard
