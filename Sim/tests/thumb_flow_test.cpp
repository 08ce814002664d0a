// Register and flag use of single instructions, and the walk that follows a running counter's
// value through a pass: the decisions it may reach, and what stops a pass from repeating.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "pass_flow.h"
#include "row_name.h"
#include "thumb.h"

namespace vboard::thumb {
namespace {

constexpr uint8_t kNZ = kFlagN | kFlagZ, kNZC = kNZ | kFlagC, kNZCV = kNZC | kFlagV;

struct FlowCase {
  const char *name;
  uint16_t hw1, hw2;
  bool in_it;
  bool known;
  Flow::Kind kind;
  uint16_t reads, writes, address, stored;
  uint8_t flags_read, flags_written;
};

void PrintTo(const FlowCase &row, std::ostream *os) {
  *os << row.name;
}

const FlowCase kFlows[] = {
    // ldr r1, [r3, #36]
    {"ldr_immediate", 0x6A59, 0, false, true, Flow::kLoad, 0x0008, 0x0002, 0x0008, 0, 0, 0},
    // cmp r2, r1
    {"cmp_register", 0x428A, 0, false, true, Flow::kAlu, 0x0006, 0, 0, 0, 0, kNZCV},
    // movs r0, #1 sets N and Z outside an IT block and nothing inside one
    {"movs_outside_it", 0x2001, 0, false, true, Flow::kAlu, 0, 0x0001, 0, 0, 0, kNZ},
    {"mov_inside_it", 0x2001, 0, true, true, Flow::kAlu, 0, 0x0001, 0, 0, 0, 0},
    // tst.w r2, #0x2000: a rotated constant sets C
    {"tst_rotated_immediate", 0xF412, 0x5F00, false, true, Flow::kAlu, 0x0004, 0, 0, 0, 0, kNZC},
    // ands.w r0, r0, #1: a plain constant leaves C alone
    {"ands_plain_immediate", 0xF010, 0x0001, false, true, Flow::kAlu, 0x0001, 0x0001, 0, 0, 0, kNZ},
    // and.w r10, r3, #1 without S
    {"and_without_s", 0xF003, 0x0A01, false, true, Flow::kAlu, 0x0008, 0x0400, 0, 0, 0, 0},
    // adcs r0, r1 reads C
    {"adcs_reads_carry", 0x4148, 0, false, true, Flow::kAlu, 0x0003, 0x0001, 0, 0, kFlagC, kNZCV},
    // lsrs r0, r2, #1
    {"lsrs_immediate", 0x0850, 0, false, true, Flow::kAlu, 0x0004, 0x0001, 0, 0, 0, kNZC},
    // push {r3-r7, lr}
    {"push", 0xB5F8, 0, false, true, Flow::kStore, 0x60F8, 0x2000, 0x2000, 0x40F8, 0, 0},
    // pop {r3-r7, pc}
    {"pop_pc", 0xBDF8, 0, false, true, Flow::kBranch, 0x2000, 0x20F8, 0x2000, 0, 0, 0},
    // strb.w r7, [r4, #65]
    {"strb_wide", 0xF884, 0x7041, false, true, Flow::kStore, 0x0090, 0, 0x0010, 0x0080, 0, 0},
    // strd r3, r3, [r4, #188]
    {"strd", 0xE9C4, 0x332F, false, true, Flow::kStore, 0x0018, 0, 0x0010, 0x0008, 0, 0},
    // udiv r2, r3, r2
    {"udiv", 0xFBB3, 0xF2F2, false, true, Flow::kAlu, 0x000C, 0x0004, 0, 0, 0, 0},
    // ubfx r0, r0, #9, #1
    {"ubfx", 0xF3C0, 0x2040, false, true, Flow::kAlu, 0x0001, 0x0001, 0, 0, 0, 0},
    {"bcs", 0xD2CE, 0, false, true, Flow::kCondBranch, 0, 0, 0, 0, kFlagC, 0},
    {"cbnz", 0xB918, 0, false, true, Flow::kCompareBranch, 0x0001, 0, 0, 0, 0, 0},
    {"bl", 0xF7FF, 0xFFF7, false, true, Flow::kCall, 0, 0x4000, 0, 0, 0, 0},
    {"it_cs", 0xBF28, 0, false, true, Flow::kIt, 0, 0, 0, 0, 0, 0},
    // Inside an IT block: cmp r2, r1 and adds.w r0, r0, #1 set the flags still; adds r2, #50
    // and lsls r0, r1 neither set nor (for the shift's C) read them.
    {"cmp_inside_it", 0x428A, 0, true, true, Flow::kAlu, 0x0006, 0, 0, 0, 0, kNZCV},
    {"adds_wide_inside_it", 0xF110, 0x0001, true, true, Flow::kAlu, 0x0001, 0x0001, 0, 0, 0, kNZCV},
    {"add_inside_it", 0x3232, 0, true, true, Flow::kAlu, 0x0004, 0x0004, 0, 0, 0, 0},
    {"lsl_register_inside_it", 0x4088, 0, true, true, Flow::kAlu, 0x0003, 0x0001, 0, 0, 0, 0},
    // What the walk does not follow: CPSID, MRS, SSAT (sets Q), SADD16 (not on the M3),
    // LDREX.
    {"cpsid_unknown", 0xB672, 0, false, false, Flow::kAlu, 0, 0, 0, 0, 0, 0},
    {"mrs_unknown", 0xF3EF, 0x8010, false, false, Flow::kAlu, 0, 0, 0, 0, 0, 0},
    {"ssat_unknown", 0xF300, 0x0000, false, false, Flow::kAlu, 0, 0, 0, 0, 0, 0},
    {"sadd16_unknown", 0xFA91, 0xF000, false, false, Flow::kAlu, 0, 0, 0, 0, 0, 0},
    {"ldrex_unknown", 0xE851, 0x0F00, false, false, Flow::kAlu, 0, 0, 0, 0, 0, 0},
};

class FlowDecode : public ::testing::TestWithParam<FlowCase> {};

TEST_P(FlowDecode, NamesRegistersAndFlags) {
  const FlowCase &c = GetParam();
  Flow f;
  ASSERT_EQ(decode_flow(c.hw1, c.hw2, c.in_it, &f), c.known);
  if (!c.known) return;
  EXPECT_EQ(f.kind, c.kind);
  EXPECT_EQ(f.reads, c.reads);
  EXPECT_EQ(f.writes, c.writes);
  EXPECT_EQ(f.address, c.address);
  EXPECT_EQ(f.stored, c.stored);
  EXPECT_EQ(f.flags_read, c.flags_read);
  EXPECT_EQ(f.flags_written, c.flags_written);
}

INSTANTIATE_TEST_SUITE_P(Thumb, FlowDecode, ::testing::ValuesIn(kFlows), test_support::RowName());

TEST(Thumb, ComparesNameTheirOperands) {
  Flow f;
  ASSERT_TRUE(decode_flow(0x428A, 0, false, &f));  // cmp r2, r1
  EXPECT_EQ(f.arith, Flow::kSub);
  EXPECT_EQ(f.rn, 2);
  EXPECT_EQ(f.rm, 1);
  ASSERT_TRUE(decode_flow(0x3232, 0, false, &f));  // adds r2, #50
  EXPECT_EQ(f.arith, Flow::kAdd);
  EXPECT_EQ(f.rm, Flow::kNone);
  EXPECT_EQ(f.imm, 50u);
  ASSERT_TRUE(decode_flow(0x42D1, 0, false, &f));  // cmn r1, r2 adds
  EXPECT_EQ(f.arith, Flow::kAdd);
  EXPECT_EQ(f.rm, 2);
  ASSERT_TRUE(decode_flow(0xF111, 0x3FFF, false, &f));  // cmn.w r1, #-1 adds too
  EXPECT_EQ(f.arith, Flow::kAdd);
  EXPECT_EQ(f.imm, 0xFFFFFFFFu);
  ASSERT_TRUE(decode_flow(0x1A8A, 0, false, &f));  // subs r2, r1, r2 writes its own operand
  EXPECT_EQ(f.arith, Flow::kSub);
  EXPECT_EQ(f.rm, 2);
  EXPECT_EQ(f.writes, 1u << 2);
  ASSERT_TRUE(decode_flow(0xB280, 0, false, &f));  // uxth r0, r0 keeps a 16-bit value
  EXPECT_EQ(f.move_src, 0);
  EXPECT_EQ(f.keep, 0xFFFFu);
}

// --- the walk over one pass: a single block at the loop head, a counter read at its first
// instruction (ldr r1, [r3, #36]) bounded by [lo, hi], and r2 = 1000 at the block's end.

struct WalkCase {
  const char *name;
  std::vector<uint16_t> code;
  uint32_t value, lo, hi;
  bool probe;
  uint32_t r2;
  bool ok;
  uint16_t dead_regs;
  uint8_t dead_flags;
};

void PrintTo(const WalkCase &row, std::ostream *os) {
  *os << row.name;
}

const WalkCase kWalks[] = {
    // cmp r2, r1; bcs: r2 >= the counter over its whole range
    {"compare_above_the_range",
     {0x6A59, 0x428A, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     true,
     0x0002,
     kNZCV},
    // the same with r2 inside the range: the branch goes both ways
    {"compare_inside_the_range", {0x6A59, 0x428A, 0xD2CE}, 500, 0, 999, true, 600, false, 0, 0},
    // without the registers at the block's end the other operand is not known
    {"compare_without_a_probe", {0x6A59, 0x428A, 0xD2CE}, 500, 0, 999, false, 0, false, 0, 0},
    // cmp r1, #200; beq: the counter never equals 200 in [0, 100]
    {"equal_outside_the_range",
     {0x6A59, 0x29C8, 0xD0FE},
     50,
     0,
     100,
     false,
     0,
     true,
     0x0002,
     kNZCV},
    {"equal_inside_the_range", {0x6A59, 0x2932, 0xD0FE}, 50, 0, 100, false, 0, false, 0, 0},
    // the ends of the range count: cmp r1, #0; beq with the counter at 0 now, and cmp r1,
    // #100; beq at 100, both over [0, 100]
    {"equal_at_the_lower_end", {0x6A59, 0x2900, 0xD0FE}, 0, 0, 100, false, 0, false, 0, 0},
    {"equal_at_the_upper_end", {0x6A59, 0x2964, 0xD0FE}, 100, 0, 100, false, 0, false, 0, 0},
    // cmp r1, #100; bcs turns at the upper end alone; bhi never does
    {"unsigned_order_turns_at_the_upper_end",
     {0x6A59, 0x2964, 0xD2FE},
     50,
     0,
     100,
     false,
     0,
     false,
     0,
     0},
    {"unsigned_order_past_the_upper_end",
     {0x6A59, 0x2964, 0xD8FE},
     100,
     0,
     100,
     false,
     0,
     true,
     0x0002,
     kNZCV},
    // cmn.w r1, #-1 and cmn r1, r2 with r2 = -1: x + 0xFFFFFFFF is 0 at x = 1, inside
    // [0, 100] (x - 0xFFFFFFFF never is: CMN is no CMP)
    {"cmn_immediate_equal_inside_the_range",
     {0x6A59, 0xF111, 0x3FFF, 0xD0FE},
     50,
     0,
     100,
     false,
     0,
     false,
     0,
     0},
    {"cmn_register_equal_inside_the_range",
     {0x6A59, 0x42D1, 0xD0FE},
     50,
     0,
     100,
     true,
     0xFFFFFFFFu,
     false,
     0,
     0},
    // cmp r1, r2; bge over a range that crosses the sign: not monotone
    {"signed_across_the_sign",
     {0x6A59, 0x4291, 0xDAFE},
     0x7FFFFFF8u,
     0x7FFFFFF0u,
     0x80000010u,
     true,
     0,
     false,
     0,
     0},
    // cmp r2, r1; it cs; movcs r0, #1: the IT block's outcome is fixed, r0 is written plainly
    {"it_block_on_the_counter",
     {0x6A59, 0x428A, 0xBF28, 0x2001},
     500,
     0,
     999,
     true,
     1000,
     true,
     0x0002,
     kNZCV},
    // cmp r1, #50; it cs; movcs r0, #1 over [0, 100]: whether r0 is written varies
    {"it_block_on_a_varying_compare",
     {0x6A59, 0x2932, 0xBF28, 0x2001},
     50,
     0,
     100,
     false,
     0,
     false,
     0,
     0},
    // the same with a branch ending the IT block: it cs; b
    {"branch_ending_an_it_block_on_the_counter",
     {0x6A59, 0x2932, 0xBF28, 0xE7FE},
     50,
     0,
     100,
     false,
     0,
     false,
     0,
     0},
    // cmp r4, #0; it eq; moveq r0, r1: the condition is the same every pass but not known
    // here, so r0 may keep the previous pass's value: the copy is no rewrite, r0 is live
    {"counter_copied_under_a_condition_on_clean_flags",
     {0x6A59, 0x2C00, 0xBF08, 0x4608},
     500,
     0,
     999,
     false,
     0,
     false,
     0,
     0},
    // it vs; movvs r0, #1 before the read: V as the previous pass's cmp r1, r2 left it, which
    // varies with the counter (r2 = 0x80000032), decides whether r0 is written
    {"it_condition_reads_the_last_pass_flags",
     {0xBF68, 0x2001, 0x6A59, 0x4291, 0xD3FE},
     50,
     0,
     100,
     true,
     0x80000032u,
     false,
     0,
     0},
    // cmp r4, #0; it eq; ldreq r1: r1 is the read or what the previous pass left, so the
    // compare after it has no bounds to go by
    {"conditional_counter_read_loses_the_bounds",
     {0x2C00, 0xBF08, 0x6A59, 0x428A, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     false,
     0,
     0},
    // movs r2, #100; subs r2, r1, r2; bcs: the result lands in the other operand, so the
    // block's last r2 (1000 here) is not what the compare subtracted (100, inside the range)
    {"subtraction_into_the_other_operand",
     {0x6A59, 0x2264, 0x1A8A, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     false,
     0,
     0},
    // mov r0, r1 keeps the bounds: cmp r2, r0; bcs
    {"copy_keeps_the_bounds",
     {0x6A59, 0x4608, 0x4282, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     true,
     0x0003,
     kNZCV},
    // mov r3, r1 overwrites the base the next pass's read needs: live at the head
    {"copy_into_a_live_register",
     {0x6A59, 0x460B, 0x429A, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     false,
     0,
     0},
    // adds r1, #1 loses them
    {"arithmetic_loses_the_bounds",
     {0x6A59, 0x3101, 0x428A, 0xD2CE},
     500,
     0,
     999,
     true,
     1000,
     false,
     0,
     0},
    // str r1, [r0]
    {"stored", {0x6A59, 0x6001}, 500, 0, 999, false, 0, false, 0, 0},
    // ldr r0, [r1]
    {"used_as_an_address", {0x6A59, 0x6808}, 500, 0, 999, false, 0, false, 0, 0},
    // adds r0, r1, #0 before the read: the previous pass's value is live at the head
    {"live_at_the_head", {0x1C08, 0x6A59}, 500, 0, 999, false, 0, false, 0, 0},
    // cpsid i: not followed
    {"unknown_instruction", {0x6A59, 0xB672}, 500, 0, 999, false, 0, false, 0, 0},
};

class PassWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(PassWalk, AcceptsOnlyDecisionsThatCannotVary) {
  const WalkCase &c = GetParam();
  std::vector<uint8_t> bytes;
  for (uint16_t h : c.code) {
    bytes.push_back(static_cast<uint8_t>(h));
    bytes.push_back(static_cast<uint8_t>(h >> 8));
  }
  const uint32_t head = 0x08000100u;
  const auto read_at = std::find(c.code.begin(), c.code.end(), 0x6A59) - c.code.begin();
  const std::vector<passflow::Block> path = {
      {head, static_cast<uint32_t>(bytes.size()), bytes.data()}};
  const std::vector<passflow::TimedRead> reads = {
      {0, head + 2u * static_cast<uint32_t>(read_at), c.value, 4, c.lo, c.hi}};
  std::vector<passflow::Probe> probes;
  if (c.probe) {
    passflow::Probe p{0, {}};
    p.r[2] = c.r2;
    probes.push_back(p);
  }
  const passflow::Result r = passflow::analyse(path, reads, probes);
  EXPECT_EQ(r.ok, c.ok) << r.why;
  if (c.ok) {
    EXPECT_EQ(r.dead_regs, c.dead_regs);
    EXPECT_EQ(r.dead_flags, c.dead_flags);
  }
  if (std::string(c.name) == "compare_without_a_probe") {
    EXPECT_EQ(r.want_probes, std::vector<uint32_t>{head});
  }
}

INSTANTIATE_TEST_SUITE_P(Thumb, PassWalk, ::testing::ValuesIn(kWalks), test_support::RowName());

// --- how far into the next pass what the counter fed is rewritten: the blocks (each a list
// of halfwords, the first the loop head) the next pass runs before every tainted register,
// and every tainted flag whose value may differ from pass to pass, has been written again.
// The counter read is ldr r1, [r3, #36] in block `read_block`, bounded by [0, hi]; r2 at the
// end of every block is `r2`.

struct RewriteCase {
  const char *name;
  std::vector<std::vector<uint16_t>> blocks;
  uint32_t read_block, hi, r2;
  uint16_t dead_regs;
  uint8_t dead_flags;
  uint32_t dead_by;
};

void PrintTo(const RewriteCase &row, std::ostream *os) {
  *os << row.name;
}

const RewriteCase kRewrites[] = {
    // ldr r1; cmp r2, r1; bcs with r2 above the range: every flag of the compare is the same
    // for any value, only r1 differs, and the head block itself rewrites it
    {"counter_register_rewritten_in_the_head_block",
     {{0x6A59, 0x428A, 0xD2CE}},
     0,
     999,
     1000,
     0x0002,
     kNZCV,
     1},
    // the same read one block into the pass
    {"counter_register_rewritten_in_the_second_block",
     {{0xE7FE}, {0x6A59, 0x428A, 0xD2CE}},
     1,
     999,
     1000,
     0x0002,
     kNZCV,
     2},
    // movs r1, #0 after the compare (it sets N and Z): nothing tainted but C and V, which
    // never vary
    {"only_constant_flags_left",
     {{0x6A59, 0x428A, 0xD2CE}, {0x2100, 0xE7FE}},
     0,
     999,
     1000,
     0,
     kFlagC | kFlagV,
     0},
    // cmp r1, r2; bcc with r2 = 0x80000032: the counter is always below it (C is the same),
    // but x - r2 crosses into the other half, so V varies and must be rewritten
    {"varying_flags_rewritten_in_the_second_block",
     {{0x6A59, 0xE7FE}, {0x4291, 0xD3FE}, {0x2100, 0xE7FE}},
     0,
     100,
     0x80000032u,
     0,
     kFlagC | kFlagV,
     2},
    // it cs; movcs r0, r1 in the second block on the compare that goes the same way over the
    // range: the copy always happens there and rewrites r0
    {"counter_copy_rewritten_under_a_fixed_condition",
     {{0x6A59, 0x428A, 0xD2CE}, {0xBF28, 0x4608, 0xE7FE}},
     0,
     999,
     1000,
     0x0003,
     kNZCV,
     2},
    // cmp r4, #0; it eq; moveq r0, r1 may not happen: r0 is rewritten by the plain copy in
    // the second block
    {"conditional_copy_is_not_the_rewrite",
     {{0x6A59, 0x2C00, 0xBF08, 0x4608, 0xE7FE}, {0x4608, 0xE7FE}},
     0,
     999,
     1000,
     0x0003,
     0,
     2},
    // the same with the block ending after the IT: the moveq opening the next block is still
    // conditional
    {"it_block_across_a_block_boundary",
     {{0x6A59, 0x2C00, 0xBF08}, {0x4608, 0xE7FE}, {0x4608, 0xE7FE}},
     0,
     999,
     1000,
     0x0003,
     0,
     3},
};

class PassRewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(PassRewrite, CountsTheBlocksBeforeTheCounterIsGone) {
  const RewriteCase &c = GetParam();
  std::vector<std::vector<uint8_t>> bytes;
  std::vector<passflow::Block> path;
  std::vector<passflow::Probe> probes;
  uint32_t addr = 0x08000100u;
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    bytes.emplace_back();
    for (uint16_t h : c.blocks[i]) {
      bytes.back().push_back(static_cast<uint8_t>(h));
      bytes.back().push_back(static_cast<uint8_t>(h >> 8));
    }
    passflow::Probe p{static_cast<uint32_t>(i), {}};
    p.r[2] = c.r2;
    probes.push_back(p);
  }
  for (size_t i = 0; i < c.blocks.size(); ++i) {
    path.push_back({addr, static_cast<uint32_t>(bytes[i].size()), bytes[i].data()});
    addr += 0x10;
  }
  const std::vector<passflow::TimedRead> reads = {
      {c.read_block, path[c.read_block].addr, 50, 4, 0, c.hi}};
  const passflow::Result r = passflow::analyse(path, reads, probes);
  ASSERT_TRUE(r.ok) << r.why;
  EXPECT_EQ(r.dead_regs, c.dead_regs);
  EXPECT_EQ(r.dead_flags, c.dead_flags);
  EXPECT_EQ(r.dead_by, c.dead_by);
}

INSTANTIATE_TEST_SUITE_P(Thumb, PassRewrite, ::testing::ValuesIn(kRewrites),
                         test_support::RowName());

// A read that no load on the path explains stops the analysis.
TEST(Thumb, ReadWithoutItsLoadIsRefused) {
  const std::vector<uint8_t> bytes = {0x8A, 0x42, 0xCE, 0xD2};  // cmp r2, r1; bcs
  const std::vector<passflow::Block> path = {{0x08000100u, 4, bytes.data()}};
  const std::vector<passflow::TimedRead> reads = {{0, 1, 5, 4, 0, 999}};
  EXPECT_FALSE(passflow::analyse(path, reads, {}).ok);
}

}  // namespace
}  // namespace vboard::thumb
