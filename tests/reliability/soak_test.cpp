// Soak: a minute of emulated time per mode at full bus load, valid commands and frames the
// firmware must ignore mixed at random (seeded), end switches toggling. The firmware must keep
// running, take every frame, stay inside its stack, never drive into an engaged switch, keep
// its setters' flags in step with the channels, and finally do what the last command says.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include "board_fixture.h"

namespace rel {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

namespace {

constexpr Picos kSoak = ms(60'000);
constexpr Picos kChunk = ms(50);  // frames are queued this far ahead of the emulation

class SoakTest : public BoardTest, public ::testing::WithParamInterface<SoakMode> {
 protected:
  std::mt19937 rng_;

  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  uint8_t byte() { return static_cast<uint8_t>(uniform(0, 255)); }

  // A command of this soak's mode (scans with a leg of at least one unit, so they step), or,
  // two times in five, a frame the firmware must read and drop, with random data that would
  // select any mode if it were taken.
  CanFrame random_frame() {
    const SoakMode &c = GetParam();
    if (uniform(0, 4) >= 2) {
      Command cmd;
      cmd.mode = static_cast<uint8_t>(uniform(c.mode_lo, c.mode_hi));
      cmd.leg = static_cast<uint8_t>(cmd.mode == 1 || cmd.mode == 2 ? uniform(1, 255) : byte());
      cmd.x = uniform(-255, 255);
      cmd.y = uniform(-255, 255);
      cmd.hz = byte();
      return command_frame(cmd);
    }
    CanFrame f;
    for (uint8_t &d : f.data) d = byte();
    f.dlc = 8;
    switch (uniform(0, 3)) {
      case 0:  // another node's identifier
        f.id = static_cast<uint32_t>(uniform(0, 0x7FF));
        if (f.id == 0x10) f.id = 0x11;
        break;
      case 1:  // an extended identifier, 0x10 among them
        f.extended = true;
        f.id = uniform(0, 1) ? 0x10u : static_cast<uint32_t>(uniform(0, 0x1FFFFFFF));
        break;
      case 2:  // a remote request for the command
        f.id = 0x10;
        f.remote = true;
        break;
      default:  // a command too short to hold bytes 0..6
        f.id = 0x10;
        f.dlc = static_cast<uint8_t>(uniform(0, 6));
        break;
    }
    return f;
  }

  // Now and then an end switch engages for 5..300 ms.
  void plan_switches(Picos from, Picos to) {
    for (Picos t = from + ms(static_cast<uint64_t>(uniform(20, 150))); t < to;
         t += ms(static_cast<uint64_t>(uniform(50, 400)))) {
      const int sw = kSwitches[uniform(0, 3)];
      switch_at(t, sw, false);
      switch_at(t + ms(static_cast<uint64_t>(uniform(5, 300))), sw, true);
    }
  }

  // The setters' started flags (statics inside them) against the channels' output enables.
  // Only meaningful in thread mode outside the setters, where no update is half done.
  int flag_checks_ = 0;
  void check_setter_flags() {
    if ((b().reg(vboard::CoreReg::XPSR) & 0x1FFu) != 0) return;
    const std::string fn = b().cpu().image()->function_at(b().reg(vboard::CoreReg::PC));
    if (fn.find("MsetHz") != std::string::npos || fn.find("Set_Channel_Rate") != std::string::npos)
      return;
    const uint32_t ccer = tim4(Tim4Map::CCER);
    EXPECT_EQ(b().global_u8("_ZZ8MsetHz_1E8Mstate_1"), (ccer & 0x1u) ? 1 : 0)
        << "X setter's flag against CC1E at " << to_s(b().now()) << " s in " << fn;
    EXPECT_EQ(b().global_u8("_ZZ8MsetHz_2E8Mstate_2"), (ccer & 0x10u) ? 1 : 0)
        << "Y setter's flag against CC2E at " << to_s(b().now()) << " s in " << fn;
    ++flag_checks_;
  }
};

TEST_P(SoakTest, MinuteAtFullBusLoad) {
  const SoakMode &c = GetParam();
  rng_.seed(c.seed);
  const auto wall0 = std::chrono::steady_clock::now();
  boot();
  const Picos start = b().now();
  const Picos end = start + kSoak;

  uint64_t sent = 0, commands = 0;
  Command last;
  bool any_command = false;
  Picos wire = start;  // where the next frame starts: right after the last one
  while (wire < end) {
    const Picos chunk_end = std::min(wire + kChunk, end);
    plan_switches(wire, chunk_end);
    while (wire < chunk_end) {
      const CanFrame f = random_frame();
      wire = b().inject_can_frame(wire, f);
      ++sent;
      Command cmd;
      if (decode_command(f, &cmd)) {
        last = cmd;
        any_command = true;
        ++commands;
      }
    }
    b().run_until(wire);
    ASSERT_FALSE(b().halted()) << "halted at " << to_s(b().now()) << " s in "
                               << b().halt_info().function << ": " << b().halt_info().reason;
    check_setter_flags();
  }
  ASSERT_TRUE(any_command);

  // The burst is over: every switch free, then the last command must show on the pins.
  for (int sw : kSwitches) set_switch(sw, true);
  b().run_for(ms(30));
  const Picos from = b().now();
  b().run_for(ms(200));
  const Picos to = b().now();
  ASSERT_FALSE(b().halted());
  const auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  // Every frame on the wire was taken: the receive interrupt empties FIFO 0 far faster than
  // frames arrive, so the three-message FIFO never has to drop one.
  EXPECT_EQ(b().soc().can_frames_received(), sent);
  EXPECT_EQ(b().soc().can_frames_overrun(), 0u);
  const uint32_t stack = b().peak_stack_depth();
  EXPECT_LE(stack, kStackReservation) << "stack grew past its reservation";
  EXPECT_EQ(steps_into_engaged_switch(), 0u) << first_step_into_switch();

  EXPECT_EQ(b().global_i32("Scan_Hor1_Ver2"), last.mode);
  EXPECT_EQ(b().global_i32("Clean_Swi"), last.leg);
  EXPECT_EQ(b().global_i32("Rise_down_XX"), last.x);
  EXPECT_EQ(b().global_i32("Turn_Left_Right_YY"), last.y);
  EXPECT_EQ(b().global_i32("Hz_Adjust"), last.hz);

  const double x_hz = rate_hz(kXStep, from, to), y_hz = rate_hz(kYStep, from, to);
  if (c.mode_lo == 0) {
    // The dominant axis beyond the dead band jogs; the other one may still run from an
    // earlier command, at whatever the shared period makes of it, so it is not judged.
    const unsigned sx = 10u * static_cast<unsigned>(std::abs(last.x));
    const unsigned sy = 10u * static_cast<unsigned>(std::abs(last.y));
    if (std::abs(last.x) > 50 && sx > sy) {
      EXPECT_NEAR(x_hz, output_hz(sx), output_hz(sx) * 0.002);
      EXPECT_EQ(b().pin(Port::B, kXDir), last.x > 0);
    } else if (std::abs(last.y) > 50 && sy > sx) {
      EXPECT_NEAR(y_hz, output_hz(sy), output_hz(sy) * 0.002);
      EXPECT_EQ(b().pin(Port::B, kYDir), last.y < 0);
    } else {
      EXPECT_EQ(rise_count(kXStep, from, to) + rise_count(kYStep, from, to), 0u)
          << "no axis qualifies";
    }
  } else if (c.mode_lo == 1) {
    EXPECT_NEAR(y_hz, output_hz(1000), 1.0);
    EXPECT_EQ(rise_count(kXStep, start, to), 0u) << "the horizontal scan never drives X";
  } else if (c.mode_lo == 2) {
    EXPECT_NEAR(x_hz, output_hz(1000), 1.0);
    EXPECT_EQ(rise_count(kYStep, start, to), 0u) << "the vertical scan never drives Y";
  } else {
    EXPECT_EQ(rise_count(kXStep, 0, to) + rise_count(kYStep, 0, to), 0u)
        << "stop-all let a pulse out";
  }

  const double emulated = to_s(to);
  printf(
      "[ soak %s ] %.1f s emulated in %.1f s wall (%.2f x real time); %llu frames "
      "(%llu commands), %llu received, %llu overrun; peak stack %u of %u bytes; "
      "%d setter flag checks; %.1f s skipped ahead\n",
      c.name, emulated, wall, emulated / wall, static_cast<unsigned long long>(sent),
      static_cast<unsigned long long>(commands),
      static_cast<unsigned long long>(b().soc().can_frames_received()),
      static_cast<unsigned long long>(b().soc().can_frames_overrun()), stack, kStackReservation,
      flag_checks_, to_s(b().cpu().skipped()));
}

INSTANTIATE_TEST_SUITE_P(Modes, SoakTest, ::testing::ValuesIn(kSoakModes), RowName());

}  // namespace
}  // namespace rel
