// One pass of the control loop: switch sampling, the guard against driving into an engaged
// switch, the dispatch on the mode and the scan state each mode clears.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

TEST_F(RunningTest, SamplesTheSwitchesFirstInFixedOrder) {
  for (int levels = 0; levels < 16; ++levels) {
    SetSwitch(kForwardSwitch, levels & 1);
    SetSwitch(kBackwardSwitch, levels & 2);
    SetSwitch(kLeftSwitch, levels & 4);
    SetSwitch(kRightSwitch, levels & 8);
    Pass();
    EXPECT_EQ(Forword_Limit, (levels & 1) ? 1 : 0);
    EXPECT_EQ(Backword_Limit, (levels & 2) ? 1 : 0);
    EXPECT_EQ(Left_Limit, (levels & 4) ? 1 : 0);
    EXPECT_EQ(Right_Limit, (levels & 8) ? 1 : 0);
  }
  const auto &calls = fake::calls();
  const uint16_t order[] = {kForwardSwitch, kBackwardSwitch, kLeftSwitch, kRightSwitch};
  for (size_t i = 0; i < 4; ++i) {
    ASSERT_EQ(calls.at(i).name, "HAL_GPIO_ReadPin");
    EXPECT_EQ(calls[i].args[0], reinterpret_cast<uintptr_t>(GPIOB));
    EXPECT_EQ(calls[i].args[1], order[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Each row starts from a horizontal scan in phase 1 at 40 ms and a vertical one in phase 1 at
// 60 ms, with a leg of 100 ms and zero demands.
struct DispatchCase {
  const char *name;
  int32_t mode;
  Strings actions;
  int hori_flag, time_th, vert_flag, time_tv;
};
void PrintTo(const DispatchCase &c, std::ostream *os) {
  *os << c.name;
}

const DispatchCase kDispatch[] = {
    {"manual_clears_both_scans", 0, {"stop X", "stop Y"}, 0, 0, 0, 0},
    {"horizontal_clears_vertical", 1, {"wait 9", "PB15=0", "start Y"}, 1, 50, 0, 0},
    {"vertical_clears_horizontal", 2, {"wait 9", "PB13=1", "start X"}, 0, 0, 1, 70},
    {"mode_3_stops_both_clears_nothing", 3, {"stop X", "stop Y"}, 1, 40, 1, 60},
    {"mode_7", 7, {"stop X", "stop Y"}, 1, 40, 1, 60},
    {"mode_255", 255, {"stop X", "stop Y"}, 1, 40, 1, 60},
    {"mode_negative", -1, {"stop X", "stop Y"}, 1, 40, 1, 60},
    {"mode_most_negative", INT32_MIN, {"stop X", "stop Y"}, 1, 40, 1, 60},
};

class Dispatch : public RunningTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(Dispatch, RunsTheModesHandlerAndClearsTheOtherScans) {
  const DispatchCase &c = GetParam();
  Hori_Flag = 1;
  Time_Sum_TH = 40;
  Vert_Flag = 1;
  Time_Sum_TV = 60;
  Clean_Swi = 2;
  Scan_Hor1_Ver2 = c.mode;

  EXPECT_EQ(Pass(), c.actions);
  EXPECT_EQ(Hori_Flag, c.hori_flag);
  EXPECT_EQ(Time_Sum_TH, c.time_th);
  EXPECT_EQ(Vert_Flag, c.vert_flag);
  EXPECT_EQ(Time_Sum_TV, c.time_tv);
}

INSTANTIATE_TEST_SUITE_P(Modes, Dispatch, ::testing::ValuesIn(kDispatch), test_support::RowName());

// ---------------------------------------------------------------------------------------------
// Mode sequences, one pass each, with a leg of 100 ms: where the horizontal scan stands after.
struct ModeSequenceCase {
  const char *name;
  std::vector<int32_t> modes;
  int hori_flag;
  int time_th;
};
void PrintTo(const ModeSequenceCase &c, std::ostream *os) {
  *os << c.name;
}

const ModeSequenceCase kModeSequences[] = {
    {"three_steps", {1, 1, 1}, 0, 30},
    {"via_vertical_scan_restarts", {1, 1, 1, 2, 1}, 0, 10},
    {"via_manual_restarts", {1, 1, 1, 0, 1}, 0, 10},
    {"via_stop_all_7_resumes", {1, 1, 1, 7, 1}, 0, 40},
    {"via_negative_stop_all_resumes", {1, 1, 1, -5, -5, 1}, 0, 40},
    {"reverses_after_ten_steps", {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1, 0},
};

class ModeSequence : public RunningTest, public ::testing::WithParamInterface<ModeSequenceCase> {};

TEST_P(ModeSequence, RestartsOrResumesTheScan) {
  const ModeSequenceCase &c = GetParam();
  Clean_Swi = 2;
  for (int32_t mode : c.modes) {
    Scan_Hor1_Ver2 = mode;
    Pass();
  }
  EXPECT_EQ(Hori_Flag, c.hori_flag);
  EXPECT_EQ(Time_Sum_TH, c.time_th);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ModeSequence, ::testing::ValuesIn(kModeSequences),
                         test_support::RowName());

TEST_F(RunningTest, ChangingModeStopsNothingByItself) {
  Rise_down_XX = 120;
  Pass();
  ASSERT_TRUE(fake::channel_started(TIM_CHANNEL_1));

  Scan_Hor1_Ver2 = 1;
  Clean_Swi = 2;
  EXPECT_EQ(Pass(), (Strings{"wait 9", "PB15=1", "start Y"}));
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_1)) << "X runs on under the scan's period";
  EXPECT_EQ(fake_TIM4.ARR, 3200u);
}

TEST_F(RunningTest, FirstPassesWithoutACommandKeepBothOutputsOff) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Pass(), (Strings{"stop X", "stop Y"}));
  }
  EXPECT_EQ(fake_TIM4.CCER & (TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk), 0u);
  EXPECT_EQ(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u) << "no channel left: the counter halts";
}

