// FLASH_ACR: reset value, the prefetch status mirror and the wait-state check.
#include "flash.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

// Exercises the access control register of the flash model through plain reads and writes, with
// the system clock set directly. Wait states and clock are checked against each other, so the
// order of the two calls matters.
class FlashTest : public ::testing::Test {
 protected:
  Scheduler sched;
  Flash flash{sched};
};

TEST_F(FlashTest, ResetsWithPrefetchOnAndZeroWaitStates) {
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x30u);
}

TEST_F(FlashTest, PrefetchStatusFollowsItsEnable) {
  flash.write(Flash::ACR, 0x01, 4);
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x01u);
  flash.write(Flash::ACR, 0x12, 4);  // PRFTBE | LATENCY 2
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x32u);
}

TEST_F(FlashTest, TooFewWaitStatesForTheClockIsRefused) {
  flash.write(Flash::ACR, 0x11, 4);
  EXPECT_NO_THROW(flash.set_sysclk(32'000'000));
  // The check works from both sides: dropping to zero wait states at 32 MHz fails, and so does
  // raising the clock to 72 MHz with only one.
  EXPECT_THROW(flash.write(Flash::ACR, 0x10, 4), ModelError);
  EXPECT_THROW(flash.set_sysclk(72'000'000), ModelError);
  EXPECT_THROW(flash.write(Flash::ACR, 0x13, 4), ModelError);  // reserved LATENCY
}

TEST_F(FlashTest, ProgrammingRegistersAreNotImplemented) {
  EXPECT_THROW(flash.read(0x04, 4), ModelError);      // KEYR
  EXPECT_THROW(flash.write(0x10, 0, 4), ModelError);  // CR
}

}  // namespace
}  // namespace vboard
