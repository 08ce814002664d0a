// The two scans on the pins: leg time, rate and reversals, and which mode changes keep or
// clear a scan's place in its leg.
#include "system_fixture.h"

namespace systest {
namespace {

struct ScanCase {
  const char *name;
  uint8_t mode;
  int step, dir, other_step;
  bool first_dir;  // level of the direction line on the first leg
};

void PrintTo(const ScanCase &row, std::ostream *os) {
  *os << row.name;
}

const ScanCase kScanCases[] = {
    {"horizontal_sweeps_y_right_first", 1, kYStep, kYDir, kXStep, true},
    {"vertical_sweeps_x_backward_first", 2, kXStep, kXDir, kYStep, false},
};

class ScanTest : public SystemTest, public ::testing::WithParamInterface<ScanCase> {};

// A leg of Scan_Value x 50 ms (here 2: 100 ms, ten 10 ms steps) at ~1000 pulses per second,
// then the other way. A leg one step too long or short moves the reversal by 10 ms; a scan
// that stops at a reversal leaves a gap in the pulse train.
TEST_P(ScanTest, LegsAlternateAtTheLegTime) {
  const ScanCase &c = GetParam();
  boot();
  const Picos t0 = send(scan(c.mode, 2), us(100));
  b().run_for(ms(15));
  EXPECT_EQ(b().pin(Port::B, c.dir), c.first_dir);
  b().run_until(t0 + ms(440));
  const Picos end = b().now();

  std::vector<Picos> flips;
  for (const Edge &e : changes(Port::B, c.dir)) {
    if (e.t >= t0) flips.push_back(e.t);
  }
  // The horizontal scan's first step raises its line; the vertical one's first leg keeps the
  // low level it already has.
  if (c.first_dir) flips.erase(flips.begin());
  ASSERT_GE(flips.size(), 3u);
  for (size_t i = 1; i < flips.size(); ++i) {
    EXPECT_NEAR(to_ms(flips[i] - flips[i - 1]), 100.0, 5.0) << "leg " << i;
  }
  const std::vector<Picos> r = rises(c.step, t0, end);
  ASSERT_GE(r.size(), 400u);
  EXPECT_NEAR(rate_hz(c.step, r.front(), end), output_hz(1000), output_hz(1000) * 0.002);
  // The output runs through every reversal: the reversing pass changes nothing and the next
  // step keeps the rate.
  EXPECT_LT(to_ms(longest_interval(c.step, r.front(), end)), 1.05);
  EXPECT_EQ(rise_count(c.other_step, 0, end), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanTest, ::testing::ValuesIn(kScanCases), RowName());

// A stop-all value keeps the horizontal scan's phase and time count, so it resumes its leg;
// manual mode or the other scan clears them, so it restarts rightward with a full leg.
struct ModeChangeCase {
  const char *name;
  uint8_t via;
  bool resumes;
  double lag_ms;  // a step of the other scan under way when the frame lands finishes first
};

void PrintTo(const ModeChangeCase &row, std::ostream *os) {
  *os << row.name;
}

const ModeChangeCase kModeChanges[] = {
    {"via_stop_7_resumes", 7, true, 0},
    {"via_stop_255_resumes", 255, true, 0},
    {"via_vertical_restarts", 2, false, 10},
    {"via_manual_restarts", 0, false, 0},
};

class ModeChangeTest : public SystemTest, public ::testing::WithParamInterface<ModeChangeCase> {};

TEST_P(ModeChangeTest, ScanStateKeptOrCleared) {
  const ModeChangeCase &c = GetParam();
  boot();
  send(scan(1, 4), us(100));  // 200 ms legs
  b().run_until([this] { return b().global_i32("Time_Sum_TH") >= 100; }, ms(200), us(100));
  // The pass under way when the frame lands still finishes its step.
  send(Command{4, c.via, 0, 0, 0}, ms(12));
  const int saved = b().global_i32("Time_Sum_TH");
  b().run_for(ms(30));
  if (c.resumes) {
    EXPECT_GE(saved, 100);
    EXPECT_EQ(b().global_i32("Time_Sum_TH"), saved);
    EXPECT_EQ(b().global_i32("Hori_Flag"), 0);
    EXPECT_EQ(rise_count(kYStep, b().now() - ms(20), b().now()), 0u) << "stop-all left Y running";
  } else {
    EXPECT_EQ(b().global_i32("Time_Sum_TH"), 0);
  }

  const Picos back = send(scan(1, 4), us(10));
  ASSERT_TRUE(b().pin(Port::B, kYDir)) << "the first leg runs right";
  b().run_until([this] { return !b().pin(Port::B, kYDir); }, ms(400), us(50));
  ASSERT_FALSE(b().pin(Port::B, kYDir)) << "never reversed";
  // What is left of the leg, then one 10 ms step into the new leg before the line flips.
  const double remaining = c.resumes ? 200.0 - saved : 200.0;
  const double took = to_ms(b().now() - back);
  EXPECT_GE(took, remaining + 10.0 - 4.0);
  EXPECT_LE(took, remaining + 10.0 + 4.0 + c.lag_ms);
}

INSTANTIATE_TEST_SUITE_P(Scan, ModeChangeTest, ::testing::ValuesIn(kModeChanges), RowName());

}  // namespace
}  // namespace systest
