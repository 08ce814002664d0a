// Start-up as silicon sees it: SRAM holds no zeros at power-up and keeps its contents across a
// warm reset, so the image's own start-up must zero .bss and copy .data; the wait for the CAN
// controller to leave init mode on a dominant bus is bounded from the request; a bus loaded
// with frames faster than the wire carries them is a busy bus, not a stuck one.
#include <gtest/gtest.h>

#include <cstdio>

#include "board_support.h"

namespace boardtest {
namespace {

// Runs until the start line is up: the set-up is done and the control loop runs.
bool boot(Board &b, Picos timeout = ms(60)) {
  b.run_until([&] { return b.pin(Port::B, kStart); }, timeout, us(2));
  return b.pin(Port::B, kStart);
}

// Rising step edges per second on the pin over the next `window`.
double rate_over(Board &b, int pin, Picos window) {
  const Picos from = b.now();
  b.run_for(window);
  const auto n = b.rising_edges(Port::B, pin, from, b.now());
  return static_cast<double>(n) / to_s(window);
}

// What the set-up has made of the tick when it selects serial-wire debug, just before the clock
// switch: SysTick's reload and SystemCoreClock, an initialised variable (.data).
struct TickSetup {
  uint32_t load = 0, core_clock = 0;
};
TickSetup run_to_clock_switch(Board &b) {
  TickSetup t;
  b.run_until(
      [&] {
        if (b.soc().swj_cfg() != 2) return false;
        t.load = b.systick_load();
        t.core_clock = b.global_u32("SystemCoreClock");
        return true;
      },
      ms(20), 1);
  return t;
}

// A warm reset in the middle of a scan with both step outputs running (X jogged first, then
// a horizontal scan on Y) must come back as from power-up: manual mode, zero demands, both
// axes at rest, and a jog that works on each axis. Every mode flag and demand lives in .bss,
// and the reset keeps RAM, so a start-up that skipped the .bss fill resumes the scan; one that
// skipped the .data copy starts with the power-up pattern in its initialised variables.
TEST(StartupRam, WarmResetDuringAScanRestartsAtRest) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  const TickSetup cold = run_to_clock_switch(b);
  ASSERT_TRUE(boot(b)) << "no start-up from power-up";
  b.inject_can_frame(b.now(), command_frame(manual(120, 0)));
  b.run_for(ms(50));
  b.inject_can_frame(b.now(), command_frame(scan(1, 10)));
  b.run_for(ms(200));
  ASSERT_GT(b.rising_edges(Port::B, kYStep), 0u) << "the scan never ran";
  ASSERT_NE(b.global_i32("Scan_Hor1_Ver2"), 0) << "no scan under way to reset out of";

  b.reset();
  b.clear_edges();
  const TickSetup warm = run_to_clock_switch(b);
  EXPECT_EQ(warm.core_clock, cold.core_clock) << "SystemCoreClock kept from before the reset";
  EXPECT_EQ(warm.load, cold.load) << "the tick before the clock switch differs from power-up";
  ASSERT_TRUE(boot(b)) << "no start-up after the warm reset";
  b.run_for(ms(60));
  EXPECT_EQ(b.global_i32("Scan_Hor1_Ver2"), 0) << "not in manual mode after the reset";
  EXPECT_EQ(b.global_i32("Rise_down_XX"), 0);
  EXPECT_EQ(b.global_i32("Turn_Left_Right_YY"), 0);
  EXPECT_EQ(b.global_i32("Hori_Flag"), 0);
  EXPECT_EQ(b.global_i32("Time_Sum_TH"), 0);
  EXPECT_EQ(b.rising_edges(Port::B, kXStep), 0u) << "X moves after the reset";
  EXPECT_EQ(b.rising_edges(Port::B, kYStep), 0u) << "Y moves after the reset";

