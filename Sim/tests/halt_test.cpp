// Halt detection: the firmware's spin-forever traps stop the run with where and in what
// exception; idle loops in thread mode are not halts.
#include <gtest/gtest.h>
#include <ostream>

#include "exceptions.h"
#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

struct HaltCase {
  const char *name;
  uint32_t mode;
  const char *function;
  int exception;
};

void PrintTo(const HaltCase &row, std::ostream *os) {
  *os << row.name;
}

const HaltCase kHalts[] = {
    {"error_handler_with_interrupts_off", 1, "Error_Handler", 0},
    {"unexpected_irq_in_default_handler", 2, "Default_Handler", kFirstIrq + 5},
    {"idle_loop_with_nothing_scheduled", 4, "idle_loop", 0},
};

class HaltTest : public CoreTest, public ::testing::WithParamInterface<HaltCase> {};

TEST_P(HaltTest, ReportsWhereAndInWhichException) {
  const HaltCase &c = GetParam();
  boot("halt", {c.mode});
  ASSERT_EQ(cpu.run(ms(100)), StopReason::kHalted);
  EXPECT_TRUE(cpu.halted());
  EXPECT_EQ(cpu.halt_info().function, c.function);
  EXPECT_EQ(cpu.halt_info().exception, c.exception);
  EXPECT_EQ(cpu.halt_info().in_exception(), c.exception != 0);
  EXPECT_LT(sched.now(), us(100)) << "found at once, not after the whole run";
  // Time still runs for the rest of the board after a halt.
  EXPECT_EQ(cpu.run(ms(100)), StopReason::kHalted);
  EXPECT_EQ(sched.now(), ms(100));
}

INSTANTIATE_TEST_SUITE_P(Core, HaltTest, ::testing::ValuesIn(kHalts), test_support::RowName());

struct IdleCase {
  const char *name;
  uint32_t mode;
};

void PrintTo(const IdleCase &row, std::ostream *os) {
  *os << row.name;
}

const IdleCase kIdles[] = {{"self_loop", 3}, {"wfi_loop", 5}};

class IdleTest : public CoreTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, ThreadIdleWithTickRunningIsNotAHaltAndCostsFewInstructions) {
  boot("halt", {GetParam().mode});
  EXPECT_EQ(cpu.run(ms(10) + us(500)), StopReason::kTimeReached);
  EXPECT_FALSE(cpu.halted());
  EXPECT_EQ(result(0), 10u) << "SysTick handler entries";
  EXPECT_LT(cpu.instructions(), 200u) << "idle time was skipped, not executed";
}

INSTANTIATE_TEST_SUITE_P(Core, IdleTest, ::testing::ValuesIn(kIdles), test_support::RowName());

TEST_F(CoreTest, NmiFromOutsideInterruptsTheIdleLoopAndHaltsInItsTrap) {
  boot("halt", {3});
  cpu.run(ms(2));
  cpu.raise_nmi();
  ASSERT_EQ(cpu.run(ms(3)), StopReason::kHalted);
  EXPECT_EQ(cpu.halt_info().exception, kNmi);
  EXPECT_EQ(cpu.halt_info().function, "Default_Handler");
}

TEST_F(CoreTest, ForcedHardFaultTakesTheFaultHandler) {
  boot("halt", {3});
  cpu.run(ms(2));
  cpu.force_hardfault();
  ASSERT_EQ(cpu.run(ms(3)), StopReason::kHalted);
  EXPECT_EQ(cpu.halt_info().exception, kHardFault);
}

TEST_F(CoreTest, BreakpointStopsAtFunctionEntryAndResumes) {
  boot("halt", {3});
  cpu.set_breakpoint(sym("SysTick_Handler"));
  ASSERT_EQ(cpu.run(ms(5)), StopReason::kBreakpoint);
  EXPECT_EQ(cpu.reg(CoreReg::PC), sym("SysTick_Handler"));
  EXPECT_NEAR(static_cast<double>(sched.now()), static_cast<double>(ms(1)),
              static_cast<double>(us(5)));
  ASSERT_EQ(cpu.run(ms(5)), StopReason::kBreakpoint);
  EXPECT_NEAR(static_cast<double>(sched.now()), static_cast<double>(ms(2)),
              static_cast<double>(us(5)));
}

}  // namespace
}  // namespace vboard::testing
