// Exception entry, pre-emption, masking, level interrupts and the stacked frame, on the core
// with the exceptions test image.
#include <gtest/gtest.h>
#include <ostream>

#include "exceptions.h"
#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

// An upper limit in simulated time. The pre-emption test expects the image to halt before it, so a
// run that gets stuck shows up as a different stop reason.
constexpr Picos kRun = ms(1);

// IRQ0 runs first and pends IRQ1 and IRQ2 from inside its handler; the log shows who pre-empts
// whom. 0x10/0x1F: IRQ0 entry/exit, 0x11, 0x12: IRQ1, IRQ2, 0xFF: back in thread mode.
struct PreemptCase {
  const char *name;
  // Priority bits above bit `prigroup` form the group, which alone decides pre-emption; the rest
  // only order waiting interrupts. With 5, the priorities 0x80, 0xA0 and 0x90 share group 2, so
  // IRQ1 and IRQ2 wait for IRQ0, then 0x90 goes before 0xA0.
  uint32_t prigroup;
  uint32_t prio0, prio1, prio2;
  bool without_key;
  std::vector<uint32_t> expected;
};

void PrintTo(const PreemptCase &row, std::ostream *os) {
  *os << row.name;
}

// A lower number is more urgent, and equal priorities run in order of interrupt number. Under
// prigroup 4 the group is the top three bits: 0x50 gives 2 and pre-empts 0x60, which gives 3,
// while 0x70 also gives 3 and waits. In the last row 0x4F counts as 0x40, so all three are equal
// and none pre-empts.
const PreemptCase kPreemptCases[] = {
    {"higher_group_preempts_then_tail_chains",
     0,
     0x80,
     0x40,
     0x40,
     false,
     {0x10, 0x11, 0x12, 0x1F, 0xFF}},
    {"lower_priority_waits_for_return", 0, 0x40, 0x80, 0xC0, false, {0x10, 0x1F, 0x11, 0x12, 0xFF}},
    {"same_group_waits_and_subpriority_orders",
     5,
     0x80,
     0xA0,
     0x90,
     false,
     {0x10, 0x1F, 0x12, 0x11, 0xFF}},
    {"mixed_groups_under_prigroup4", 4, 0x60, 0x50, 0x70, false, {0x10, 0x11, 0x1F, 0x12, 0xFF}},
    {"prigroup7_never_preempts", 7, 0x80, 0x00, 0x10, false, {0x10, 0x1F, 0x11, 0x12, 0xFF}},
    {"aircr_write_without_key_keeps_prigroup0",
     7,
     0x80,
     0x00,
     0x10,
     true,
     {0x10, 0x11, 0x12, 0x1F, 0xFF}},
    {"low_nibble_of_priority_is_ignored",
     0,
     0x4F,
     0x40,
     0x4F,
     false,
     {0x10, 0x1F, 0x11, 0x12, 0xFF}},
};

class PreemptTest : public CoreTest, public ::testing::WithParamInterface<PreemptCase> {};

TEST_P(PreemptTest, HandlersRunInPriorityOrder) {
  const PreemptCase &c = GetParam();
  // The first parameter selects the scenario in the image, 1 to 4 across these tests; the others
  // are its arguments.
  boot("exceptions", {1, c.prigroup, c.prio0, c.prio1, c.prio2, c.without_key ? 1u : 0u});
  EXPECT_EQ(cpu.run(kRun), StopReason::kHalted);
  EXPECT_EQ(logged(), c.expected);
  // Exception number 0 means thread mode; a halt inside a handler would report that handler's
  // number.
  EXPECT_EQ(cpu.halt_info().exception, 0) << "every handler returned";
}

INSTANTIATE_TEST_SUITE_P(Core, PreemptTest, ::testing::ValuesIn(kPreemptCases),
                         test_support::RowName());

TEST_F(CoreTest, PrimaskHoldsAPendingInterruptUntilCpsie) {
  boot("exceptions", {2});
  cpu.run(kRun);
  // The handler's pair must lie between 1 and 2: nothing runs while masked, and the handler
  // finishes before the thread logs again.
  EXPECT_EQ(logged(), (std::vector<uint32_t>{1, 0x10, 0x1F, 2}));
}

class LevelTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {};