// ---------------------------------------------------------------------------------------------
// The guard alone: both axes running in the given directions, then one pass of a handler that
// changes nothing (horizontal scan with a leg of 0, which only flips its phase).
struct GuardCase {
  const char *name;
  int x_dir;  // PB13: 1 forward, 0 backward
  int y_dir;  // PB15: 1 right, 0 left
  bool forward_free, backward_free, left_free, right_free;
  Strings actions;
};
void PrintTo(const GuardCase &c, std::ostream *os) {
  *os << c.name;
}

const GuardCase kGuardCases[] = {
    {"all_free", 1, 1, true, true, true, true, {}},
    {"x_forward_into_forward_switch", 1, 0, false, true, true, true, {"stop X"}},
    {"x_forward_away_from_backward_switch", 1, 0, true, false, true, true, {}},
    {"x_backward_into_backward_switch", 0, 0, true, false, true, true, {"stop X"}},
    {"x_backward_away_from_forward_switch", 0, 0, false, true, true, true, {}},
    {"y_right_into_right_switch", 1, 1, true, true, true, false, {"stop Y"}},
    {"y_right_away_from_left_switch", 1, 1, true, true, false, true, {}},
    {"y_left_into_left_switch", 0, 0, true, true, false, true, {"stop Y"}},
    {"y_left_away_from_right_switch", 0, 0, true, true, true, false, {}},
    {"every_switch_engaged", 0, 1, false, false, false, false, {"stop X", "stop Y"}},
};

class LimitGuard : public RunningTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(LimitGuard, StopsAnAxisHeadingIntoAnEngagedSwitch) {
  const GuardCase &c = GetParam();
  HAL_GPIO_WritePin(GPIOB, M2_FR_Pin, c.x_dir ? GPIO_PIN_SET : GPIO_PIN_RESET);
  HAL_GPIO_WritePin(GPIOB, M1_FR_Pin, c.y_dir ? GPIO_PIN_SET : GPIO_PIN_RESET);
  MsetHz_1(1000);
  MsetHz_2(1000);
  SetSwitch(kForwardSwitch, c.forward_free);
  SetSwitch(kBackwardSwitch, c.backward_free);
  SetSwitch(kLeftSwitch, c.left_free);
  SetSwitch(kRightSwitch, c.right_free);
  Scan_Hor1_Ver2 = 1;
  Clean_Swi = 0;

  EXPECT_EQ(Pass(), c.actions);
  const auto reads = fake::calls_named("HAL_GPIO_ReadPin");
  ASSERT_EQ(reads.size(), 6u) << "four switches, then the two direction lines";
  EXPECT_EQ(reads[4].args[1], M2_FR_Pin);
  EXPECT_EQ(reads[5].args[1], M1_FR_Pin);
}

INSTANTIATE_TEST_SUITE_P(Directions, LimitGuard, ::testing::ValuesIn(kGuardCases),
                         test_support::RowName());

TEST_F(RunningTest, ManualStopsTheAxisItLeftRunningWhenItsSwitchEngages) {
  Rise_down_XX = 120;
  Pass();
  Rise_down_XX = 0;
  Turn_Left_Right_YY = 200;
  EXPECT_EQ(Pass(), (Strings{"PB15=0", "start Y"})) << "X is left running forward";

  SetSwitch(kForwardSwitch, false);
  EXPECT_EQ(Pass(), (Strings{"stop X", "PB15=0"}));
  EXPECT_FALSE(fake::channel_started(TIM_CHANNEL_1));
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_2));
}

TEST_F(RunningTest, ScanStopsAtASwitchMidLegAndStepsTheOtherWayNextPass) {
  Scan_Hor1_Ver2 = 2;
  Clean_Swi = 10;
  Pass();
  Pass();
  SetSwitch(kBackwardSwitch, false);

  EXPECT_EQ(Pass(), (Strings{"stop X"})) << "stopped, then the reversing call";
  EXPECT_EQ(Vert_Flag, 1);
  EXPECT_EQ(Pass(), (Strings{"stop X", "wait 9", "PB13=1", "start X"}))
      << "the line still points at the switch until the step turns it";
  EXPECT_EQ(Pass(), (Strings{"wait 9", "PB13=1"}));
}

TEST_F(RunningTest, ScanWithBothSwitchesEngagedKeepsItsAxisStopped) {
  Scan_Hor1_Ver2 = 1;
  Clean_Swi = 10;
  Pass();
  SetSwitch(kLeftSwitch | kRightSwitch, false);
  for (int i = 0; i < 4; ++i) {
    Pass();
    EXPECT_FALSE(fake::channel_started(TIM_CHANNEL_2));
    EXPECT_EQ(Hori_Flag, (i + 1) % 2) << "reverses on every pass";
  }
}

TEST_F(RunningTest, ReversalAtTheEndOfALegKeepsPulsingTheOldWay) {
  Scan_Hor1_Ver2 = 1;
  Clean_Swi = 1;
  for (int i = 0; i < 5; ++i) {
    Pass();
  }
  EXPECT_EQ(Pass(), Strings{}) << "the reversing pass changes nothing";
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_2));
  EXPECT_TRUE(PinHigh(GPIOB, M1_FR_Pin)) << "still heading right";
  EXPECT_EQ(Pass(), (Strings{"wait 9", "PB15=0"}));
}

}  // namespace
