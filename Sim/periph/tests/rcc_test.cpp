// RCC at register level: reset values, oscillator and PLL timing, the clock switch, derived
// clocks and the forbidden writes.
#include "rcc.h"

#include <gtest/gtest.h>
#include <ostream>

#include "fake_irq.h"
#include "row_name.h"

namespace vboard {
namespace {

constexpr uint32_t PLLON = 1u << 24, PLLRDY = 1u << 25, HSIRDY = 1u << 1, HSION = 1u << 0;
constexpr uint32_t kPllMul8 = 6u << 18, kSwPll = 2u, kSwsPll = 2u << 2;

class RccTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rcc.on_change([this] { ++changes; });
    changes = 0;
  }
  uint32_t rd(uint32_t off) { return rcc.read(off, 4); }
  void wr(uint32_t off, uint32_t v) { rcc.write(off, v, 4); }
  // PLL from HSI/2 times 8 = 32 MHz, switched on at the current time.
  void start_pll() {
    wr(Rcc::CFGR, kPllMul8);
    wr(Rcc::CR, rd(Rcc::CR) | PLLON);
  }

  Scheduler sched;
  FakeIrqs irqs;
  Rcc rcc{sched, irqs};
  int changes = 0;
};

struct ResetCase {
  const char *name;
  uint32_t offset, value;
};

void PrintTo(const ResetCase &row, std::ostream *os) {
  *os << row.name;
}

const ResetCase kResetValues[] = {
    {"CR", Rcc::CR, 0x00005E83},   {"CFGR", Rcc::CFGR, 0},        {"CIR", Rcc::CIR, 0},
    {"AHBENR", Rcc::AHBENR, 0x14}, {"APB2ENR", Rcc::APB2ENR, 0},  {"APB1ENR", Rcc::APB1ENR, 0},
    {"BDCR", Rcc::BDCR, 0},        {"CSR", Rcc::CSR, 0x0C000000},
};

