// The core's pass skip on small loops: a pass that changes nothing repeats, one that changes
// RAM, a register or reads what the core cannot vouch for does not, and either way the run
// ends with the same instructions, time and memory as by executing every pass.
#include <gtest/gtest.h>
#include <ostream>

#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

struct Loop {
  const char *name;
  uint32_t kind;  // params[0] of the pass image
  bool repeats;
};

void PrintTo(const Loop &row, std::ostream *os) {
  *os << row.name;
}

const Loop kLoops[] = {
    {"stores_what_is_there", 0, true},
    {"stack_slot_written_twice", 1, true},
    {"counts_in_ram", 2, false},
    {"reads_a_device", 3, false},
    {"reads_the_systick_counter", 4, false},
    {"counts_in_a_register", 5, false},
    {"polls_the_tick", 6, true},
    {"ramp_below_a_bound", 7, true},
    {"ramp_compare_goes_either_way", 8, false},
    {"ramp_derived_value_stored", 9, false},
    {"ramp_value_live_at_the_head", 10, false},
    {"ramp_plus_one_tested_for_zero", 11, false},
    {"ramp_rewritten_late", 12, true},
    {"ramp_read_beside_a_skipped_conditional_load", 13, false},
    {"changes_one_byte", 14, false},
    {"ramp_with_the_tick_due_at_a_head", 15, true},
};

struct Result {
  uint64_t instructions, repeated;
  Picos now;
  uint32_t word, tick, r4, pc;
  uint32_t stacked;  // the sum of the r1 values the tick handler found stacked
  std::vector<TestDevice::Entry> log;
};

class PassSkipTest : public CoreTest, public ::testing::WithParamInterface<Loop> {
 protected:
  Result run(bool skip, bool breakpoint = false) {
    // Both runs share the fixture: counts and times are taken from this boot on.
    boot("pass", {GetParam().kind});
    cpu.set_pass_skip(skip);
    if (breakpoint) cpu.set_breakpoint(sym("helper") + 0x200);  // where nothing runs
    bus.dev.log.clear();
    const Picos t0 = sched.now();
    const uint64_t i0 = cpu.instructions(), r0 = cpu.repeated_instructions();
    cpu.run(t0 + us(5500));
    // A second run: the skip starts afresh after anything done from outside.
    cpu.write_u32(sym("results") + 4, 7);
    cpu.run(t0 + us(7300));
    std::vector<TestDevice::Entry> log = bus.dev.log;
    for (auto &e : log) e.time -= t0;
    Result r{cpu.instructions() - i0,
             cpu.repeated_instructions() - r0,
             sched.now() - t0,
             result(0),
             cpu.read_u32(sym("uwTick")),
             cpu.reg(CoreReg::R4),
             cpu.reg(CoreReg::PC),
             result(1),
             log};
    cpu.clear_breakpoint();
    return r;
  }
};

TEST_P(PassSkipTest, RepeatsOnlyPassesThatChangeNothing) {
  const Result off = run(false);
  const Result on = run(true);
  EXPECT_EQ(off.repeated, 0u);
  if (GetParam().repeats) {
    EXPECT_GT(on.repeated * 2, on.instructions) << "most of the run should repeat";
  } else {
    EXPECT_EQ(on.repeated, 0u);
  }
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.now, off.now);
  EXPECT_EQ(on.word, off.word);
  EXPECT_EQ(on.tick, off.tick);
  EXPECT_EQ(on.r4, off.r4);
  EXPECT_EQ(on.pc, off.pc);
  EXPECT_EQ(on.stacked, off.stacked) << "an interrupt saw registers no executed pass left";
  ASSERT_EQ(on.log.size(), off.log.size());
  for (size_t i = 0; i < on.log.size(); ++i) {
    EXPECT_EQ(on.log[i].value, off.log[i].value) << i;
    EXPECT_EQ(on.log[i].time, off.log[i].time) << i;
  }
}

// A breakpoint must see every pass: with one set nothing repeats.
TEST_P(PassSkipTest, OffWhileABreakpointIsSet) {
  const Result r = run(true, true);
  EXPECT_EQ(r.repeated, 0u);
  EXPECT_EQ(r.instructions, run(false).instructions);
}

INSTANTIATE_TEST_SUITE_P(Core, PassSkipTest, ::testing::ValuesIn(kLoops), test_support::RowName());

}  // namespace
}  // namespace vboard::testing
