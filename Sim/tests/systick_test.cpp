// SysTick at register level against emulated time, and its interrupt and COUNTFLAG as firmware
// sees them.
#include "systick.h"

#include <gtest/gtest.h>
#include <ostream>

#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

constexpr Picos kCycle = period_of(8'000'000);

class SysTickRegs : public ::testing::Test {
 protected:
  SysTickRegs() : tick(sched, exc, [this] { return hz; }) { tick.reset(); }
  void at(Picos t) { sched.run_until(t); }
  uint32_t ctrl() { return tick.read(0x0); }
  uint32_t val() { return tick.read(0x8); }
  // LOAD, VAL cleared, then CTRL, at time `t0`.
  void start(uint32_t load, uint32_t ctrl_bits) {
    tick.write(0x4, load);
    tick.write(0x8, 0);
    tick.write(0x0, ctrl_bits);
  }

  Scheduler sched;
  ExceptionState exc;
  uint32_t hz = 8'000'000;
  SysTick tick;
};

TEST_F(SysTickRegs, CountsDownFromLoadAndWrapsAfterLoadPlusOneClocks) {
  start(99, SysTick::kEnable | SysTick::kClksource);
  EXPECT_EQ(val(), 0u);
  at(1 * kCycle);
  EXPECT_EQ(val(), 99u) << "the first clock reloads from 0";
  at(99 * kCycle);
  EXPECT_EQ(val(), 1u);
  EXPECT_EQ(ctrl() & SysTick::kCountflag, 0u) << "not yet at the 1 -> 0 transition";
  at(100 * kCycle);
  EXPECT_EQ(val(), 0u);
  EXPECT_NE(ctrl() & SysTick::kCountflag, 0u);
  EXPECT_EQ(ctrl() & SysTick::kCountflag, 0u) << "reading CTRL clears COUNTFLAG";
  at(101 * kCycle);
  EXPECT_EQ(val(), 99u);
}

TEST_F(SysTickRegs, ExternalClockIsHclkDividedByEight) {
  start(9, SysTick::kEnable | SysTick::kTickint);
  at(80 * kCycle - 1);
  EXPECT_FALSE(exc.pending(kSystick));
  at(80 * kCycle);
  EXPECT_TRUE(exc.pending(kSystick));
}

TEST_F(SysTickRegs, InterruptOnEveryWrapOnlyWithTickint) {
  start(7999, SysTick::kEnable | SysTick::kClksource);
  at(ms(1));
  EXPECT_FALSE(exc.pending(kSystick));
  EXPECT_NE(ctrl() & SysTick::kCountflag, 0u);
  tick.write(0x0, SysTick::kEnable | SysTick::kClksource | SysTick::kTickint);
  at(ms(2) - 1);
  EXPECT_FALSE(exc.pending(kSystick));
  at(ms(2));
  EXPECT_TRUE(exc.pending(kSystick));
}

TEST_F(SysTickRegs, WritingValClearsCountAndCountflag) {
  start(49, SysTick::kEnable | SysTick::kClksource);
  at(60 * kCycle);  // wrapped at 50
  tick.write(0x8, 12345);
  EXPECT_EQ(val(), 0u);
  EXPECT_EQ(ctrl() & SysTick::kCountflag, 0u);
  at(60 * kCycle + 50 * kCycle - 1);
  EXPECT_EQ(ctrl() & SysTick::kCountflag, 0u);
  at(60 * kCycle + 50 * kCycle);
  EXPECT_NE(ctrl() & SysTick::kCountflag, 0u) << "the next wrap is LOAD+1 clocks after the write";
}

TEST_F(SysTickRegs, NewLoadAppliesAtTheNextReload) {
  start(99, SysTick::kEnable | SysTick::kClksource);
  at(51 * kCycle);
  EXPECT_EQ(val(), 49u);
  tick.write(0x4, 9);
  at(100 * kCycle);
  EXPECT_EQ(val(), 0u) << "the running count is not cut short";
  at(101 * kCycle);
  EXPECT_EQ(val(), 9u);
}

TEST_F(SysTickRegs, DisablingFreezesTheCount) {
  start(99, SysTick::kEnable | SysTick::kClksource);
  at(31 * kCycle);
  tick.write(0x0, SysTick::kClksource);
  at(500 * kCycle);
  EXPECT_EQ(val(), 69u);
}

TEST_F(SysTickRegs, LoadZeroHoldsTheCounterWithoutWrapping) {
  start(0, SysTick::kEnable | SysTick::kClksource | SysTick::kTickint);
  at(ms(1));
  EXPECT_EQ(val(), 0u);
  EXPECT_FALSE(exc.pending(kSystick));
}

TEST_F(SysTickRegs, ClockChangeKeepsTheCountAndRunsOnAtTheNewRate) {
  start(15999, SysTick::kEnable | SysTick::kClksource | SysTick::kTickint);
  at(ms(1));  // 8000 clocks at 8 MHz: 8000 left
  EXPECT_EQ(val(), 8000u);
  hz = 32'000'000;
  tick.retime();
  at(ms(1) + 8000 * period_of(32'000'000) - 1);
  EXPECT_FALSE(exc.pending(kSystick));
  at(ms(1) + 8000 * period_of(32'000'000));
  EXPECT_TRUE(exc.pending(kSystick)) << "250 us for the remaining 8000 clocks at 32 MHz";
}

TEST_F(SysTickRegs, CalibReadsTheStValue) {
  EXPECT_EQ(tick.read(0xC), 0x2328u);
}

// The firmware side: handler entries at the period, and COUNTFLAG seen by polling.
struct PeriodCase {
  const char *name;
  uint32_t load;
  uint32_t ctrl;
  Picos period;
};

void PrintTo(const PeriodCase &row, std::ostream *os) {
  *os << row.name;
}

const PeriodCase kPeriods[] = {
    {"hclk_1ms", 7999, 7, ms(1)},
    {"hclk_div8_1ms", 999, 3, ms(1)},
    {"hclk_12us5", 99, 7, 100 * kCycle},
};

class SysTickFirmware : public CoreTest, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(SysTickFirmware, HandlerRunsOncePerPeriod) {
  const PeriodCase &c = GetParam();
  boot("exceptions", {5, c.load, c.ctrl});
  cpu.run(10 * c.period + c.period / 2);
  const auto &log = bus.dev.log;
  ASSERT_EQ(log.size(), 10u);
  for (size_t i = 1; i < log.size(); ++i) {
    const Picos gap = log[i].time - log[i - 1].time;
    // Interrupts are taken at block boundaries: the idle loop's blocks are 2 instructions.
    EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(c.period), 2.0 * kCycle) << i;
  }
  EXPECT_EQ(result(0), 10u);
}

INSTANTIATE_TEST_SUITE_P(Core, SysTickFirmware, ::testing::ValuesIn(kPeriods),
                         test_support::RowName());

TEST_F(CoreTest, PolledCountflagSetsOncePerPeriod) {
  boot("exceptions", {6, 799});
  cpu.run(ms(1));
  const auto &log = bus.dev.log;
  ASSERT_EQ(log.size(), 3u);
  for (size_t i = 1; i < log.size(); ++i) {
    EXPECT_NEAR(static_cast<double>(log[i].time - log[i - 1].time),
                static_cast<double>(800 * kCycle), 4.0 * kCycle);
  }
}

}  // namespace
}  // namespace vboard::testing
