// The core reads the GPIO ports from copies of their registers: every load the CPU makes must
// still see what the port model would answer right now, after any write, pin change, reset and
// clock-gate change. A small probe image copies GPIOB into RAM over and over while the test
// changes the world around it.
#include <gtest/gtest.h>

#include <string>

#include "test_bus.h"
#include "vboard/board.h"

namespace vboard {
namespace {

constexpr uint32_t kGpioB = 0x40010C00;
constexpr uint32_t kCrl = 0x00, kIdr = 0x08, kOdr = 0x0C, kBsrr = 0x10, kBrr = 0x14, kLckr = 0x18,
                   kReserved = 0x1C;
// Where the probe puts the narrow and unaligned reads.
constexpr uint32_t kIdrHalf = 0x20, kIdrHighByte = 0x24, kIdrPlus2 = 0x28;
constexpr uint32_t kRccApb2Rstr = 0x4002100C, kRccApb2Enr = 0x40021018, kRccApb1Enr = 0x4002101C;
constexpr uint32_t kIopB = 1u << 3, kTim4En = 1u << 2;
constexpr uint32_t kTim4Ccmr1 = 0x40000818, kTim4Ccer = 0x40000820;

class GpioMirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.load(testing::image_path("gpio_mirror"));
    params = board.symbol("params");
    results = board.symbol("results");
    board.write_u32(params, kGpioB);
    board.write_u32(params + 4, 0);  // no store pending: the image has no start-up to zero it
    settle();
  }
  // One store by the firmware, then time for the probe to copy the port again.
  void store(uint32_t addr, uint32_t value) {
    board.write_u32(params + 8, value);
    board.write_u32(params + 4, addr);
    settle();
  }
  void settle() { board.run_for(us(20)); }
  void clock_on() { store(kRccApb2Enr, kIopB); }
  // What the core read at the offset of GPIOB (or one of the narrow reads above).
  uint32_t seen(uint32_t off) const { return board.read_u32(results + off); }

  Board board;
  uint32_t params = 0, results = 0;
};

TEST_F(GpioMirrorTest, GatedPortReadsZeroUntilItsClockIsOnAndAfterItIsOff) {
  EXPECT_EQ(seen(kCrl), 0u) << "RCC leaves every port unclocked at reset";
  clock_on();
  EXPECT_EQ(seen(kCrl), 0x44444444u);
  EXPECT_EQ(seen(kReserved), 0u) << "a reserved offset reads 0 instead of stopping the run";
  store(kRccApb2Enr, 0);
  EXPECT_EQ(seen(kCrl), 0u);
}

TEST_F(GpioMirrorTest, ExternalInputShowsInIdrAndItsNarrowReads) {
  clock_on();
  board.soc().set_input(Port::B, 3, true);
  board.soc().set_input(Port::B, 12, true);
  settle();
  EXPECT_EQ(seen(kIdr) & 0x1008u, 0x1008u);
  EXPECT_EQ(seen(kIdrHalf), seen(kIdr));
  EXPECT_EQ(seen(kIdrHighByte), (seen(kIdr) >> 8) & 0xFFu);
  board.soc().set_input(Port::B, 3, false);
  settle();
  EXPECT_EQ(seen(kIdr) & 0x1008u, 0x1000u);
}

TEST_F(GpioMirrorTest, SetResetWritesAndPortResetShowInOdrAndIdr) {
  clock_on();
  store(kGpioB + kCrl, 0x44144444);  // PB5 push-pull output, still low: no level changed
  EXPECT_EQ(seen(kCrl), 0x44144444u);
  store(kGpioB + kBsrr, 1u << 5);
  EXPECT_EQ(seen(kOdr), 1u << 5);
  EXPECT_EQ(seen(kIdr) & (1u << 5), 1u << 5);
  EXPECT_EQ(seen(kBsrr), 0u) << "write-only";
  // The unaligned word at IDR + 2 is IDR's upper half and ODR's lower half, as the byte lanes give.
  EXPECT_EQ(seen(kIdrPlus2), (seen(kIdr) >> 16) | (seen(kOdr) << 16));
  store(kGpioB + kBrr, 1u << 5);
  EXPECT_EQ(seen(kOdr), 0u);
  EXPECT_EQ(seen(kIdr) & (1u << 5), 0u);
  store(kGpioB + kBsrr, 1u << 5);
  store(kRccApb2Rstr, kIopB);
  store(kRccApb2Rstr, 0);
  EXPECT_EQ(seen(kOdr), 0u);
  EXPECT_EQ(seen(kCrl), 0x44444444u);
}

TEST_F(GpioMirrorTest, TimerOutputEdgesShowInIdr) {
  clock_on();
  store(kGpioB + kCrl, 0x4B444444);  // PB6 alternate-function push-pull: TIM4 CH1
  store(kRccApb1Enr, kTim4En);
  store(kTim4Ccer, 1);      // CC1E
  store(kTim4Ccmr1, 0x50);  // OC1M = 101: forced active
  EXPECT_TRUE(board.pin(Port::B, 6));
  EXPECT_EQ(seen(kIdr) & (1u << 6), 1u << 6);
  store(kTim4Ccmr1, 0x40);  // forced inactive
  EXPECT_FALSE(board.pin(Port::B, 6));
  EXPECT_EQ(seen(kIdr) & (1u << 6), 0u);
}

TEST_F(GpioMirrorTest, ForbiddenConfigurationStillStopsTheRun) {
  clock_on();
  try {
    store(kGpioB + kCrl, 0x4444444C);
    FAIL() << "CNF = 11 in input mode was accepted";
  } catch (const RunError &e) {
    EXPECT_NE(std::string(e.what()).find("GPIOB"), std::string::npos) << e.what();
    EXPECT_EQ(e.address, kGpioB + kCrl);
  }
}

// The read that ends the lock key sequence changes what LCKR reads next; no copy can follow
// that, so the core stops at the write that makes it due rather than answer wrongly.
TEST_F(GpioMirrorTest, LockKeySequenceStopsTheRunAsNotModelled) {
  clock_on();
  const uint32_t key = 1u << 16;
  store(kGpioB + kLckr, key | 1u);
  store(kGpioB + kLckr, 1u);
  EXPECT_EQ(seen(kLckr), 1u);
  try {
    store(kGpioB + kLckr, key | 1u);
    FAIL() << "the lock sequence ran on";
  } catch (const RunError &e) {
    EXPECT_NE(std::string(e.what()).find("not implemented"), std::string::npos) << e.what();
    EXPECT_EQ(e.address, kGpioB + kLckr);
  }
}

}  // namespace
}  // namespace vboard
