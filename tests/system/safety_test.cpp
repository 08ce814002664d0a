// The controller's protections beyond the bare mode handlers, seen on the pins: no axis is
// driven on towards an engaged end switch, and a retune never leaves a gap in the pulses.
#include "system_fixture.h"

namespace systest {
namespace {

// Manual jog drives one axis and leaves the other as it was. The one left running must still
// stop at the switch its direction line points at (and only at that one).
struct LeftRunningCase {
  const char *name;
  Command first, second;  // `first` starts the axis that is then left running
  int engaged;
  int left_step, other_step;
  bool stops;
};

void PrintTo(const LeftRunningCase &row, std::ostream *os) {
  *os << row.name;
}

const LeftRunningCase kLeftRunning[] = {
    {"y_left_stops_at_left_switch", manual(0, 100), manual(150, 100), kLeft, kYStep, kXStep, true},
    {"y_left_ignores_right_switch", manual(0, 100), manual(150, 100), kRight, kYStep, kXStep,
     false},
    {"x_forward_stops_at_forward_switch", manual(100, 0), manual(0, -150), kForward, kXStep, kYStep,
     true},
    {"x_forward_ignores_backward_switch", manual(100, 0), manual(0, -150), kBackward, kXStep,
     kYStep, false},
};

class LeftRunningTest : public SystemTest, public ::testing::WithParamInterface<LeftRunningCase> {};

TEST_P(LeftRunningTest, StopsOnlyTowardsAnEngagedSwitch) {
  const LeftRunningCase &c = GetParam();
  boot();
  send(c.first, ms(3));
  send(c.second, ms(3));
  // The axis left running now steps at the other's period (150 per demand unit x 10).
  ASSERT_NEAR(measure_hz(c.left_step, ms(10)), jog_hz(150), jog_hz(150) * 0.002);
  const Picos engage = b().now() + us(500);
  b().set_switch_at(engage, c.engaged, false);
  b().run_until(engage + ms(30));
  const Picos end = b().now();
  // A manual pass lasts microseconds: the next one after the switch engages must act.
  if (c.stops) {
    EXPECT_EQ(rise_count(c.left_step, engage + us(100), end), 0u);
  } else {
    EXPECT_NEAR(rate_hz(c.left_step, engage, end), jog_hz(150), jog_hz(150) * 0.002);
  }
  EXPECT_NEAR(rate_hz(c.other_step, engage, end), jog_hz(150), jog_hz(150) * 0.002)
      << "the dominant axis must keep running";
}

INSTANTIATE_TEST_SUITE_P(Manual, LeftRunningTest, ::testing::ValuesIn(kLeftRunning), RowName());

struct ScanLimitCase {
  const char *name;
  uint8_t mode;
  int step, dir;
  int ahead, behind;  // the switch ahead on the first leg, and the one at the other end
  bool reversed_dir;  // direction level of the second leg
};

void PrintTo(const ScanLimitCase &row, std::ostream *os) {
  *os << row.name;
}

const ScanLimitCase kScanLimits[] = {
    {"horizontal", 1, kYStep, kYDir, kRight, kLeft, false},
    {"vertical", 2, kXStep, kXDir, kBackward, kForward, true},
};

class ScanLimitTest : public SystemTest, public ::testing::WithParamInterface<ScanLimitCase> {
 public:
  // Starts a long-legged scan, lets it take five steps and engages `switches` then.
  Picos scan_then_engage(std::initializer_list<int> switches) {
    const ScanLimitCase &c = GetParam();
    boot();
    send(scan(c.mode, 255), us(100));
    b().run_for(ms(55));
    const Picos engage = b().now() + us(300);
    for (int s : switches) b().set_switch_at(engage, s, false);
    return engage;
  }
};

// The pass running when the switch engages may finish its 10 ms step; the next pass stops the
// output at once, and the scan then reverses and moves away from the switch. Without the stop
// the reversing pass and the next step's wait gave ten more pulses into the switch.
TEST_P(ScanLimitTest, SwitchEngagingMidLegStopsThenReverses) {
  const ScanLimitCase &c = GetParam();
  const Picos engage = scan_then_engage({c.ahead});
  b().run_until([&] { return b().pin(Port::B, c.dir) == c.reversed_dir; }, ms(60), us(20));
  ASSERT_EQ(b().pin(Port::B, c.dir), c.reversed_dir) << "the scan did not reverse";
  const Picos flip = changes_to(c.dir, c.reversed_dir, engage, b().now()).at(0);
  EXPECT_EQ(rise_count(c.step, engage + ms(10) + us(100), flip), 0u)
      << "pulses towards the engaged switch after the next pass";
  EXPECT_LT(to_ms(flip - engage), 21.0);
  // Away from the switch it steps again at the scan rate.
  b().run_for(ms(30));
  EXPECT_NEAR(rate_hz(c.step, flip, b().now()), output_hz(1000), output_hz(1000) * 0.002);
}

// Both switches of the scanned axis engaged: every pass reverses and the output, whichever
// way it points, stays stopped.
TEST_P(ScanLimitTest, BothSwitchesEngagedKeepsTheAxisStill) {
  const ScanLimitCase &c = GetParam();
  const Picos engage = scan_then_engage({c.ahead, c.behind});
  b().run_until(engage + ms(200));
  const Picos quiet = engage + ms(10) + us(100);
  EXPECT_EQ(rise_count(c.step, quiet, b().now()), 0u);
  EXPECT_TRUE(changes_to(c.dir, !c.reversed_dir, quiet, b().now()).empty());
  EXPECT_TRUE(changes_to(c.dir, c.reversed_dir, quiet, b().now()).empty());
}

INSTANTIATE_TEST_SUITE_P(Scan, ScanLimitTest, ::testing::ValuesIn(kScanLimits), RowName());

// A leg length of 0 makes every scan pass reverse without touching the pins, so an axis left
// running by manual mode carries on, but still stops at the switch it runs into.
TEST_F(SystemTest, LegLengthZeroStillStopsAtTheSwitch) {
  boot();
  send(manual(0, -100), ms(3));  // Y right
  send(scan(1, 0), ms(3));
  ASSERT_NEAR(measure_hz(kYStep, ms(20)), jog_hz(100), jog_hz(100) * 0.002)
      << "leg 0 must leave the running output alone";
  ASSERT_TRUE(b().pin(Port::B, kYDir));
  const Picos engage = b().now() + us(500);
  b().set_switch_at(engage, kRight, false);
  b().run_until(engage + ms(30));
  EXPECT_EQ(rise_count(kYStep, engage + us(100), b().now()), 0u);
  EXPECT_TRUE(b().pin(Port::B, kYDir));
}

// The period register applies at once. Written below a counter that already stands higher,
// the counter would run on to 65535 and wrap, a ~20 ms hole in the pulse train; the setter
// restarts the count instead. Also after a stop that froze the counter high.
struct RetuneCase {
  const char *name;
  bool stop_first;
};

void PrintTo(const RetuneCase &row, std::ostream *os) {
  *os << row.name;
}

const RetuneCase kRetunes[] = {{"running_510_to_2550_hz", false},
                               {"start_after_stop_with_counter_high", true}};

class RetuneTest : public SystemTest, public ::testing::WithParamInterface<RetuneCase> {};

TEST_P(RetuneTest, NoGapWhenThePeriodShrinks) {
  boot();
  send(manual(51, 0), ms(10));  // 510 Hz: period 6274
  // Catch the counter in the upper part of its period, well above the new 1254.
  b().run_until([this] { return tim4(Tim4Map::CNT) > 4000u; }, ms(5), us(2));
  if (GetParam().stop_first) {
    send(manual(0, 0), us(50));
    b().run_for(ms(5));
    ASSERT_EQ(tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen, 0u);
    ASSERT_GT(tim4(Tim4Map::CNT), 1254u) << "the stop should freeze the counter where it was";
  }
  const Picos before = b().now();
  // The frame lasts about 230 us, some 740 counts: the counter is still between the new
  // period and the old one when the setter writes the new period.
  const Picos end = send(manual(255, 0), us(20));
  b().run_for(ms(15));
  const std::vector<Picos> after = rises(kXStep, end, b().now());
  ASSERT_FALSE(after.empty());
  EXPECT_LT(to_ms(after.front() - end), 1.0) << "first pulse after the retune came late";
  if (!GetParam().stop_first) {
    EXPECT_LT(to_ms(longest_interval(kXStep, before - ms(4), b().now())), 2.0);
  }
  EXPECT_NEAR(rate_hz(kXStep, end + ms(2), b().now()), jog_hz(255), jog_hz(255) * 0.002);
}

INSTANTIATE_TEST_SUITE_P(Setter, RetuneTest, ::testing::ValuesIn(kRetunes), RowName());

}  // namespace
}  // namespace systest
