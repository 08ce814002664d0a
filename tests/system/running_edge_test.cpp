// Edge cases of manual jog shown from a running axis rather than from rest: the dead band, a
// tie and a jog blocked by its switch each stop an axis already running; a command frame sent
// twice changes nothing on the pins; and a frame landing at any instant of a control-loop pass
// gives only the outcomes the design allows, with the pass after it acting on the new command
// alone.
#include <cmath>
#include <ostream>
#include <cstdio>

#include "system_fixture.h"

namespace systest {
namespace {

struct StopCase {
  const char *name;
  int engaged;  // switch held engaged throughout, -1 for none
  Command running, then;
  int pin;  // the step output that was running
};

void PrintTo(const StopCase &row, std::ostream *os) {
  *os << row.name;
}

const StopCase kStops[] = {
    {"dead_band_stops_running_x", -1, manual(120, 0), manual(50, 0), kXStep},
    {"dead_band_stops_running_y", -1, manual(0, -120), manual(0, -50), kYStep},
    {"tie_stops_running_x", -1, manual(120, 0), manual(100, -100), kXStep},
    {"tie_stops_running_y", -1, manual(0, 120), manual(-100, 100), kYStep},
    {"blocked_jog_stops_running_x", kForward, manual(-120, 0), manual(120, 0), kXStep},
    {"blocked_jog_stops_running_y", kLeft, manual(0, -120), manual(0, 120), kYStep},
};

class RunningStopTest : public SystemTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(RunningStopTest, StopsTheRunningAxis) {
  const StopCase &c = GetParam();
  if (c.engaged >= 0) b().set_switch(c.engaged, false);
  boot();
  send(c.running, ms(5));
  ASSERT_GT(measure_hz(c.pin, ms(20)), 0.0) << "the axis never ran";
  send(c.then, ms(2));
  const Picos from = b().now();
  b().run_for(ms(40));
  EXPECT_EQ(rise_count(kXStep, from, b().now()), 0u) << "X still steps";
  EXPECT_EQ(rise_count(kYStep, from, b().now()), 0u) << "Y still steps";
}

INSTANTIATE_TEST_SUITE_P(Manual, RunningStopTest, ::testing::ValuesIn(kStops), RowName());

struct RepeatCase {
  const char *name;
  Command command;
};

void PrintTo(const RepeatCase &row, std::ostream *os) {
  *os << row.name;
}

const RepeatCase kRepeats[] = {
    {"x_jog", manual(120, 0)},
    {"y_jog", manual(0, -200)},
    {"stop", Command{0, 3, 0, 0, 0}},
};

class RepeatTest : public SystemTest, public ::testing::WithParamInterface<RepeatCase> {};

// The same frame a second time: the step trains keep their period without a glitch and no
// other line changes.
TEST_P(RepeatTest, SecondIdenticalFrameChangesNothingOnThePins) {
  const RepeatCase &c = GetParam();
  boot();
  send(c.command, ms(20));
  const Picos from = b().now();
  const size_t dir_x = changes(Port::B, kXDir).size(), dir_y = changes(Port::B, kYDir).size();
  const size_t start = changes(Port::B, kStart).size();
  send(c.command, ms(1));
  b().run_for(ms(30));
  const Picos to = b().now();
  EXPECT_EQ(changes(Port::B, kXDir).size(), dir_x) << "X direction line moved";
  EXPECT_EQ(changes(Port::B, kYDir).size(), dir_y) << "Y direction line moved";
  EXPECT_EQ(changes(Port::B, kStart).size(), start) << "start line moved";
  for (int pin : {kXStep, kYStep}) {
    const std::vector<Picos> r = rises(pin, from, to);
    for (size_t i = 2; i < r.size(); ++i) {
      const Picos a = r[i] - r[i - 1], p = r[1] - r[0];
      EXPECT_LE(a > p ? a - p : p - a, 1'000'000u)
          << "PB" << pin << " period changed at edge " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Manual, RepeatTest, ::testing::ValuesIn(kRepeats), RowName());

// A Y jog runs; an X jog frame then ends on the wire (and its receive interrupt runs) at one of
// kInstants instants spread over one control-loop pass. The jog computes both rates from the
// demands it read first and reads the demands again for each case test, so the pass the frame
// lands in may act on the old command, on the new one, use the old rate with the new case, or
// fall through to the last case and stop both axes. Whatever it did, the pass after it acts on
// the new command alone: X runs forward at its jog rate, and Y, the losing axis, either keeps
// its output (at the period X's setter now shares) or stays stopped.
constexpr int kInstants = 40;

class PassInstantTest : public SystemTest, public ::testing::WithParamInterface<int> {
 public:
  static int stopped_y;  // rows in which Y ended stopped, for the figure
  static int rows;
  static void TearDownTestSuite() {
    std::printf(
        "[ figure ] X jog frame landing across a pass of a Y jog: Y stopped in %d of %d "
        "arrival instants\n",
        stopped_y, rows);
  }
};
int PassInstantTest::stopped_y = 0;
int PassInstantTest::rows = 0;

TEST_P(PassInstantTest, EveryOutcomeIsAllowedAndThePassAfterActsOnTheNewCommand) {
  boot();
  send(manual(0, -120), ms(5));
  // Two consecutive entries of the Y setter give the pass and its length.
  ASSERT_EQ(b().run_to_function("MsetHz_2", ms(1)), vboard::StopReason::kBreakpoint);
  const Picos t1 = b().now();
  ASSERT_EQ(b().run_to_function("MsetHz_2", ms(1)), vboard::StopReason::kBreakpoint);
  const Picos pass = b().now() - t1;
  ASSERT_GT(pass, 0u);
  const CanFrame f = command_frame(manual(120, 0));
  const Picos wire = vboard::Board::can_frame_span(f);
  // Passes repeat with the same length: the one a whole number of passes after the frame's
  // start, placed so the frame ends at the row's share of it.
  const Picos passes_ahead = wire / pass + 2;
  const Picos arrival =
      b().now() + passes_ahead * pass + pass * static_cast<Picos>(GetParam()) / kInstants;
  const Picos end = b().inject_can_frame(arrival - wire, f);
  ASSERT_EQ(end, arrival);
  b().run_until(arrival);

  // Within a few passes of the frame, the X setter is called with the new rate.
  const uint16_t want = 1200;
  bool acted = false;
  for (int i = 0; i < 8 && !acted; ++i) {
    if (b().run_to_function("MsetHz_1", 4 * pass + us(20)) != vboard::StopReason::kBreakpoint)
      break;
    acted = (b().reg(vboard::CoreReg::R0) & 0xFFFFu) == want;
  }
  EXPECT_TRUE(acted) << "no pass after the frame set X to " << want;
  EXPECT_LT(to_ms(b().now() - arrival), 0.05) << "acted late";

  b().run_for(ms(5));
  const Picos from = b().now();
  b().run_for(ms(30));
  EXPECT_NEAR(rate_hz(kXStep, from, b().now()), jog_hz(120), jog_hz(120) * 0.002) << "X rate";
  EXPECT_TRUE(b().pin(Port::B, kXDir)) << "X forward";
  const double y = rate_hz(kYStep, from, b().now());
  const bool y_stopped = rise_count(kYStep, from, b().now()) == 0;
  EXPECT_TRUE(y_stopped || std::abs(y - jog_hz(120)) <= jog_hz(120) * 0.002)
      << "Y at " << y << " Hz: neither stopped nor at the shared period";
  EXPECT_TRUE(b().pin(Port::B, kYDir)) << "Y direction line changed";
  ++rows;
  if (y_stopped) ++stopped_y;
}

INSTANTIATE_TEST_SUITE_P(Manual, PassInstantTest, ::testing::Range(0, kInstants));

}  // namespace
}  // namespace systest
