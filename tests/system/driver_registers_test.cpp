// The driver layer at register level, on the real image: what each call leaves in the
// peripheral at the moment it matters, seen through the debug port while the core is stopped
// at a breakpoint or a watchpoint, and the RAM the start-up hands to main.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "board_support.h"

namespace boardtest {
namespace {

using vboard::StopReason;

constexpr uint32_t kCan = vboard::BxcanMap::kBase, kTim4 = vboard::Tim4Map::kBase;
constexpr uint32_t kRf0rFull = 1u << 3, kRf0rFovr = 1u << 4, kRf0rFmp = 3u;
constexpr uint32_t kMcrInrq = 1u << 0, kMcrSleep = 1u << 1;
constexpr uint32_t kMcrOptions = 0xFCu;  // TXFP, RFLM, NART, AWUM, ABOM, TTCM
constexpr uint32_t kMcrReset = 0x00010002u;
constexpr uint32_t kCr1Cen = 1u << 0, kSrUif = 1u << 0, kCcerOutputs = 0x1111u;
constexpr int kCanRx0 = vboard::kFirstIrqException + 20;

uint32_t peek(Board &b, uint32_t addr) {
  uint32_t v = 0;
  EXPECT_TRUE(b.cpu().debug_read(addr, reinterpret_cast<uint8_t *>(&v), 4)) << addr;
  return v;
}

// Runs until the next store to the register; false if none comes in time.
bool run_to_store(Board &b, uint32_t addr, Picos timeout) {
  b.cpu().add_watchpoint(addr, 4, vboard::WatchKind::kWrite);
  const StopReason r = b.run_for(timeout);
  b.cpu().remove_watchpoint(addr, 4, vboard::WatchKind::kWrite);
  return r == StopReason::kBreakpoint && b.cpu().last_stop().watch;
}

bool boot(Board &b) {
  b.run_until([&] { return b.pin(Port::B, kStart); }, ms(60), us(2));
  return b.pin(Port::B, kStart);
}

// The bit timing is written while initialisation is still requested (BTR is writable only in
// init mode, and a cleared INRQ would start the controller on the reset timing), and every
// MCR bit the init record does not choose keeps its reset value, debug freeze included.
TEST(DriverRegisters, CanInitWritesTheBitTimingInInitMode) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  ASSERT_TRUE(run_to_store(b, kCan + vboard::BxcanMap::BTR, ms(20)));
  const uint32_t mcr = peek(b, kCan + vboard::BxcanMap::MCR);
  EXPECT_NE(mcr & kMcrInrq, 0u) << "initialisation no longer requested: MCR " << std::hex << mcr;
  EXPECT_EQ(mcr & kMcrSleep, 0u);
  EXPECT_EQ(mcr & ~(kMcrInrq | kMcrSleep | kMcrOptions), kMcrReset & ~kMcrSleep)
      << "MCR " << std::hex << mcr;
  EXPECT_EQ(peek(b, kCan + vboard::BxcanMap::MSR) & 1u, 1u) << "INAK";
}

// A message released while the FIFO is full and has overrun leaves FULL and FOVR set: they
// clear on a write of 1, so the release writes RFOM alone.
TEST(DriverRegisters, ReleaseKeepsTheFullAndOverrunFlags) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  ASSERT_TRUE(boot(b));
  b.set_exception_enabled(kCanRx0, false);
  for (int i = 0; i < 4; ++i) b.inject_can_frame(b.now(), command_frame(manual(0, 0)));
  b.run_for(ms(2));
  const uint32_t rf0r = kCan + vboard::BxcanMap::RF0R;
  ASSERT_EQ(peek(b, rf0r) & (kRf0rFull | kRf0rFovr | kRf0rFmp), kRf0rFull | kRf0rFovr | 3u);
  b.set_exception_enabled(kCanRx0, true);
  ASSERT_TRUE(run_to_store(b, rf0r, ms(2))) << "no release";
  const uint32_t after = peek(b, rf0r);
  EXPECT_EQ(after & kRf0rFmp, 2u);
  EXPECT_EQ(after & (kRf0rFull | kRf0rFovr), kRf0rFull | kRf0rFovr) << std::hex << after;
}

// HAL_TIM_Base_Init on its own generates the update event that loads the prescaler, after
// writing it and before the counter runs: the first update request comes before the clock
// source is configured (the next call of the set-up, which writes SMCR), not only with the
// PWM init after it.
TEST(DriverRegisters, TimerBaseInitLoadsThePrescaler) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  const uint32_t egr = kTim4 + vboard::Tim4Map::EGR, smcr = kTim4 + vboard::Tim4Map::SMCR;
  b.cpu().add_watchpoint(smcr, 4, vboard::WatchKind::kWrite);
  const bool event = run_to_store(b, egr, ms(20));
  b.cpu().remove_watchpoint(smcr, 4, vboard::WatchKind::kWrite);
  ASSERT_TRUE(event);
  ASSERT_EQ(b.cpu().last_stop().addr, egr) << "the clock source is set before any update event";
  EXPECT_EQ(peek(b, kTim4 + vboard::Tim4Map::PSC), 9u) << "the prescaler written after the event";
  EXPECT_EQ(peek(b, kTim4 + vboard::Tim4Map::CR1) & kCr1Cen, 0u);
  EXPECT_NE(peek(b, kTim4 + vboard::Tim4Map::SR) & kSrUif, 0u) << "EGR written without UG";
}

