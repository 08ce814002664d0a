// GPIO port at register level: reset values, set/reset registers, pin levels per mode, change
// reports and the configuration lock.
#include "gpio.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vboard {
namespace {

struct Change {
  int pin;
  bool level;
  Picos t;
};

class GpioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port.on_change([this](int pin, bool level, Picos t) { changes.push_back({pin, level, t}); });
  }
  uint32_t rd(uint32_t off) { return port.read(off, 4); }
  void wr(uint32_t off, uint32_t v) { port.write(off, v, 4); }
  // Sets pin 0's nibble in CRL.
  void mode0(uint32_t nibble) { wr(Gpio::CRL, (rd(Gpio::CRL) & ~0xFu) | nibble); }

  Scheduler sched;
  Gpio port{sched, Port::B};
  std::vector<Change> changes;
};

TEST_F(GpioTest, ResetState) {
  EXPECT_STREQ(port.name(), "GPIOB");
  EXPECT_EQ(port.base(), 0x40010C00u);
  EXPECT_EQ(rd(Gpio::CRL), 0x44444444u);
  EXPECT_EQ(rd(Gpio::CRH), 0x44444444u);
  EXPECT_EQ(rd(Gpio::ODR), 0u);
  EXPECT_EQ(rd(Gpio::IDR), 0u) << "nothing drives the pins";
}

struct SetResetCase {
  const char *name;
  uint32_t odr_before, offset, value, odr_after;
};

void PrintTo(const SetResetCase &row, std::ostream *os) {
  *os << row.name;
}

const SetResetCase kSetReset[] = {
    {"bsrr_sets", 0x0000, Gpio::BSRR, 0x00006000, 0x6000},
    {"bsrr_resets", 0xE000, Gpio::BSRR, 0xA0000000, 0x4000},
    {"bsrr_set_wins", 0x0000, Gpio::BSRR, 0x00100010, 0x0010},
    {"bsrr_untouched_pins_keep", 0x8001, Gpio::BSRR, 0x00020000, 0x8001},
    {"brr_resets", 0xFFFF, Gpio::BRR, 0x00000101, 0xFEFE},
    {"brr_ignores_high_half", 0x0000, Gpio::BRR, 0xFFFF0000, 0x0000},
};

class GpioSetReset : public GpioTest, public ::testing::WithParamInterface<SetResetCase> {};

TEST_P(GpioSetReset, ChangesOnlyTheNamedLatches) {
  const SetResetCase &c = GetParam();
  wr(Gpio::ODR, c.odr_before);
  wr(c.offset, c.value);
  EXPECT_EQ(rd(Gpio::ODR), c.odr_after);
  EXPECT_EQ(rd(c.offset), 0u) << "write-only";
}

INSTANTIATE_TEST_SUITE_P(Registers, GpioSetReset, ::testing::ValuesIn(kSetReset),
                         test_support::RowName());

struct LevelCase {
  const char *name;
  uint32_t nibble;
  bool odr;
  bool driven, outside;  // external drive
  bool af_present, af;   // peripheral output
  bool level, idr;
  bool drives;  // something sets the level: the chip's output or pull, or the outside
};

void PrintTo(const LevelCase &row, std::ostream *os) {
  *os << row.name;
}

const LevelCase kLevels[] = {
    {"floating_undriven_reads_low", 0x4, false, false, false, false, false, false, false, false},
    {"floating_follows_outside", 0x4, false, true, true, false, false, true, true, true},
    {"pull_up_when_undriven", 0x8, true, false, false, false, false, true, true, true},
    {"pull_down_when_undriven", 0x8, false, false, false, false, false, false, false, true},
    {"pull_up_overdriven_low", 0x8, true, true, false, false, false, false, false, true},
    {"analog_idr_reads_zero", 0x0, false, true, true, false, false, true, false, true},
    {"output_pp_shows_latch", 0x2, true, true, false, false, false, true, true, true},
    {"output_od_low", 0x6, false, true, true, false, false, false, false, true},
    {"output_od_released", 0x6, true, true, true, false, false, true, true, true},
    {"af_pp_shows_signal", 0xA, false, false, false, true, true, true, true, true},
    {"af_pp_ignores_latch", 0xB, true, false, false, true, false, false, false, true},
    {"af_pp_no_peripheral_low", 0xA, true, false, false, false, false, false, false, true},
    {"input_ignores_af_signal", 0x4, false, false, false, true, true, false, false, false},
    {"af_od_released", 0xE, false, true, true, true, true, true, true, true},
    {"output_od_released_undriven", 0x6, true, false, false, false, false, false, false, false},
    {"af_od_released_undriven", 0xE, false, false, false, true, true, false, false, false},
};

