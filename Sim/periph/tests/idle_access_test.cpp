// What the GPIO and TIM4 models tell the core's pass skip: which writes left them exactly as
// they were, and which reads return the same value until their next write or event. A write
// called idle that changed something would let the board repeat a pass that did not repeat.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "fake_irq.h"
#include "gpio.h"
#include "tim4.h"

namespace vboard {
namespace {

constexpr uint32_t CEN = 1u << 0, ARPE = 1u << 7, UG = 1u << 0, kPwm1 = 6u << 4, OC1PE = 1u << 3,
                   CC1E = 1u << 0;

struct Write {
  uint32_t offset, value;
};

struct IdleCase {
  const char *name;
  std::vector<Write> before;  // after the common set-up
  Write write;
  bool idle;
};

void PrintTo(const IdleCase &row, std::ostream *os) {
  *os << row.name;
}

// TIM4 running at 3.2 MHz with a period of 3200 counts, channel 1 in PWM mode 1 with the
// compare preloaded and enabled, as the firmware's setter leaves it while jogging.
class Tim4Jogging : public ::testing::Test {
 protected:
  void SetUp() override {
    tim.set_clock(32'000'000);
    for (const Write &w : std::vector<Write>{{Tim4::PSC, 9},
                                             {Tim4::ARR, 3199},
                                             {Tim4::CCMR1, kPwm1 | OC1PE},
                                             {Tim4::CCR1, 1600},
                                             {Tim4::EGR, UG},
                                             {Tim4::CCER, CC1E},
                                             {Tim4::CR1, CEN}}) {
      tim.write(w.offset, w.value, 4);
    }
    sched.run_until(us(137));  // somewhere inside a period
  }
  Scheduler sched;
  FakeIrqs irqs;
  Tim4 tim{sched, irqs};
};

class Tim4IdleTest : public Tim4Jogging, public ::testing::WithParamInterface<IdleCase> {};

const IdleCase kTim4Cases[] = {
    {"period_rewritten", {}, {Tim4::ARR, 3199}, true},
    {"period_changed", {}, {Tim4::ARR, 3000}, false},
    {"compare_rewritten", {}, {Tim4::CCR1, 1600}, true},
    {"compare_changed_waits_in_preload", {}, {Tim4::CCR1, 1500}, false},
    {"compare_back_before_the_update", {{Tim4::CCR1, 1500}}, {Tim4::CCR1, 1600}, false},
    {"compare_rewritten_while_a_new_one_waits", {{Tim4::CCR1, 1500}}, {Tim4::CCR1, 1500}, true},
    {"compare_rewritten_unbuffered",
     {{Tim4::CCMR1, kPwm1}, {Tim4::CCR1, 1500}},
     {Tim4::CCR1, 1500},
     true},
    {"compare_rewritten_after_its_buffer_was_turned_off",
     {{Tim4::CCR1, 1500}, {Tim4::CCMR1, kPwm1}},
     {Tim4::CCR1, 1500},
     false},
    {"period_rewritten_while_a_new_one_waits",
     {{Tim4::CR1, CEN | ARPE}, {Tim4::ARR, 3000}},
     {Tim4::ARR, 3000},
     true},
    {"period_rewritten_after_its_buffer_was_turned_off",
     {{Tim4::CR1, CEN | ARPE}, {Tim4::ARR, 3000}, {Tim4::CR1, CEN}},
     {Tim4::ARR, 3000},
     false},
    {"output_enable_rewritten", {}, {Tim4::CCER, CC1E}, true},
    {"output_disabled", {}, {Tim4::CCER, 0}, false},
    {"counter_enable_rewritten", {}, {Tim4::CR1, CEN}, true},
    {"counter_stopped", {}, {Tim4::CR1, 0}, false},
    {"update_event_generated", {}, {Tim4::EGR, UG}, false},
    {"status_written_with_ones", {}, {Tim4::SR, 0xFFFF}, true},
    {"interrupt_enabled", {}, {Tim4::DIER, 1}, false},
};

TEST_P(Tim4IdleTest, WriteIsIdleOnlyWhenNothingChanges) {
  const IdleCase &c = GetParam();
  for (const Write &w : c.before) tim.write(w.offset, w.value, 4);
  tim.write(c.write.offset, c.write.value, 4);
  EXPECT_EQ(tim.last_write_idle(), c.idle);
}

INSTANTIATE_TEST_SUITE_P(Writes, Tim4IdleTest, ::testing::ValuesIn(kTim4Cases),
                         [](const ::testing::TestParamInfo<IdleCase> &i) { return i.param.name; });

TEST_F(Tim4IdleTest, RunningCounterIsTheOnlyUnsteadyRead) {
  EXPECT_FALSE(tim.read_steady(Tim4::CNT)) << "the count moves while the timer runs";
  EXPECT_TRUE(tim.read_steady(Tim4::SR)) << "flags change only at scheduled edges and updates";
  EXPECT_TRUE(tim.read_steady(Tim4::ARR));
  EXPECT_TRUE(tim.read_steady(Tim4::CCER));
  const uint32_t a = tim.read(Tim4::CNT, 4);
  sched.run_until(sched.now() + us(1));
  EXPECT_NE(tim.read(Tim4::CNT, 4), a);
  tim.write(Tim4::CR1, 0, 4);
  EXPECT_TRUE(tim.read_steady(Tim4::CNT)) << "a stopped counter stands";
}

// The bounds TIM4 gives for a read that is not steady, and that every count read over the
// next few periods lies within them.
struct RangeCase {
  const char *name;
  std::vector<Write> before;
  uint32_t offset;
  bool bounded;
  uint32_t lo, hi;  // hi kStands: the counter's one value, lo = hi
};

void PrintTo(const RangeCase &row, std::ostream *os) {
  *os << row.name;
}
constexpr uint32_t kStands = 0xFFFFFFFFu;

class Tim4RangeTest : public Tim4Jogging, public ::testing::WithParamInterface<RangeCase> {};

const RangeCase kRanges[] = {
    {"counting_up_to_the_reload", {}, Tim4::CNT, true, 0, 3199},
    // CNT (438) stands above a reload written without preload: it runs to 0xFFFF first
    {"above_a_lowered_reload", {{Tim4::ARR, 100}}, Tim4::CNT, true, 0, 0xFFFF},
    // a buffered reload waits for the next update, which changes the bound
    {"reload_waiting_in_the_preload",
     {{Tim4::CR1, CEN | ARPE}, {Tim4::ARR, 2000}},
     Tim4::CNT,
     false,
     0,
     0},
    {"stopped", {{Tim4::CR1, 0}}, Tim4::CNT, true, 0, kStands},
    {"not_the_counter", {}, Tim4::SR, false, 0, 0},
};

TEST_P(Tim4RangeTest, BoundsEveryCountUntilTheNextWrite) {
  const RangeCase &c = GetParam();
  for (const Write &w : c.before) tim.write(w.offset, w.value, 4);
  uint32_t lo = 0, hi = 0;
  const Picos now = sched.now();
  ASSERT_EQ(tim.read_range(c.offset, now, now + ms(50), lo, hi), c.bounded);
  if (!c.bounded) return;
  if (c.hi == kStands) {
    EXPECT_EQ(lo, hi);
    EXPECT_EQ(lo, tim.read(Tim4::CNT, 4));
  } else {
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
  for (int i = 0; i < 500; ++i) {
    sched.run_until(sched.now() + us(97));  // 48.5 ms in steps that fall all over a period
    const uint32_t v = tim.read(Tim4::CNT, 4);
    ASSERT_GE(v, lo) << i;
    ASSERT_LE(v, hi) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Reads, Tim4RangeTest, ::testing::ValuesIn(kRanges),
                         [](const ::testing::TestParamInfo<RangeCase> &i) { return i.param.name; });

// Port B with PB13 a push-pull output driven high, PB14 one driven low.
class GpioIdleTest : public ::testing::TestWithParam<IdleCase> {
 protected:
  void SetUp() override {
    port.write(Gpio::CRH, 0x44344344u, 4);  // PB13 and PB14 outputs at 50 MHz
    port.write(Gpio::BSRR, 1u << 13, 4);
  }
  Scheduler sched;
  Gpio port{sched, Port::B};
};

const IdleCase kGpioCases[] = {
    {"set_a_pin_already_high", {}, {Gpio::BSRR, 1u << 13}, true},
    {"reset_a_pin_already_low", {}, {Gpio::BSRR, 1u << (16 + 14)}, true},
    {"clear_a_pin_already_low", {}, {Gpio::BRR, 1u << 14}, true},
    {"reset_a_high_pin", {}, {Gpio::BSRR, 1u << (16 + 13)}, false},
    {"set_a_low_pin", {}, {Gpio::BSRR, 1u << 14}, false},
    {"configuration_rewritten", {}, {Gpio::CRH, 0x44344344u}, true},
    {"configuration_changed", {}, {Gpio::CRH, 0x44444344u}, false},
    {"input_register_written", {}, {Gpio::IDR, 0xFFFF}, true},
    {"lock_key_sequence_step", {}, {Gpio::LCKR, 0x10000u | (1u << 13)}, false},
};

TEST_P(GpioIdleTest, WriteIsIdleOnlyWhenNothingChanges) {
  const IdleCase &c = GetParam();
  for (const Write &w : c.before) port.write(w.offset, w.value, 4);
  port.write(c.write.offset, c.write.value, 4);
  EXPECT_EQ(port.last_write_idle(), c.idle);
}

INSTANTIATE_TEST_SUITE_P(Writes, GpioIdleTest, ::testing::ValuesIn(kGpioCases),
                         [](const ::testing::TestParamInfo<IdleCase> &i) { return i.param.name; });

TEST_F(GpioIdleTest, LockRegisterIsTheOnlyUnsteadyRead) {
  EXPECT_TRUE(port.read_steady(Gpio::IDR));
  EXPECT_TRUE(port.read_steady(Gpio::ODR));
  EXPECT_FALSE(port.read_steady(Gpio::LCKR)) << "a read steps the lock key sequence on";
}

}  // namespace
}  // namespace vboard