// The parameter is the number of handler entries expected: with 3, the log is 0x20 three times and
// then 0xFF.
TEST_P(LevelTest, LevelInterruptIsTakenAgainWhileAsserted) {
  const uint32_t acks = GetParam();
  boot("exceptions", {3, acks});
  cpu.run(kRun);
  std::vector<uint32_t> expected(acks, 0x20);
  expected.push_back(0xFF);
  EXPECT_EQ(logged(), expected);
  // No pending state may outlast the line, or the handler would be entered once more.
  EXPECT_FALSE(cpu.exceptions().pending(kFirstIrq + 20));
}

INSTANTIATE_TEST_SUITE_P(Core, LevelTest, ::testing::Values(1u, 3u));

struct FrameCase {
  const char *name;
  bool misaligned;
  bool nested;
};

void PrintTo(const FrameCase &row, std::ostream *os) {
  *os << row.name;
}

const FrameCase kFrameCases[] = {
    {"aligned", false, false},
    {"realigned_from_4_mod_8", true, false},
    {"nested_handler_gets_handler_exc_return", false, true},
};

class FrameTest : public CoreTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, FrameHoldsTheInterruptedStateAndReturnRestoresIt) {
  const FrameCase &c = GetParam();
  boot("exceptions", {4, c.misaligned ? 1u : 0u, c.nested ? 1u : 0u});
  cpu.run(kRun);
  const uint32_t sp_thread = 0x20005000u - (c.misaligned ? 4u : 0u);
  // The frame is eight words, rounded down to a multiple of 8. From 0x20005000 it starts at
  // 0x20004FE0; from 0x20004FFC, minus 32 is 0x20004FDC, which rounds to 0x20004FD8.
  const uint32_t frame = (sp_thread - 32u) & ~7u;
  EXPECT_EQ(result(0), frame) << "SP in the handler";
  EXPECT_EQ(result(1), 0xFFFFFFF9u) << "EXC_RETURN to thread mode, main stack";
  EXPECT_EQ(result(2), 16u) << "IPSR = IRQ0";
  // In stacking order: r0 to r3, r12, lr and the return address. The eighth word, xPSR, is left
  // out of the loop because its fields are checked one by one below.
  const uint32_t words[8] = {0x100, 0x101, 0x102, 0x103, 0x10C, 0x10E, sym("after_pend")};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(result(3 + i), words[i]) << "frame word " << i;
  const uint32_t xpsr = result(10);
  EXPECT_EQ(xpsr & 0x1FFu, 0u) << "stacked IPSR: thread mode";
  // This bit records that four bytes of padding were inserted, so that the return can remove them
  // and restore the odd-word SP checked below.
  EXPECT_EQ((xpsr >> 9) & 1u, c.misaligned ? 1u : 0u) << "stack realignment bit";
  EXPECT_EQ((xpsr >> 24) & 1u, 1u) << "Thumb bit";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(result(16 + i), 0x100u + i) << "r" << i << " restored";
  EXPECT_EQ(result(20), 0x10Cu) << "r12 restored";
  EXPECT_EQ(result(21), sp_thread) << "SP restored";
  // The second interrupt arrives while the first handler runs, so its EXC_RETURN must lead back to
  // handler mode instead of to the thread.
  if (c.nested) {
    EXPECT_EQ(result(24), 0xFFFFFFF1u) << "EXC_RETURN to handler mode";
    EXPECT_EQ(result(25), 17u) << "IPSR = IRQ1";
  }
}

INSTANTIATE_TEST_SUITE_P(Core, FrameTest, ::testing::ValuesIn(kFrameCases),
                         test_support::RowName());

TEST_F(CoreTest, ExceptionRecordsCountEntryToReturn) {
  std::vector<ExceptionRecord> records;
  cpu.on_exception_return([&](const ExceptionRecord &r) { records.push_back(r); });
  // Two acknowledgements mean two entries, and each must give its own record.
  boot("exceptions", {3, 2});
  cpu.run(kRun);
  ASSERT_EQ(records.size(), 2u);
  for (const ExceptionRecord &r : records) {
    EXPECT_EQ(r.exception, kFirstIrq + 20);
    // IRQ20_Handler: two pokes of three instructions each and the return.
    EXPECT_EQ(r.instructions, 7u);
    // Time advances one clock period per instruction here: at 8 MHz that is 125,000 ps, so seven
    // instructions take 875,000 ps.
    EXPECT_EQ(r.return_time - r.entry_time, 7 * period_of(8'000'000));
  }
}

}  // namespace
}  // namespace vboard::testing
