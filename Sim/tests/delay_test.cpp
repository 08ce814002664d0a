// Skip-ahead over a HAL_Delay-shaped wait: the measured delay is what executing the polling
// gives, at a fraction of the instructions.
#include <gtest/gtest.h>

#include "test_bus.h"

namespace vboard::testing {
namespace {

struct Delays {
  std::vector<Picos> lengths;
  uint64_t instructions;
};

class DelayTest : public CoreTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  Delays measure(uint32_t delay_ms, bool skip) {
    boot("delay", {0, delay_ms});
    auto f = img.symbol("HAL_Delay");
    cpu.set_wait_function(f->value & ~1u, (f->value & ~1u) + f->size);
    cpu.set_skip_ahead(skip);
    const uint64_t before = cpu.instructions();
    cpu.run(sched.now() + ms(3ull * (delay_ms + 2)));
    Delays d{{}, cpu.instructions() - before};
    const auto &log = bus.dev.log;
    for (size_t i = 0; i + 1 < log.size(); i += 2)
      d.lengths.push_back(log[i + 1].time - log[i].time);
    return d;
  }
};

TEST_P(DelayTest, SkipAheadKeepsTheDelayLength) {
  const uint32_t n = GetParam();
  const Delays executed = measure(n, false);
  bus.dev.log.clear();
  const Delays skipped = measure(n, true);
  ASSERT_EQ(executed.lengths.size(), 3u);
  ASSERT_EQ(skipped.lengths.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(executed.lengths[i], ms(n)) << i;
    EXPECT_LE(executed.lengths[i], ms(n + 1) + us(5)) << i;
    // The polling loop takes 7 instructions a pass; the two runs end within a pass or two.
    EXPECT_NEAR(static_cast<double>(skipped.lengths[i]), static_cast<double>(executed.lengths[i]),
                static_cast<double>(us(2)))
        << i;
  }
  EXPECT_LT(skipped.instructions * 20, executed.instructions)
      << "skipped " << skipped.instructions << " vs executed " << executed.instructions;
  EXPECT_GT(cpu.skipped(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Core, DelayTest, ::testing::Values(1u, 9u));

}  // namespace
}  // namespace vboard::testing
