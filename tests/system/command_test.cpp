// Command frames end to end: from the wire through the receive interrupt to the step and
// direction pins, in manual jog and the stop modes, and what the receive path drops or keeps.
#include <tuple>
#include <ostream>

#include "system_fixture.h"

namespace systest {
namespace {

constexpr double kTol = 0.002;  // relative: the model's edges are exact, windows are short

// Expected output of one axis: 0 Hz means no step pulses at all.
struct AxisOut {
  double hz;
  bool dir;
};

struct JogCase {
  const char *name;
  int x, y;
  int engaged;  // end switch held engaged, -1 for none
  AxisOut x_out, y_out;
};

void PrintTo(const JogCase &row, std::ostream *os) {
  *os << row.name;
}

const JogCase kJogCases[] = {
    // Rates and directions per axis: X SET = forward, Y SET = right.
    {"x_forward_100", 100, 0, -1, {jog_hz(100), true}, {0, false}},
    {"x_backward_255", -255, 0, -1, {jog_hz(255), false}, {0, false}},
    {"y_left_51", 0, 51, -1, {0, false}, {jog_hz(51), false}},
    {"y_right_200", 0, -200, -1, {0, false}, {jog_hz(200), true}},
    // Dead band: 50 never moves, 51 does (above); the sign makes no difference.
    {"x_dead_band_50", 50, 0, -1, {0, false}, {0, false}},
    {"y_dead_band_minus_50", 0, -50, -1, {0, false}, {0, false}},
    // Dominance is strict: a tie stops both, one unit more wins.
    {"tie_stops_both", 100, -100, -1, {0, false}, {0, false}},
    {"x_wins_by_one", 120, -119, -1, {jog_hz(120), true}, {0, false}},
    {"y_wins_by_one", -119, 120, -1, {0, false}, {jog_hz(120), false}},
    // A dominant demand inside the dead band stops both axes.
    {"dominant_in_dead_band", 50, 49, -1, {0, false}, {0, false}},
    // Each direction is stopped by its own switch only (a swapped switch map moves here).
    {"forward_switch_stops_forward", 120, 0, kForward, {0, false}, {0, false}},
    {"forward_switch_lets_backward", -120, 0, kForward, {jog_hz(120), false}, {0, false}},
    {"backward_switch_stops_backward", -120, 0, kBackward, {0, false}, {0, false}},
    {"left_switch_stops_left", 0, 120, kLeft, {0, false}, {0, false}},
    {"left_switch_lets_right", 0, -120, kLeft, {0, false}, {jog_hz(120), true}},
    {"right_switch_stops_right", 0, -120, kRight, {0, false}, {0, false}},
};

class JogTest : public SystemTest, public ::testing::WithParamInterface<JogCase> {};

TEST_P(JogTest, DrivesTheDominantAxis) {
  const JogCase &c = GetParam();
  if (c.engaged >= 0) b().set_switch(c.engaged, false);
  boot();
  send(manual(c.x, c.y), ms(5));
  const Picos from = b().now();
  b().run_for(ms(40));
  const Picos to = b().now();
  for (const auto &[pin, dir_pin, want, axis] :
       {std::tuple{kXStep, kXDir, c.x_out, "X"}, std::tuple{kYStep, kYDir, c.y_out, "Y"}}) {
    if (want.hz == 0) {
      EXPECT_EQ(rise_count(pin, 0, to), 0u) << axis << " moved";
    } else {
      EXPECT_NEAR(rate_hz(pin, from, to), want.hz, want.hz * kTol) << axis << " rate";
      EXPECT_EQ(b().pin(Port::B, dir_pin), want.dir) << axis << " direction";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Manual, JogTest, ::testing::ValuesIn(kJogCases), RowName());

// Both axes running: Y started towards the right, then X made dominant (Y keeps running
// because manual jog leaves the other axis alone).
class RunningTest : public SystemTest {
 public:
  void run_both() {
    boot();
    send(manual(0, -100), ms(3));
    send(manual(100, -50), ms(3));
    ASSERT_GT(measure_hz(kXStep, ms(10)), 0.0);
    ASSERT_GT(measure_hz(kYStep, ms(10)), 0.0);
  }
};

struct StopCase {
  const char *name;
  uint8_t mode;
};

void PrintTo(const StopCase &row, std::ostream *os) {
  *os << row.name;
}

const StopCase kStopCases[] = {{"mode_3", 3}, {"mode_9", 9}, {"mode_255", 255}};

class StopModeTest : public RunningTest, public ::testing::WithParamInterface<StopCase> {};

// Any mode value without a handler stops both axes on every pass, and the rest of the frame is
// still taken in.
TEST_P(StopModeTest, StopsBothAxes) {
  run_both();
  send(Command{7, GetParam().mode, 100, -50, 33}, ms(2));
  const Picos from = b().now();
  b().run_for(ms(30));
  EXPECT_EQ(rise_count(kXStep, from, b().now()), 0u);
  EXPECT_EQ(rise_count(kYStep, from, b().now()), 0u);
  EXPECT_EQ(tim4(Tim4Map::CCER) & (Tim4Map::kCcerCc1e | Tim4Map::kCcerCc2e), 0u);
  EXPECT_EQ(tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen, 0u)
      << "counter left running with both channels off";
  EXPECT_EQ(b().global_i32("Clean_Swi"), 7);
  EXPECT_EQ(b().global_i32("Hz_Adjust"), 33);
  EXPECT_EQ(b().global_i32("Scan_Hor1_Ver2"), GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Stop, StopModeTest, ::testing::ValuesIn(kStopCases), RowName());

// TIM4 has one period for both channels: whichever setter ran last sets both frequencies,
// while each channel keeps the compare value its own setter wrote.
struct SharedCase {
  const char *name;
  int y;
  double x_hz;  // 0: X held (its compare value lies above the new period)
};

void PrintTo(const SharedCase &row, std::ostream *os) {
  *os << row.name;
}

const SharedCase kSharedCases[] = {
    {"longer_period_slows_x", 80, jog_hz(80)},
    {"period_below_x_compare_holds_x_high", 255, 0},
};

class SharedPeriodTest : public SystemTest, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(SharedPeriodTest, XRunsAtYsPeriod) {
  const SharedCase &c = GetParam();
  boot();
  send(manual(100, 0), ms(3));
  send(manual(0, c.y), ms(3));
  const Picos from = b().now();
  b().run_for(ms(30));
  EXPECT_NEAR(rate_hz(kYStep, from, b().now()), jog_hz(c.y), jog_hz(c.y) * kTol);
  if (c.x_hz > 0) {
    EXPECT_NEAR(rate_hz(kXStep, from, b().now()), c.x_hz, c.x_hz * kTol);
  } else {
    EXPECT_EQ(rise_count(kXStep, from, b().now()), 0u);
    EXPECT_TRUE(b().pin(Port::B, kXStep)) << "X output should sit high (compare above period)";
  }
  EXPECT_EQ(tim4(Tim4Map::CCER) & (Tim4Map::kCcerCc1e | Tim4Map::kCcerCc2e), 0x11u)
      << "both channels stay enabled";
}

INSTANTIATE_TEST_SUITE_P(Manual, SharedPeriodTest, ::testing::ValuesIn(kSharedCases), RowName());

// Which frames count as a command. Every one is read out of the FIFO; only a standard data
// frame 0x10 with bytes 0 to 6 present is acted on. The remote and short rows are the
// controller's own rule beyond the bare identifier check: such frames carry no valid bytes.
struct FrameCase {
  const char *name;
  uint32_t id;
  bool extended, remote;
  uint8_t dlc;
  bool acted_on;
};

void PrintTo(const FrameCase &row, std::ostream *os) {
  *os << row.name;
}

const FrameCase kFrameCases[] = {
    {"command", 0x10, false, false, 8, true},
    {"seven_bytes", 0x10, false, false, 7, true},
    {"dlc_9_means_8", 0x10, false, false, 9, true},
    {"foreign_id_0x11", 0x11, false, false, 8, false},
    {"id_0x410_same_low_bits", 0x410, false, false, 8, false},
    {"extended_0x10", 0x10, true, false, 8, false},
    {"remote_0x10", 0x10, false, true, 8, false},
    {"six_bytes", 0x10, false, false, 6, false},
    {"no_bytes", 0x10, false, false, 0, false},
};

class FrameTest : public SystemTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, OnlyCommandFramesAct) {
  const FrameCase &c = GetParam();
  boot();
  send(manual(100, 0), ms(3));
  const uint64_t received = b().soc().can_frames_received();
  CanFrame f = command_frame(Command{9, 3, 0, 0, 77});  // stop-all, leg 9, Hz_Adjust 77
  f.id = c.id;
  f.extended = c.extended;
  f.remote = c.remote;
  f.dlc = c.dlc;
  send(f, ms(2));
  EXPECT_EQ(b().soc().can_frames_received(), received + 1) << "every frame passes the filter";
  EXPECT_EQ(can(0x0C) & 3u, 0u) << "frame left in FIFO 0 (not released)";
  const double hz = measure_hz(kXStep, ms(20));
  if (c.acted_on) {
    EXPECT_EQ(hz, 0.0) << "the stop command was not acted on";
    EXPECT_EQ(b().global_i32("Scan_Hor1_Ver2"), 3);
    EXPECT_EQ(b().global_i32("Hz_Adjust"), 77);
  } else {
    EXPECT_NEAR(hz, jog_hz(100), jog_hz(100) * kTol) << "an ignored frame changed the output";
    EXPECT_EQ(b().global_i32("Scan_Hor1_Ver2"), 0);
    EXPECT_EQ(b().global_i32("Clean_Swi"), 0);
    EXPECT_EQ(b().global_i32("Hz_Adjust"), 0);
    EXPECT_EQ(b().global_i32("Rise_down_XX"), 100);
  }
}

INSTANTIATE_TEST_SUITE_P(Receive, FrameTest, ::testing::ValuesIn(kFrameCases), RowName());

// The positive byte of a demand pair wins when both are set; decoding the pair the other
// way round drives the opposite direction.
TEST_F(SystemTest, PositiveByteOfADemandPairWins) {
  boot();
  CanFrame f = command_frame(manual(0, 0));
  f.data[2] = 40;   // forward 40: inside the dead band
  f.data[3] = 200;  // backward 200: ignored
  f.data[4] = 0;
  f.data[5] = 0;
  send(f, ms(2));
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 40);
  EXPECT_EQ(measure_hz(kXStep, ms(20)), 0.0);
}

// Frames back to back at full bus load: the receive interrupt empties the FIFO faster than
// frames arrive, so none is lost and the last one is in force.
TEST_F(SystemTest, BurstAtFullBusLoadLosesNothing) {
  boot();
  int irq_entries = 0;
  b().on_exception(
      [&](const vboard::ExceptionRecord &r) { irq_entries += r.exception == kCanExc; });
  const uint64_t received = b().soc().can_frames_received();
  constexpr int kFrames = 12;
  Picos at = b().now();
  for (int i = 0; i < kFrames; ++i) {
    at = b().inject_can_frame(at, command_frame(manual(60 + 10 * i, 0)));
  }
  b().run_until(at + ms(3));
  EXPECT_EQ(b().soc().can_frames_received(), received + kFrames);
  EXPECT_EQ(b().soc().can_frames_overrun(), 0u);
  EXPECT_EQ(irq_entries, kFrames) << "one interrupt per frame";
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 60 + 10 * (kFrames - 1));
  EXPECT_NEAR(measure_hz(kXStep, ms(10)), jog_hz(170), jog_hz(170) * kTol);
}

// With the receive interrupt masked (PRIMASK) the FIFO fills: three frames are held, and each
// later one overwrites the last held (the FIFO is not locked), so the newest frame still wins
// once the interrupt runs. A locked FIFO would keep frame 3 and run at its rate.
TEST_F(SystemTest, OverrunKeepsTheNewestFrame) {
  boot();
  int irq_entries = 0;
  b().on_exception(
      [&](const vboard::ExceptionRecord &r) { irq_entries += r.exception == kCanExc; });
  b().set_reg(vboard::CoreReg::PRIMASK, 1);
  const int demands[] = {60, 70, 80, 150, 200};
  Picos at = b().now();
  for (int d : demands) at = b().inject_can_frame(at, command_frame(manual(d, 0)));
  b().run_until(at + ms(1));
  EXPECT_EQ(irq_entries, 0) << "the mask did not hold";
  EXPECT_EQ(can(0x0C) & 0x1Bu, 0x1Bu) << "FIFO 0 should hold 3 with FULL and FOVR set";
  EXPECT_EQ(b().soc().can_frames_overrun(), 2u);
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 0);