class GpioLevel : public GpioTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(GpioLevel, PinAndIdrFollowTheMode) {
  const LevelCase &c = GetParam();
  wr(Gpio::ODR, c.odr ? 1 : 0);
  if (c.driven) port.set_input(0, c.outside);
  if (c.af_present) port.set_af_signal(0, c.af);
  mode0(c.nibble);
  EXPECT_EQ(port.level(0), c.level);
  EXPECT_EQ(rd(Gpio::IDR) & 1u, c.idr ? 1u : 0u);
  EXPECT_EQ(port.driven(0), c.drives);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpioLevel, ::testing::ValuesIn(kLevels), test_support::RowName());

TEST_F(GpioTest, EveryLevelChangeIsReportedWithItsTime) {
  wr(Gpio::CRH, 0x44444424);  // PB9 output
  sched.advance_to(us(5));
  wr(Gpio::BSRR, 1u << 9);
  wr(Gpio::BSRR, 1u << 9);  // no change, no report
  sched.advance_to(us(7));
  wr(Gpio::BRR, 1u << 9);
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].pin, 9);
  EXPECT_TRUE(changes[0].level);
  EXPECT_EQ(changes[0].t, us(5));
  EXPECT_FALSE(changes[1].level);
  EXPECT_EQ(changes[1].t, us(7));
}

TEST_F(GpioTest, ByteWriteToBsrrLandsInEveryLane) {
  // The APB bridge copies a byte into all four lanes: "set pin 0" also sets pin 8, and the
  // copies in the reset half lose against the set half.
  port.write(Gpio::BSRR, 0x01, 1);
  EXPECT_EQ(rd(Gpio::ODR), 0x0101u);
}

TEST_F(GpioTest, ReservedInputConfigurationIsRefused) {
  EXPECT_THROW(mode0(0xC), ModelError);
}

TEST_F(GpioTest, LockSequenceFreezesTheLockedPinsOnly) {
  const uint32_t key = 1u << 16, pins = 1u << 0;
  wr(Gpio::LCKR, key | pins);
  wr(Gpio::LCKR, pins);
  wr(Gpio::LCKR, key | pins);
  EXPECT_EQ(rd(Gpio::LCKR), pins);
  EXPECT_EQ(rd(Gpio::LCKR), key | pins);
  wr(Gpio::CRL, 0x33333333);
  EXPECT_EQ(rd(Gpio::CRL), 0x33333334u);
  port.reset();
  wr(Gpio::CRL, 0x33333333);
  EXPECT_EQ(rd(Gpio::CRL), 0x33333333u);
}

TEST_F(GpioTest, BrokenLockSequenceDoesNotLock) {
  wr(Gpio::LCKR, (1u << 16) | 1u);
  wr(Gpio::LCKR, 2u);  // pins changed mid-sequence
  wr(Gpio::LCKR, (1u << 16) | 2u);
  wr(Gpio::CRL, 0x33333333);
  EXPECT_EQ(rd(Gpio::CRL), 0x33333333u);
}

TEST_F(GpioTest, ResetKeepsTheOutsideWorld) {
  port.set_input(3, true);
  wr(Gpio::ODR, 0xFFFF);
  port.reset();
  EXPECT_TRUE(port.level(3));
  EXPECT_EQ(rd(Gpio::ODR), 0u);
}

}  // namespace
}  // namespace vboard
