// The driver layer's arithmetic against the board's models, two independent readings of the
// same reference manual: every PLL multiplier, every AHB and APB prescaler code and a set of
// CAN bit timings, decoded by Platform/Src/hal_calc.h and by the RCC and bxCAN models, must
// give the same clocks and bit rates. Neither includes the other, so a wrong decode on one
// side cannot agree with itself.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "bxcan.h"
#include "hal_calc.h"
#include "rcc.h"
#include "system_stm32f1xx.h"
#include "vboard/scheduler.h"
#include "row_name.h"

namespace {

using vboard::Bxcan;
using vboard::Rcc;

constexpr uint32_t kHsiHz = 8'000'000, kHseHz = 8'000'000;

class NoIrqs : public vboard::InterruptSink {
 public:
  void set_irq_level(int, bool) override {}
};

// ----- Clock tree -----------------------------------------------------------------------------

struct ClockRow {
  std::string name;
  uint32_t cfgr;  // without SW; rows with PLLMUL in it run from the PLL
  bool pll;
};

void PrintTo(const ClockRow &row, std::ostream *os) {
  *os << row.name;
}

std::vector<ClockRow> clock_rows() {
  std::vector<ClockRow> rows;
  // Every multiplier from HSI/2 (at most 64 MHz), with APB1 at /2 to stay within 36 MHz.
  for (uint32_t code = 0; code < 16; ++code) {
    rows.push_back({"pllmul_" + std::to_string(code),
                    (code << RCC_CFGR_PLLMUL_Pos) | (4u << RCC_CFGR_PPRE1_Pos), true});
  }
  // Every prescaler code on the 8 MHz HSI.
  for (uint32_t code = 0; code < 16; ++code) {
    rows.push_back({"hpre_" + std::to_string(code), code << RCC_CFGR_HPRE_Pos, false});
  }
  for (uint32_t code = 0; code < 8; ++code) {
    rows.push_back({"ppre1_" + std::to_string(code), code << RCC_CFGR_PPRE1_Pos, false});
    rows.push_back({"ppre2_" + std::to_string(code), code << RCC_CFGR_PPRE2_Pos, false});
  }
  return rows;
}

class ClockAgreement : public ::testing::TestWithParam<ClockRow> {};

TEST_P(ClockAgreement, DriverDecodeMatchesTheModel) {
  const ClockRow &row = GetParam();
  vboard::Scheduler sched;
  NoIrqs irqs;
  Rcc rcc{sched, irqs};
  rcc.write(Rcc::CFGR, row.cfgr, 4);
  if (row.pll) {
    rcc.write(Rcc::CR, rcc.read(Rcc::CR, 4) | RCC_CR_PLLON_Msk, 4);
    sched.run_until(sched.now() + Rcc::kPllLock);
    ASSERT_NE(rcc.read(Rcc::CR, 4) & RCC_CR_PLLRDY_Msk, 0u);
    rcc.write(Rcc::CFGR, row.cfgr | RCC_CFGR_SW_PLL, 4);
  }
  // The driver decodes the register as it reads back (SWS included).
  const uint32_t cfgr = rcc.read(Rcc::CFGR, 4);
  const uint32_t sysclk = hal_calc::sysclk_from_cfgr(cfgr, kHsiHz, kHseHz);
  const uint32_t hclk = hal_calc::hclk_from_cfgr(sysclk, cfgr, AHBPrescTable);
  EXPECT_EQ(sysclk, rcc.sysclk_hz());
  EXPECT_EQ(hclk, rcc.hclk_hz());
  EXPECT_EQ(hal_calc::pclk1_from_cfgr(hclk, cfgr), rcc.pclk1_hz());
  EXPECT_EQ(hal_calc::pclk2_from_cfgr(hclk, cfgr), rcc.pclk2_hz());
}

INSTANTIATE_TEST_SUITE_P(Cfgr, ClockAgreement, ::testing::ValuesIn(clock_rows()),
                         test_support::RowName());

// ----- CAN bit timing -------------------------------------------------------------------------

struct TimingRow {
  const char *name;
  uint32_t pclk1_hz;
  uint32_t prescaler;  // 1..1024
  uint32_t ts1, ts2;   // quanta, 1..16 and 1..8
};

void PrintTo(const TimingRow &row, std::ostream *os) {
  *os << row.name;
}

const TimingRow kTimings[] = {
    {"firmware_500k_at_32mhz", 32'000'000, 8, 5, 2},
    {"sixteen_quanta_500k_at_32mhz", 32'000'000, 4, 12, 3},
    {"one_mbit_at_32mhz", 32'000'000, 2, 10, 5},
    {"250k_at_36mhz", 36'000'000, 9, 13, 2},
    {"500k_at_8mhz", 8'000'000, 1, 12, 3},
    {"125k_at_8mhz", 8'000'000, 4, 11, 4},
    {"widest_segments_at_16mhz", 16'000'000, 1, 16, 8},
    {"largest_prescaler_at_32mhz", 32'000'000, 1024, 4, 3},
};

class BitTimingAgreement : public ::testing::TestWithParam<TimingRow> {};

// The model receives a frame sent at the rate the driver computes for the record, and refuses
// one sent 3 % off it (beyond any node's tolerance).
TEST_P(BitTimingAgreement, ModelReceivesAtTheDriversRateOnly) {
  const TimingRow &row = GetParam();
  CAN_InitTypeDef init = {};
  init.Prescaler = row.prescaler;
  init.Mode = 0;
  init.SyncJumpWidth = 0;
  init.TimeSeg1 = (row.ts1 - 1u) << CAN_BTR_TS1_Pos;
  init.TimeSeg2 = (row.ts2 - 1u) << CAN_BTR_TS2_Pos;
  const uint32_t btr = hal_calc::can_btr(init);
  const uint32_t rate = hal_calc::can_bit_rate(row.pclk1_hz, btr);
  ASSERT_GT(rate, 0u);

  vboard::Scheduler sched;
  NoIrqs irqs;
  Bxcan can{sched, irqs};
  can.set_pclk1(row.pclk1_hz);
  can.write(Bxcan::MCR, CAN_MCR_INRQ_Msk, 4);  // init mode, out of sleep
  can.write(Bxcan::BTR, btr, 4);
  EXPECT_EQ(can.read(Bxcan::BTR, 4), btr);
  // Filter bank 0: a 32-bit mask of zero, active, into FIFO 0.
  can.write(Bxcan::FMR, 1, 4);
  can.write(Bxcan::FS1R, 1, 4);
  can.write(Bxcan::F0R1, 0, 4);
  can.write(Bxcan::F0R1 + 4, 0, 4);
  can.write(Bxcan::FA1R, 1, 4);
  can.write(Bxcan::FMR, 0, 4);
  can.write(Bxcan::MCR, 0, 4);  // leave init once the bus has been idle for 11 bits
  sched.run_until(sched.now() + 20 * vboard::kPicosPerSecond / rate);
  ASSERT_TRUE(can.normal_mode());

  vboard::CanFrame f;
  f.id = 0x10;
  f.dlc = 8;
  sched.run_until(can.inject(sched.now(), f, rate));
  EXPECT_EQ(can.frames_received(), 1u) << "not received at the driver's " << rate << " bit/s";
  sched.run_until(can.inject(sched.now(), f, rate + rate / 33));
  EXPECT_EQ(can.frames_received(), 1u) << "received 3 % above the driver's rate";
}

INSTANTIATE_TEST_SUITE_P(Records, BitTimingAgreement, ::testing::ValuesIn(kTimings),
                         test_support::RowName());

}  // namespace
