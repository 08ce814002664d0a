// The axis scans: each call either steps (wait, direction, 1000 pulses per second, +10 ms), or
// reverses at the end of a leg or at the switch ahead, or with a corrupt phase stops both axes.
#include <algorithm>

#include "firmware_fixture.h"
#include "row_name.h"

namespace {

// Describes one axis through pointers to its scan function, phase, elapsed time and limit inputs,
// so that the same test bodies serve the horizontal and the vertical scan. The single-call test
// puts an axis into a given phase and time, calls the scan once and checks which of three outcomes
// follows. The sweep test lets phase and time build up over repeated calls, through a complete leg
// each way.
struct ScanAxis {
  const char *name;
  void (*scan)(int32_t);
  int *phase;
  int *time;
  int32_t *limit_phase0;  // the switch ahead in phase 0
  int32_t *limit_phase1;
  const char *pin;  // direction pin as Actions() spells it
  int level_phase0;
  int level_phase1;
  const char *axis;  // "X" or "Y", as Actions() spells it
  uint32_t channel;
};
void PrintTo(const ScanAxis &c, std::ostream *os) {
  *os << c.name;
}

// In phase 0 the horizontal scan heads right with PB15 high and the vertical one backward with
// PB13 low; phase 1 is the opposite. The limit pointers must match these directions.
const ScanAxis kAxes[] = {
    {"horizontal", Horizontal_Scan_func, &Hori_Flag, &Time_Sum_TH, &Right_Limit, &Left_Limit,
     "PB15", 1, 0, "Y", TIM_CHANNEL_2},
    {"vertical", Vertical_Scan_func, &Vert_Flag, &Time_Sum_TV, &Backword_Limit, &Forword_Limit,
     "PB13", 0, 1, "X", TIM_CHANNEL_1},
};

enum class Does { Step, Reverse, StopBoth };

struct ScanCase {
  const char *name;
  int phase;
  int time;
  int32_t scan_value;
  bool ahead_free;  // the switch of the other direction is set to the opposite
  Does does;
  int phase_after;
  int time_after;
};
void PrintTo(const ScanCase &c, std::ostream *os) {
  *os << c.name;
}

// A value of 2 gives a leg of 100 ms. The time is checked before the step, so 90 still steps to
// 100, and the next call, finding 100, reverses and sets it to 0. The maximum of 255 gives 12750
// ms. A value of 0 reverses at once in either phase, and an unknown phase leaves phase and time as
// they were.
const ScanCase kScanCases[] = {
    {"phase0_first_step", 0, 0, 2, true, Does::Step, 0, 10},
    {"phase0_last_step", 0, 90, 2, true, Does::Step, 0, 100},
    {"phase0_leg_time_used", 0, 100, 2, true, Does::Reverse, 1, 0},
    {"phase0_switch_engaged", 0, 0, 2, false, Does::Reverse, 1, 0},
    {"phase1_step", 1, 40, 2, true, Does::Step, 1, 50},
    {"phase1_leg_time_used", 1, 100, 2, true, Does::Reverse, 0, 0},
    {"phase1_switch_engaged", 1, 40, 2, false, Does::Reverse, 0, 0},
    {"leg_length_0_phase0", 0, 0, 0, true, Does::Reverse, 1, 0},
    {"leg_length_0_phase1", 1, 0, 0, true, Does::Reverse, 0, 0},
    {"longest_leg_last_step", 0, 12740, 255, true, Does::Step, 0, 12750},
    {"longest_leg_ends", 1, 12750, 255, true, Does::Reverse, 0, 0},
    {"phase2_stops_both", 2, 30, 2, true, Does::StopBoth, 2, 30},
    {"negative_phase_stops_both", -1, 30, 2, true, Does::StopBoth, -1, 30},
};

class ScanCall : public RunningTest,
                 public ::testing::WithParamInterface<std::tuple<ScanAxis, ScanCase>> {};

TEST_P(ScanCall, StepsReversesOrStops) {
  const ScanAxis &a = std::get<0>(GetParam());
  const ScanCase &c = std::get<1>(GetParam());
  *a.phase = c.phase;
  *a.time = c.time;
  // The switch behind gets the opposite level of the one ahead, so a scan that looks at the wrong
  // switch ends in the wrong outcome.
  const bool phase1 = c.phase == 1;
  *(phase1 ? a.limit_phase1 : a.limit_phase0) = c.ahead_free ? 1 : 0;
  *(phase1 ? a.limit_phase0 : a.limit_phase1) = c.ahead_free ? 0 : 1;
  const uint32_t tick = HAL_GetTick();

  a.scan(c.scan_value);

  // The leg length is recomputed on each call, even when the phase is corrupt and the call only
  // stops the axes.
  EXPECT_EQ(Scan_Time, c.scan_value * 50);
  EXPECT_EQ(*a.phase, c.phase_after);
  EXPECT_EQ(*a.time, c.time_after);
  switch (c.does) {
    case Does::Step: {
      const int level = phase1 ? a.level_phase1 : a.level_phase0;
      EXPECT_EQ(Actions(), (Strings{"wait 9", std::string(a.pin) + "=" + std::to_string(level),
                                    std::string("start ") + a.axis}));
      // A wait of 9 lasts 10 ticks, which matches the 10 ms that a step adds to the elapsed time.
      EXPECT_EQ(HAL_GetTick() - tick, 10u);
      // 3200000 / 1000 pulses per second = 3200, with the compare value at half of that.
      EXPECT_EQ(fake_TIM4.ARR, 3200u);
      EXPECT_EQ(a.channel == TIM_CHANNEL_1 ? fake_TIM4.CCR1 : fake_TIM4.CCR2, 1600u);
      break;
    }
    case Does::Reverse:
      EXPECT_EQ(Actions(), Strings{}) << "a reversing call waits for nothing and writes nothing";
      EXPECT_EQ(HAL_GetTick(), tick);
      break;
    case Does::StopBoth:
      EXPECT_EQ(Actions(), (Strings{"stop X", "stop Y"}));
      break;
  }
}

// Pairs each axis with each row: 2 x 13 = 26 single calls.
INSTANTIATE_TEST_SUITE_P(Calls, ScanCall,
                         ::testing::Combine(::testing::ValuesIn(kAxes),
                                            ::testing::ValuesIn(kScanCases)),
                         test_support::RowName());

// A whole sweep with every switch free: Scan_Value x 5 steps, one reversing call, the same the
// other way; the running output is never stopped or restarted.
class ScanSweep : public RunningTest, public ::testing::WithParamInterface<ScanAxis> {};

TEST_P(ScanSweep, LegIsFiveStepsPerUnitThenOneReversal) {
  const ScanAxis &a = GetParam();
  // The scan functions are called without a control loop pass, so nothing samples the pins and the
  // limit inputs are set by hand.
  Forword_Limit = Backword_Limit = Left_Limit = Right_Limit = 1;
  // Gives a leg of 3 x 50 = 150 ms, which is 15 steps of 10 ms.
  const int32_t scan_value = 3;
  const uint32_t tick = HAL_GetTick();

  for (int i = 0; i < 15; ++i) {
    a.scan(scan_value);
  }
  EXPECT_EQ(HAL_GetTick() - tick, 150u);
  // The leg time is used up by now, but the phase turns only in the sixteenth call.
  EXPECT_EQ(*a.phase, 0);
  EXPECT_EQ(fake::count_calls("HAL_Delay"), 15);

  // From here the log covers the first reversal, the whole second leg and the second reversal,
  // which the counts at the end rely on.
  fake::clear_calls();
  a.scan(scan_value);
  EXPECT_EQ(*a.phase, 1);
  EXPECT_EQ(Actions(), Strings{});

  for (int i = 0; i < 15; ++i) {
    a.scan(scan_value);
  }
  EXPECT_EQ(*a.phase, 1);
  a.scan(scan_value);
  EXPECT_EQ(*a.phase, 0);
  EXPECT_EQ(*a.time, 0);

  // Each step writes the direction line again, so the leg in phase 1 leaves 15 writes of its
  // level, and neither reversal adds one.
  const Strings actions = Actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(),
                       std::string(a.pin) + "=" + std::to_string(a.level_phase1)),
            15);
  EXPECT_EQ(fake::count_calls("HAL_TIM_PWM_Start"), 0) << "started once, in the first leg";
  EXPECT_EQ(fake::count_calls("HAL_TIM_PWM_Stop"), 0);
}

INSTANTIATE_TEST_SUITE_P(Axes, ScanSweep, ::testing::ValuesIn(kAxes), test_support::RowName());

}  // namespace