  b().set_reg(vboard::CoreReg::PRIMASK, 0);
  b().run_for(ms(3));
  EXPECT_EQ(irq_entries, 3);
  EXPECT_EQ(can(0x0C) & 3u, 0u);
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 200);
  EXPECT_NEAR(measure_hz(kXStep, ms(10)), jog_hz(200), jog_hz(200) * kTol);
}

// A frame at another bit rate never completes in the controller's bit timing: not received,
// no interrupt, no movement.
struct RateCase {
  const char *name;
  uint32_t bitrate;
};

void PrintTo(const RateCase &row, std::ostream *os) {
  *os << row.name;
}

const RateCase kRateCases[] = {{"kbit_125", 125'000}, {"kbit_250", 250'000}, {"mbit_1", 1'000'000}};

class WrongRateTest : public SystemTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(WrongRateTest, FrameIsNeverReceived) {
  boot();
  const uint64_t received = b().soc().can_frames_received();
  send(command_frame(manual(100, 0)), ms(2), GetParam().bitrate);
  EXPECT_EQ(b().soc().can_frames_received(), received);
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 0);
  EXPECT_EQ(measure_hz(kXStep, ms(10)), 0.0);
  // The controller still listens at its own rate afterwards.
  send(manual(100, 0), ms(3));
  EXPECT_NEAR(measure_hz(kXStep, ms(10)), jog_hz(100), jog_hz(100) * kTol);
}

INSTANTIATE_TEST_SUITE_P(Bus, WrongRateTest, ::testing::ValuesIn(kRateCases), RowName());

}  // namespace
}  // namespace systest