class RccReset : public RccTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(RccReset, ReadsTheManualsValue) {
  EXPECT_EQ(rd(GetParam().offset), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Registers, RccReset, ::testing::ValuesIn(kResetValues),
                         test_support::RowName());

TEST_F(RccTest, PllLocksOneLockTimeAfterPllon) {
  start_pll();
  Picos on = sched.now();
  sched.run_until(on + Rcc::kPllLock - 1);
  EXPECT_FALSE(rd(Rcc::CR) & PLLRDY);
  sched.run_until(on + Rcc::kPllLock);
  EXPECT_TRUE(rd(Rcc::CR) & PLLRDY);
}

TEST_F(RccTest, PllNeverReadyFaultKeepsPllrdyLow) {
  rcc.set_faults({false, true});
  start_pll();
  sched.run_until(ms(100));
  EXPECT_FALSE(rd(Rcc::CR) & PLLRDY);
  EXPECT_TRUE(rd(Rcc::CR) & HSIRDY);
}

TEST_F(RccTest, HsiNeverReadyFaultStarvesThePllToo) {
  rcc.set_faults({true, false});
  EXPECT_FALSE(rd(Rcc::CR) & HSIRDY);
  start_pll();
  sched.run_until(ms(100));
  EXPECT_FALSE(rd(Rcc::CR) & (HSIRDY | PLLRDY));
}

TEST_F(RccTest, SwsFollowsSwOnlyOnceThePllIsReady) {
  start_pll();
  wr(Rcc::CFGR, kPllMul8 | kSwPll);
  EXPECT_EQ(rd(Rcc::CFGR) & (3u << 2), 0u) << "switched to an unlocked PLL";
  EXPECT_EQ(rcc.hclk_hz(), 8'000'000u);
  changes = 0;
  sched.run_until(Rcc::kPllLock);
  EXPECT_EQ(rd(Rcc::CFGR) & (3u << 2), kSwsPll);
  EXPECT_EQ(rcc.hclk_hz(), 32'000'000u);
  EXPECT_GT(changes, 0);
}

TEST_F(RccTest, PllFactorsAreFrozenWhilePllIsOn) {
  start_pll();
  EXPECT_NO_THROW(wr(Rcc::CFGR, kPllMul8 | (1u << 4)));  // same PLL fields, other bits
  EXPECT_THROW(wr(Rcc::CFGR, 7u << 18), ModelError);
  EXPECT_THROW(wr(Rcc::CFGR, kPllMul8 | (1u << 16)), ModelError);
}

TEST_F(RccTest, ClocksInUseCannotBeStopped) {
  wr(Rcc::CR, 0);
  EXPECT_TRUE(rd(Rcc::CR) & HSION) << "HSI is the system clock";
  start_pll();
  wr(Rcc::CFGR, kPllMul8 | kSwPll);
  sched.run_until(Rcc::kPllLock);
  wr(Rcc::CR, HSION);
  EXPECT_TRUE(rd(Rcc::CR) & PLLON) << "PLL is the system clock";
}

TEST_F(RccTest, InvalidSelectionsAreRefused) {
  EXPECT_THROW(wr(Rcc::CFGR, 3u), ModelError);
  EXPECT_THROW(wr(Rcc::CFGR, 1u << 24), ModelError);  // MCO
}

struct ClockCase {
  const char *name;
  uint32_t cfgr;  // SW = PLL with the PLL already locked where selected
  uint32_t sysclk, hclk, pclk1, pclk2, tim;
};

void PrintTo(const ClockCase &row, std::ostream *os) {
  *os << row.name;
}

const ClockCase kClockCases[] = {
    {"hsi_undivided", 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
    {"pll_32mhz", kPllMul8 | kSwPll, 32'000'000, 32'000'000, 32'000'000, 32'000'000, 32'000'000},
    {"ahb_by_2", 8u << 4, 8'000'000, 4'000'000, 4'000'000, 4'000'000, 4'000'000},
    {"apb1_by_2_doubles_timer", kPllMul8 | kSwPll | (4u << 8), 32'000'000, 32'000'000, 16'000'000,
     32'000'000, 32'000'000},
    {"apb1_by_16", kPllMul8 | kSwPll | (7u << 8), 32'000'000, 32'000'000, 2'000'000, 32'000'000,
     4'000'000},
    {"apb2_by_4", kPllMul8 | kSwPll | (5u << 11), 32'000'000, 32'000'000, 32'000'000, 8'000'000,
     32'000'000},
    {"pll_x16_64mhz", (15u << 18) | kSwPll | (4u << 8), 64'000'000, 64'000'000, 32'000'000,
     64'000'000, 64'000'000},
    {"ahb_by_512", 15u << 4, 8'000'000, 15'625, 15'625, 15'625, 15'625},
};

class RccClocks : public RccTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(RccClocks, DerivesTheBusClocks) {
  const ClockCase &c = GetParam();
  wr(Rcc::CFGR, c.cfgr & (0xFu << 18));
  if ((c.cfgr & 3u) == kSwPll) wr(Rcc::CR, rd(Rcc::CR) | PLLON);
  sched.run_until(Rcc::kPllLock);
  wr(Rcc::CFGR, c.cfgr);
  EXPECT_EQ(rcc.sysclk_hz(), c.sysclk);
  EXPECT_EQ(rcc.hclk_hz(), c.hclk);
  EXPECT_EQ(rcc.pclk1_hz(), c.pclk1);
  EXPECT_EQ(rcc.pclk2_hz(), c.pclk2);
  EXPECT_EQ(rcc.tim_apb1_hz(), c.tim);
}

INSTANTIATE_TEST_SUITE_P(Trees, RccClocks, ::testing::ValuesIn(kClockCases),
                         test_support::RowName());

TEST_F(RccTest, Apb1AboveItsLimitIsRefused) {
  wr(Rcc::CFGR, 15u << 18);
  wr(Rcc::CR, rd(Rcc::CR) | PLLON);
  sched.run_until(Rcc::kPllLock);
  EXPECT_THROW(wr(Rcc::CFGR, (15u << 18) | kSwPll), ModelError);  // 64 MHz on APB1
}

TEST_F(RccTest, PllReadyInterruptFlagAndClear) {
  wr(Rcc::CIR, 1u << 12);  // PLLRDYIE
  start_pll();
  sched.run_until(Rcc::kPllLock);
  EXPECT_TRUE(rd(Rcc::CIR) & (1u << 4));
  EXPECT_TRUE(irqs.high(Rcc::kIrq));
  wr(Rcc::CIR, (1u << 12) | (1u << 20));  // PLLRDYC
  EXPECT_FALSE(rd(Rcc::CIR) & (1u << 4));
  EXPECT_FALSE(irqs.high(Rcc::kIrq));
}

TEST_F(RccTest, EnablesReadBackAndByteWritesTouchOnlyTheirLane) {
  wr(Rcc::APB1ENR, (1u << 2) | (1u << 25) | (1u << 28));
  EXPECT_EQ(rcc.apb1enr(), (1u << 2) | (1u << 25) | (1u << 28));
  rcc.write(Rcc::APB2ENR, 0x0C, 1);  // RCC is on AHB: a byte store is a byte store
  rcc.write(Rcc::APB2ENR + 1, 0x00, 1);
  EXPECT_EQ(rd(Rcc::APB2ENR), 0x0Cu);
}

TEST_F(RccTest, ResetLinesReportRaisedBits) {
  uint32_t seen = 0;
  rcc.on_peripheral_reset([&](bool apb2, uint32_t bits) {
    if (!apb2) seen |= bits;
  });
  wr(Rcc::APB1RSTR, Rcc::kTim4);
  wr(Rcc::APB1RSTR, Rcc::kTim4);  // held, not raised again
  wr(Rcc::APB1RSTR, 0);
  EXPECT_EQ(seen, Rcc::kTim4);
}

TEST_F(RccTest, BackupDomainNeedsItsWriteEnable) {
  bool dbp = false;
  rcc.set_backup_write_gate([&] { return dbp; });
  wr(Rcc::BDCR, 1u << 15);
  EXPECT_EQ(rd(Rcc::BDCR), 0u);
  dbp = true;
  wr(Rcc::BDCR, 1u << 15);
  EXPECT_EQ(rd(Rcc::BDCR), 1u << 15);
}

TEST_F(RccTest, RmvfClearsTheResetFlags) {
  wr(Rcc::CSR, 1u << 24);
  EXPECT_EQ(rd(Rcc::CSR), 0u);
}

}  // namespace
}  // namespace vboard