// Stopping the last running channel freezes the counter at once, and the next start resumes
// from the frozen count.
TEST(DriverRegisters, LastChannelStopFreezesTheCounter) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  ASSERT_TRUE(boot(b));
  b.inject_can_frame(b.now(), command_frame(manual(120, 0)));
  b.run_for(ms(30));
  ASSERT_GT(b.rising_edges(Port::B, kXStep), 0u) << "the jog never ran";
  const uint32_t ccer = kTim4 + vboard::Tim4Map::CCER, cr1 = kTim4 + vboard::Tim4Map::CR1;
  const uint32_t cnt = kTim4 + vboard::Tim4Map::CNT;
  b.inject_can_frame(b.now(), command_frame(manual(0, 0)));
  const Picos until = b.now() + ms(30);
  bool last = false;
  while (!last && b.now() < until) {
    ASSERT_TRUE(run_to_store(b, ccer, ms(30)));
    last = (peek(b, ccer) & kCcerOutputs) == 0;
  }
  ASSERT_TRUE(last) << "no stop of the last channel";
  ASSERT_TRUE(run_to_store(b, cr1, us(20))) << "the counter is not stopped with the output";
  EXPECT_EQ(peek(b, cr1) & kCr1Cen, 0u) << "the counter still runs";
  const uint32_t frozen = peek(b, cnt);
  b.run_for(ms(5));
  EXPECT_EQ(peek(b, cnt), frozen) << "the count moved while stopped";
  b.inject_can_frame(b.now(), command_frame(manual(120, 0)));
  uint32_t at_start = 0;
  const Picos restart_by = b.now() + ms(30);
  while ((peek(b, cr1) & kCr1Cen) == 0 && b.now() < restart_by) {
    ASSERT_TRUE(run_to_store(b, cr1, ms(30)));
    at_start = peek(b, cnt);
  }
  ASSERT_NE(peek(b, cr1) & kCr1Cen, 0u) << "no restart";
  // (the count may have taken one step in the instructions up to the store)
  EXPECT_GE(at_start, frozen);
  EXPECT_LE(at_start, frozen + 1) << "the start did not resume from the frozen count";
}

// The counter halts within the very HAL_TIM_PWM_Stop call that turns the last output off: at
// that call's return CEN is already 0. A stop that left the counter running until a later
// stop (the other axis's, or the next pass's) would let the count move on meanwhile. The image
// inlines the driver's stop into the firmware's Set_Channel_Rate, so its call stands for the
// stop's when the driver's own symbol is gone.
TEST(DriverRegisters, LastChannelStopHaltsTheCounterInTheSameCall) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  ASSERT_TRUE(boot(b));
  std::string stop_fn = "HAL_TIM_PWM_Stop";
  try {
    (void)b.symbol(stop_fn);
  } catch (const std::out_of_range &) {
    stop_fn =
        "_ZL16Set_Channel_RatePhmt";  // static void Set_Channel_Rate(uint8_t*, uint32_t, uint16_t)
  }
  b.inject_can_frame(b.now(), command_frame(manual(120, 0)));
  b.run_for(ms(30));
  ASSERT_GT(b.rising_edges(Port::B, kXStep), 0u) << "the jog never ran";
  const uint32_t ccer = kTim4 + vboard::Tim4Map::CCER, cr1 = kTim4 + vboard::Tim4Map::CR1;
  b.inject_can_frame(b.now(), command_frame(manual(0, 0)));
  bool last_off = false;
  const Picos until = b.now() + ms(30);
  for (int call = 0; call < 100000 && !last_off && b.now() < until; ++call) {
    ASSERT_EQ(b.run_to_function(stop_fn, ms(30)), StopReason::kBreakpoint) << stop_fn;
    const bool outputs_on = (peek(b, ccer) & kCcerOutputs) != 0;
    const uint32_t ret = b.cpu().reg(vboard::CoreReg::LR) & ~1u;
    b.cpu().add_breakpoint(ret);
    const StopReason r = b.run_for(ms(1));
    b.cpu().remove_breakpoint(ret);
    ASSERT_EQ(r, StopReason::kBreakpoint) << stop_fn << " did not return";
    ASSERT_EQ(b.cpu().reg(vboard::CoreReg::PC), ret);
    last_off = outputs_on && (peek(b, ccer) & kCcerOutputs) == 0;
    if (last_off) {
      EXPECT_EQ(peek(b, cr1) & kCr1Cen, 0u) << "the counter runs on past the call";
    }
  }
  EXPECT_TRUE(last_off) << "no call turned the last output off";
}

// At main's first instruction .data holds its load image and every .bss word is zero, over a
// RAM that held no zeros at power-up.
TEST(DriverRegisters, StartupHandsMainItsDataAndZeroedBss) {
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  Board &b = *board;
  ASSERT_EQ(b.run_to_function("main", ms(5)), StopReason::kBreakpoint);
  const uint32_t data = b.symbol("_sdata"), edata = b.symbol("_edata");
  const uint32_t load = b.symbol("_sidata");
  const uint32_t bss = b.symbol("_sbss"), ebss = b.symbol("_ebss");
  ASSERT_LT(data, edata) << "no .data to check";
  ASSERT_LT(bss, ebss) << "no .bss to check";
  std::vector<uint8_t> ram(edata - data), image(edata - data);
  b.cpu().read_mem(data, ram.data(), edata - data);
  b.cpu().read_mem(load, image.data(), edata - data);
  EXPECT_EQ(ram, image) << ".data differs from its load image";
  for (uint32_t a = bss; a < ebss; a += 4) EXPECT_EQ(b.read_u32(a), 0u) << std::hex << a;
}

}  // namespace
}  // namespace boardtest