  b.inject_can_frame(b.now(), command_frame(manual(150, 0)));
  b.run_for(ms(30));
  EXPECT_NEAR(rate_over(b, kXStep, ms(200)), jog_hz(150), 15.0) << "X jog after the reset";
  EXPECT_TRUE(b.pin(Port::B, kXDir)) << "X jog forward";
  b.inject_can_frame(b.now(), command_frame(manual(0, -80)));
  b.run_for(ms(30));
  EXPECT_NEAR(rate_over(b, kYStep, ms(200)), jog_hz(80), 15.0) << "Y jog after the reset";
  EXPECT_TRUE(b.pin(Port::B, kYDir)) << "Y jog to the right";
}

// The same from power-up with RAM from several random seeds: the image must not depend on
// what SRAM happens to hold.
class StartupSeed : public ::testing::TestWithParam<uint64_t> {};

TEST_P(StartupSeed, PowerUpWithAnyRamContentsStartsAtRest) {
  const std::string elf = firmware_path();
  Board b;
  b.set_ram_seed(GetParam());
  b.load(elf);
  ASSERT_TRUE(boot(b));
  b.run_for(ms(50));
  EXPECT_FALSE(b.halted());
  EXPECT_EQ(b.global_i32("Scan_Hor1_Ver2"), 0);
  EXPECT_EQ(b.rising_edges(Port::B, kXStep) + b.rising_edges(Port::B, kYStep), 0u);
  EXPECT_EQ(b.global_u32("SystemCoreClock"), 32'000'000u);
}

INSTANTIATE_TEST_SUITE_P(Ram, StartupSeed, ::testing::Values(1u, 42u, 0xDEADBEEFu));

// Runs from power-up to the set-up's request to leave init mode (MCR.INRQ cleared after the
// initialisation set it), checked at every block; returns whether it came.
bool run_to_leave_init_request(Board &b) {
  vboard::Peripheral *can = b.soc().at(vboard::BxcanMap::kBase);
  auto inrq = [&] { return (can->read(vboard::BxcanMap::MCR, 4) & 1u) != 0; };
  if (b.run_to_function("MX_CAN_Init", ms(50)) != vboard::StopReason::kBreakpoint) return false;
  b.run_until(inrq, ms(10), 1);
  if (!inrq()) return false;
  b.run_until([&] { return !inrq(); }, ms(10), 1);
  return !inrq();
}

// The controller leaves init mode only after 11 recessive bits. On a bus held dominant the
// set-up waits 10 ticks beyond the one in progress, so it gives up more than 10 ms and at
// most 11 ms after the request, and halts.
TEST(CanLeaveInit, WaitOnADominantBusIsMoreThan10AndAtMost11Ms) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  b.set_can_rx_dominant(true);
  b.reset();
  ASSERT_TRUE(run_to_leave_init_request(b));
  const Picos request = b.now();
  b.run_for(ms(100));
  ASSERT_TRUE(b.halted());
  EXPECT_EQ(b.halt_info().function, "Error_Handler");
  const double waited = to_ms(b.halt_time() - request);
  std::printf("[ figure ] leave-init wait on a dominant bus: %.3f ms from the request\n", waited);
  EXPECT_GT(waited, 10.0) << "gave up before 10 ticks";
  EXPECT_LE(waited, 11.0) << "waited past 11 ticks";
  EXPECT_FALSE(b.pin(Port::B, kStart));
}

// A bus released inside the wait lets the controller sync and the start-up finish normally.
TEST(CanLeaveInit, BusReleasedAt9p5MsGivesANormalStart) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  b.set_can_rx_dominant(true);
  b.reset();
  ASSERT_TRUE(run_to_leave_init_request(b));
  b.set_can_rx_dominant_at(b.now() + us(9500), false);
  ASSERT_TRUE(boot(b, ms(40))) << (b.halted() ? "halted in " + b.halt_info().function : "no start");
  EXPECT_FALSE(b.halted());
  b.inject_can_frame(b.now(), command_frame(manual(120, 0)));
  b.run_for(ms(30));
  EXPECT_NEAR(rate_over(b, kXStep, ms(200)), jog_hz(120), 15.0) << "the bus works after it";
}

// 300 frames offered 100 us apart from power-up, each shorter than the wire takes to carry:
// they queue on the bus and go out back to back. The bus is busy, never stuck, so the set-up
// finds its idle slot between two frames and the last command is the one in force.
TEST(BusLoad, FramesOfferedFasterThanTheWireQueueAndNeverStopTheStartUp) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  for (int i = 0; i < 300; ++i) {
    b.inject_can_frame(us(100) * static_cast<Picos>(i),
                       command_frame(manual(i == 299 ? 120 : 60, 0)));
  }
  b.run_for(ms(150));
  ASSERT_FALSE(b.halted()) << "halted in " << b.halt_info().function;
  EXPECT_TRUE(b.pin(Port::B, kStart));
  const vboard::CanBusStats s = b.can_bus_stats();
  EXPECT_EQ(s.frames, 300u);
  EXPECT_GE(s.waited, 299u);
  EXPECT_GT(to_ms(s.longest_wait), 30.0) << "the last frame waited for the 299 before it";
  EXPECT_NEAR(rate_over(b, kXStep, ms(200)), jog_hz(120), 15.0);
}

}  // namespace
}  // namespace boardtest
