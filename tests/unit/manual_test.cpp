// Manual jog: the dominant axis beyond the dead band moves at ten pulses per second per demand
// unit while the switch ahead is free; otherwise both axes stop.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

struct Switches {
  int forward, backward, left, right;  // limit inputs: 1 free, 0 engaged
};
constexpr Switches kAllFree = {1, 1, 1, 1};

struct JogCase {
  const char *name;
  int32_t x;
  int32_t y;
  Switches limits;
  Strings actions;  // with both axes running at 700 pulses per second beforehand
  uint32_t period;  // 0: not retuned
};
void PrintTo(const JogCase &c, std::ostream *os) {
  *os << c.name;
}

const JogCase kJogCases[] = {
    // a: forward
    {"a_forward", 120, 0, kAllFree, {"PB13=1"}, 3200000 / 1200},
    {"a_just_past_dead_band", 51, 0, kAllFree, {"PB13=1"}, 3200000 / 510},
    {"a_full_scale", 255, -254, kAllFree, {"PB13=1"}, 3200000 / 2550},
    {"a_only_its_own_switch_counts", 120, 0, {1, 0, 0, 0}, {"PB13=1"}, 3200000 / 1200},
    // b: backward
    {"b_backward", -120, 30, kAllFree, {"PB13=0"}, 3200000 / 1200},
    {"b_full_scale", -255, 0, {0, 1, 0, 0}, {"PB13=0"}, 3200000 / 2550},
    // c: left
    {"c_left", 0, 120, kAllFree, {"PB15=0"}, 3200000 / 1200},
    {"c_dominates_by_one", -59, 60, kAllFree, {"PB15=0"}, 3200000 / 600},
    // d: right
    {"d_right", 40, -255, kAllFree, {"PB15=1"}, 3200000 / 2550},
    {"d_only_its_own_switch_counts", 0, -120, {0, 0, 0, 1}, {"PB15=1"}, 3200000 / 1200},
    // e: nothing qualifies, both stop
    {"e_zero_demands", 0, 0, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_x_at_dead_band_edge", 50, 0, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_x_at_negative_dead_band_edge", -50, 0, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_y_at_dead_band_edge", 0, 50, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_y_at_negative_dead_band_edge", 10, -50, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_x_larger_but_in_dead_band", 50, -40, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_equal_magnitudes", 100, -100, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_equal_full_scale", -255, 255, kAllFree, {"stop X", "stop Y"}, 0},
    {"e_forward_switch_engaged", 120, 0, {0, 1, 1, 1}, {"stop X", "stop Y"}, 0},
    {"e_backward_switch_engaged", -120, 0, {1, 0, 1, 1}, {"stop X", "stop Y"}, 0},
    {"e_left_switch_engaged", 0, 120, {1, 1, 0, 1}, {"stop X", "stop Y"}, 0},
    {"e_right_switch_engaged", 0, -120, {1, 1, 1, 0}, {"stop X", "stop Y"}, 0},
};

class ManualJog : public RunningTest, public ::testing::WithParamInterface<JogCase> {
 protected:
  void SetUp() override {
    RunningTest::SetUp();
    MsetHz_1(700);
    MsetHz_2(700);
    fake::clear_calls();
  }
};

TEST_P(ManualJog, ActsOnTheFirstCaseThatHolds) {
  const JogCase &c = GetParam();
  Rise_down_XX = c.x;
  Turn_Left_Right_YY = c.y;
  Forword_Limit = c.limits.forward;
  Backword_Limit = c.limits.backward;
  Left_Limit = c.limits.left;
  Right_Limit = c.limits.right;
  const uint32_t ccr1 = fake_TIM4.CCR1;
  const uint32_t ccr2 = fake_TIM4.CCR2;

  Manual_Oper_Func();

  EXPECT_EQ(Actions(), c.actions);
  if (c.period == 0) {
    EXPECT_FALSE(fake::channel_started(TIM_CHANNEL_1));
    EXPECT_FALSE(fake::channel_started(TIM_CHANNEL_2));
    return;
  }
  const bool x_moves = c.actions[0].rfind("PB13", 0) == 0;
  EXPECT_EQ(fake_TIM4.ARR, c.period);
  EXPECT_EQ(x_moves ? fake_TIM4.CCR1 : fake_TIM4.CCR2, c.period / 2);
  EXPECT_EQ(x_moves ? fake_TIM4.CCR2 : fake_TIM4.CCR1, x_moves ? ccr2 : ccr1)
      << "the other axis keeps its compare value";
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_1)) << "the other axis keeps running";
  EXPECT_TRUE(fake::channel_started(TIM_CHANNEL_2));
  const fake::Call dir = fake::calls_named("HAL_GPIO_WritePin").at(0);
  EXPECT_EQ(dir.arr, 3200000u / 700) << "direction written before the rate";
}

INSTANTIATE_TEST_SUITE_P(Cases, ManualJog, ::testing::ValuesIn(kJogCases), test_support::RowName());

TEST_F(RunningTest, JogStartsAStoppedAxisAfterItsDirection) {
  Rise_down_XX = -200;
  Forword_Limit = Backword_Limit = Left_Limit = Right_Limit = 1;
  Manual_Oper_Func();
  EXPECT_EQ(Actions(), (Strings{"PB13=0", "start X"}));
}

}  // namespace
