// A run cut into slices, as the live loop cuts it, executes what one run does: the cuts fall
// off the cycle grid, inside skipped waits, in the middle of passes and while the core sleeps,
// and the instructions, the time reached, the device's log and the tick count come out the
// same; slices that end at events keep the pass skip's repetition.
#include <gtest/gtest.h>
#include <ostream>

#include "row_name.h"
#include "test_bus.h"

namespace vboard::testing {
namespace {

struct SliceCase {
  const char *name;
  const char *image;
  std::vector<uint32_t> params;
  bool wait_function;   // HAL_Delay's polling is skipped
  bool repeats;         // most of a whole run repeats passes
  uint32_t tick_index;  // results[] word that counts SysTicks, or UINT32_MAX
};

void PrintTo(const SliceCase &row, std::ostream *os) {
  *os << row.name;
}

const SliceCase kCases[] = {
    {"delay_skipped", "delay", {0, 9}, true, false, UINT32_MAX},
    {"idle_self_loop", "halt", {3}, false, false, 0},
    {"idle_wfi_loop", "halt", {5}, false, false, 0},
    {"pass_that_changes_nothing", "pass", {0}, false, true, UINT32_MAX},
    {"pass_polling_the_tick", "pass", {6}, false, true, UINT32_MAX},
    {"pass_reading_a_ramp", "pass", {7}, false, true, UINT32_MAX},
    {"pass_with_the_ramp_rewritten_late", "pass", {12}, false, true, UINT32_MAX},
};

enum class Cut { kNone, kAnywhere, kAtEvents };

struct Outcome {
  uint64_t instructions = 0, repeated = 0;
  Picos now = 0;
  uint32_t tick = 0;
  std::vector<TestDevice::Entry> log;
};

class SliceTest : public CoreTest, public ::testing::WithParamInterface<SliceCase> {
 protected:
  Outcome run(Cut cut) {
    const SliceCase &c = GetParam();
    boot(c.image, c.params);
    if (c.wait_function) {
      auto f = img.symbol("HAL_Delay");
      cpu.set_wait_function(f->value & ~1u, (f->value & ~1u) + f->size);
    }
    bus.dev.log.clear();
    const Picos t0 = sched.now();
    const uint64_t i0 = cpu.instructions(), r0 = cpu.repeated_instructions();
    const Picos end = t0 + ms(40) + 777;
    // Slices of 150 to 1150 us with picosecond remainders, from a fixed generator.
    uint64_t x = 0x9E3779B97F4A7C15ull;
    while (sched.now() < end && !cpu.halted()) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const Picos slice_end = std::min(end, sched.now() + us(150) + x % ms(1));
      if (cut == Cut::kNone) {
        cpu.run(end);
      } else if (cut == Cut::kAnywhere) {
        cpu.run(slice_end);
      } else {
        cpu.run_to_event(slice_end, std::min(end, slice_end + ms(1)));
      }
    }
    Outcome o{cpu.instructions() - i0, cpu.repeated_instructions() - r0, sched.now() - t0,
              c.tick_index == UINT32_MAX ? 0 : result(static_cast<int>(c.tick_index)), bus.dev.log};
    for (auto &e : o.log) e.time -= t0;
    return o;
  }
};

TEST_P(SliceTest, SlicedRunExecutesWhatOneRunDoes) {
  const Outcome whole = run(Cut::kNone);
  for (const Cut cut : {Cut::kAnywhere, Cut::kAtEvents}) {
    SCOPED_TRACE(cut == Cut::kAnywhere ? "cut anywhere" : "cut at events");
    const Outcome sliced = run(cut);
    EXPECT_EQ(sliced.instructions, whole.instructions);
    EXPECT_EQ(sliced.now, whole.now);
    EXPECT_EQ(sliced.tick, whole.tick);
    ASSERT_EQ(sliced.log.size(), whole.log.size());
    for (size_t i = 0; i < whole.log.size(); ++i) {
      EXPECT_EQ(sliced.log[i].value, whole.log[i].value) << i;
      EXPECT_EQ(sliced.log[i].time, whole.log[i].time) << i;
    }
  }
  if (GetParam().repeats) {
    EXPECT_GT(whole.repeated * 2, whole.instructions);
    // Slices that end where an event ends a pass anyway lose the skip nothing.
    EXPECT_GE(run(Cut::kAtEvents).repeated * 100, whole.repeated * 95);
  }
}

INSTANTIATE_TEST_SUITE_P(Core, SliceTest, ::testing::ValuesIn(kCases), test_support::RowName());

}  // namespace
}  // namespace vboard::testing
