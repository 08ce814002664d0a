// TIM4 at register level: period, buffering of PSC/ARR/CCR, UG, the wrap above ARR, CEN,
// status flags and PWM edges at their exact times.
#include "tim4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <utility>
#include <vector>

#include "fake_irq.h"
#include "row_name.h"

namespace vboard {
namespace {

constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, ARPE = 1u << 7;
constexpr uint32_t UIF = 1u << 0, CC1IF = 1u << 1, UG = 1u << 0, CC1G = 1u << 1;
constexpr uint32_t kPwm1 = 6u << 4, kPwm2 = 7u << 4, OC1PE = 1u << 3;
constexpr uint32_t CC1E = 1u << 0, CC1P = 1u << 1;

struct Edge {
  int ch;
  bool level;
  Picos t;
};

class Tim4Test : public ::testing::Test {
 protected:
  static constexpr uint32_t kHz = 32'000'000;
  static constexpr Picos kClk = 31'250;  // one timer clock at 32 MHz

  void SetUp() override {
    tim.set_clock(kHz);
    tim.on_output([this](int ch, bool level) { edges.push_back({ch, level, sched.now()}); });
  }
  uint32_t rd(uint32_t off) { return tim.read(off, 4); }
  void wr(uint32_t off, uint32_t v) { tim.write(off, v, 4); }
  void run(Picos t) { sched.run_until(t); }
  // Counter at 32 MHz / (psc + 1), reloaded, UIF cleared, started now.
  void start(uint32_t psc, uint32_t arr) {
    wr(Tim4::PSC, psc);
    wr(Tim4::ARR, arr);
    wr(Tim4::EGR, UG);
    wr(Tim4::SR, ~UIF);
    wr(Tim4::CR1, rd(Tim4::CR1) | CEN);
  }
  // Channel 1 in PWM mode with the compare preload, reloaded and enabled, before start().
  void pwm1(uint32_t ccr, uint32_t mode = kPwm1, uint32_t polarity = 0) {
    wr(Tim4::CCMR1, mode | OC1PE);
    wr(Tim4::CCR1, ccr);
    wr(Tim4::CCER, CC1E | polarity);
  }

  Scheduler sched;
  FakeIrqs irqs;
  Tim4 tim{sched, irqs};
  std::vector<Edge> edges;
};

TEST_F(Tim4Test, ResetValues) {
  EXPECT_EQ(rd(Tim4::ARR), 0xFFFFu);
  for (uint32_t off : {Tim4::CR1, Tim4::DIER, Tim4::SR, Tim4::CCMR1, Tim4::CCER, Tim4::CNT,
                       Tim4::PSC, Tim4::CCR1, Tim4::CCR2}) {
    EXPECT_EQ(rd(off), 0u) << "offset " << off;
  }
}

struct PeriodCase {
  const char *name;
  uint32_t psc, arr;
};

void PrintTo(const PeriodCase &row, std::ostream *os) {
  *os << row.name;
}

const PeriodCase kPeriods[] = {
    {"psc0_arr9", 0, 9},
    {"psc9_arr3199", 9, 3199},
    {"psc1_arr65535", 1, 0xFFFF},
    {"psc0_arr1", 0, 1},
};

class Tim4Period : public Tim4Test, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(Tim4Period, UpdateComesAfterArrPlusOneCounts) {
  const PeriodCase &c = GetParam();
  start(c.psc, c.arr);
  Picos t = (c.arr + 1ull) * (c.psc + 1) * kClk;
  run(t - 1);
  EXPECT_EQ(rd(Tim4::CNT), c.arr);
  EXPECT_FALSE(rd(Tim4::SR) & UIF);
  run(t);
  EXPECT_EQ(rd(Tim4::CNT), 0u);
  EXPECT_TRUE(rd(Tim4::SR) & UIF);
}

INSTANTIATE_TEST_SUITE_P(Counts, Tim4Period, ::testing::ValuesIn(kPeriods),
                         test_support::RowName());

TEST_F(Tim4Test, CountingStartsOneClockAfterCen) {
  start(0, 99);
  run(kClk - 1);
  EXPECT_EQ(rd(Tim4::CNT), 0u);
  run(kClk);
  EXPECT_EQ(rd(Tim4::CNT), 1u);
}

struct UgCase {
  const char *name;
  uint32_t cr1;
  bool uif, reloads;
};

void PrintTo(const UgCase &row, std::ostream *os) {
  *os << row.name;
}

const UgCase kUgCases[] = {
    {"plain", 0, true, true},
    {"urs_no_flag", URS, false, true},
    {"udis_no_update", UDIS, false, false},
};

class Tim4Ug : public Tim4Test, public ::testing::WithParamInterface<UgCase> {};

TEST_P(Tim4Ug, ClearsTheCounterAndUpdatesUnlessDisabled) {
  const UgCase &c = GetParam();
  start(0, 999);
  run(500 * kClk);
  wr(Tim4::CR1, CEN | c.cr1);
  wr(Tim4::PSC, 3);
  wr(Tim4::EGR, UG);
  EXPECT_EQ(rd(Tim4::CNT), 0u);
  EXPECT_EQ((rd(Tim4::SR) & UIF) != 0, c.uif);
  EXPECT_EQ(rd(Tim4::EGR), 0u);
  run(500 * kClk + 40 * kClk);
  EXPECT_EQ(rd(Tim4::CNT), c.reloads ? 10u : 40u);
}

INSTANTIATE_TEST_SUITE_P(Modes, Tim4Ug, ::testing::ValuesIn(kUgCases), test_support::RowName());

TEST_F(Tim4Test, PrescalerAppliesAtTheNextUpdateOnly) {
  start(0, 99);
  run(50 * kClk);
  wr(Tim4::PSC, 1);
  run(99 * kClk);
  EXPECT_EQ(rd(Tim4::CNT), 99u) << "new prescaler applied before the update";
  run(100 * kClk + 20 * kClk);
  EXPECT_EQ(rd(Tim4::CNT), 10u);
}

TEST_F(Tim4Test, ArrWrittenBelowTheCounterWrapsThroughFfff) {
  start(0, 999);
  run(600 * kClk);
  wr(Tim4::ARR, 500);
  Picos wrap = 600 * kClk + (0x10000 - 600) * kClk;
  run(wrap - 1);
  EXPECT_EQ(rd(Tim4::CNT), 0xFFFFu);
  run(wrap);
  EXPECT_EQ(rd(Tim4::CNT), 0u);
  EXPECT_FALSE(rd(Tim4::SR) & UIF) << "the wrap through 0xFFFF is not an update";
  run(wrap + 501 * kClk - 1);
  EXPECT_FALSE(rd(Tim4::SR) & UIF);
  run(wrap + 501 * kClk);
  EXPECT_TRUE(rd(Tim4::SR) & UIF);
}

TEST_F(Tim4Test, ArpeBuffersTheReloadUntilTheUpdate) {
  wr(Tim4::CR1, ARPE);
  start(0, 99);
  run(10 * kClk);
  wr(Tim4::ARR, 49);
  EXPECT_EQ(rd(Tim4::ARR), 49u);
  run(100 * kClk);
  EXPECT_TRUE(rd(Tim4::SR) & UIF) << "the running period kept ARR = 99";
  wr(Tim4::SR, ~UIF);
  run(150 * kClk - 1);
  EXPECT_FALSE(rd(Tim4::SR) & UIF);
  run(150 * kClk);
  EXPECT_TRUE(rd(Tim4::SR) & UIF);
}

TEST_F(Tim4Test, ArrZeroHoldsTheCounter) {
  start(0, 0);
  run(ms(1));
  EXPECT_EQ(rd(Tim4::CNT), 0u);
  EXPECT_FALSE(rd(Tim4::SR) & UIF);
}

TEST_F(Tim4Test, CounterIsWritableWhileRunning) {
  start(0, 99);
  run(10 * kClk);
  wr(Tim4::CNT, 90);
  run(20 * kClk - 1);
  EXPECT_FALSE(rd(Tim4::SR) & UIF);
  run(20 * kClk);
  EXPECT_TRUE(rd(Tim4::SR) & UIF);
}

TEST_F(Tim4Test, PreloadedCompareValueLoadsAtTheUpdate) {
  pwm1(50);
  start(0, 99);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_TRUE(edges[0].level);
  run(20 * kClk);
  wr(Tim4::CCR1, 20);
  EXPECT_EQ(rd(Tim4::CCR1), 20u) << "reads give the preload register";
  run(200 * kClk - 1);
  std::vector<std::pair<Picos, bool>> got;
  for (const Edge &e : edges) got.emplace_back(e.t / kClk, e.level);
  std::vector<std::pair<Picos, bool>> want = {{0, true}, {50, false}, {100, true}, {120, false}};
  EXPECT_EQ(got, want);
}

TEST_F(Tim4Test, CompareWithoutPreloadAppliesAtOnce) {
  pwm1(50);
  wr(Tim4::CCMR1, kPwm1);  // OC1PE off
  start(0, 99);
  run(20 * kClk);
  wr(Tim4::CCR1, 30);
  run(40 * kClk);
  ASSERT_EQ(edges.size(), 2u);
  EXPECT_EQ(edges[1].t, 30 * kClk);
}

struct PwmCase {
  const char *name;
  uint32_t mode, polarity, ccr, arr;
  bool first;                // level right after start
  std::vector<Picos> edges;  // in timer clocks, levels alternating from !first
};

void PrintTo(const PwmCase &row, std::ostream *os) {
  *os << row.name;
}

const PwmCase kPwmCases[] = {
    {"pwm1_quarter", kPwm1, 0, 25, 99, true, {25, 100, 125, 200, 225}},
    {"pwm2_quarter", kPwm2, 0, 25, 99, false, {25, 100, 125, 200, 225}},
    {"pwm1_active_low", kPwm1, CC1P, 25, 99, false, {25, 100, 125, 200, 225}},
    {"pwm1_zero_duty", kPwm1, 0, 0, 99, false, {}},
    {"pwm1_ccr_above_arr_full_duty", kPwm1, 0, 100, 99, true, {}},
    {"pwm1_ccr_equals_arr", kPwm1, 0, 99, 99, true, {99, 100, 199, 200}},
    {"pwm1_arr1_half", kPwm1, 0, 1, 1, true, {1, 2, 3, 4, 5, 6}},
};

class Tim4Pwm : public Tim4Test, public ::testing::WithParamInterface<PwmCase> {};

TEST_P(Tim4Pwm, EdgesAtCompareAndUpdate) {
  const PwmCase &c = GetParam();
  pwm1(c.ccr, c.mode, c.polarity);
  start(0, c.arr);
  EXPECT_EQ(tim.output(0), c.first);
  edges.clear();
  run(230 * kClk + kClk / 2);
  std::vector<Picos> times;
  bool level = c.first;
  for (const Edge &e : edges) {
    if (times.size() == c.edges.size()) break;
    EXPECT_NE(e.level, level) << "edge without a change";
    level = e.level;
    times.push_back(e.t / kClk);
    EXPECT_EQ(e.t % kClk, 0u);
  }
  EXPECT_EQ(times, std::vector<Picos>(c.edges.begin(), c.edges.end()));
  if (c.edges.empty()) {
    EXPECT_TRUE(edges.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Waveforms, Tim4Pwm, ::testing::ValuesIn(kPwmCases),
                         test_support::RowName());

TEST_F(Tim4Test, DisabledChannelDrivesLowUntilEnabled) {
  pwm1(50);
  wr(Tim4::CCER, 0);
  start(0, 99);
  run(130 * kClk);
  EXPECT_TRUE(edges.empty());
  EXPECT_FALSE(tim.output(0));
  wr(Tim4::CCER, CC1E);  // CNT = 30 < 50: high
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_TRUE(edges[0].level);
  EXPECT_EQ(edges[0].t, 130 * kClk);
}

TEST_F(Tim4Test, ClearingCenFreezesCounterAndOutput) {
  pwm1(50);
  start(0, 99);
  run(30 * kClk);
  wr(Tim4::CR1, 0);
  edges.clear();
  run(ms(2));
  EXPECT_EQ(rd(Tim4::CNT), 30u);
  EXPECT_TRUE(tim.output(0));
  EXPECT_TRUE(edges.empty());
  wr(Tim4::CR1, CEN);
  run(ms(2) + 20 * kClk);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_FALSE(edges[0].level);
  EXPECT_EQ(edges[0].t, ms(2) + 20 * kClk);
}

TEST_F(Tim4Test, ClockGateStopsTheCount) {
  start(0, 0xFFFF);
  run(100 * kClk);
  tim.set_clock(0);
  run(1000 * kClk);
  EXPECT_EQ(rd(Tim4::CNT), 100u);
  tim.set_clock(kHz);
  run(1010 * kClk);
  EXPECT_EQ(rd(Tim4::CNT), 110u);
}

TEST_F(Tim4Test, StatusFlagsClearOnZerosOnly) {
  wr(Tim4::EGR, UG | CC1G);
  ASSERT_EQ(rd(Tim4::SR) & (UIF | CC1IF), UIF | CC1IF);
  wr(Tim4::SR, 0xFFFF);
  EXPECT_EQ(rd(Tim4::SR) & (UIF | CC1IF), UIF | CC1IF) << "writing 1 must not toggle";
  wr(Tim4::SR, ~UIF);
  EXPECT_EQ(rd(Tim4::SR) & (UIF | CC1IF), CC1IF);
  wr(Tim4::SR, 0xFFFF);
  EXPECT_EQ(rd(Tim4::SR) & UIF, 0u) << "writing 1 must not set";
}

TEST_F(Tim4Test, CompareMatchSetsCcif) {
  pwm1(40);
  start(0, 99);
  run(40 * kClk - 1);
  EXPECT_FALSE(rd(Tim4::SR) & CC1IF);
  run(40 * kClk);
  EXPECT_TRUE(rd(Tim4::SR) & CC1IF);
}

TEST_F(Tim4Test, UpdateInterruptIsALevel) {
  wr(Tim4::DIER, 1);  // UIE
  start(0, 9);
  EXPECT_FALSE(irqs.high(Tim4::kIrq));
  run(10 * kClk);
  EXPECT_TRUE(irqs.high(Tim4::kIrq));
  wr(Tim4::SR, ~UIF);
  EXPECT_FALSE(irqs.high(Tim4::kIrq));
  run(20 * kClk);
  EXPECT_TRUE(irqs.high(Tim4::kIrq));
}

TEST_F(Tim4Test, CaptureSelectionIsFrozenWhileTheChannelIsEnabled) {
  wr(Tim4::CCER, CC1E);
  wr(Tim4::CCMR1, 0x0001);
  EXPECT_EQ(rd(Tim4::CCMR1), 0u);
}

struct UnsupportedCase {
  const char *name;
  uint32_t offset, value;
};

void PrintTo(const UnsupportedCase &row, std::ostream *os) {
  *os << row.name;
}

const UnsupportedCase kUnsupported[] = {
    {"one_pulse", Tim4::CR1, 1u << 3},      {"down_counting", Tim4::CR1, 1u << 4},
    {"centre_aligned", Tim4::CR1, 1u << 5}, {"slave_mode", Tim4::SMCR, 4},
    {"input_capture", Tim4::CCMR1, 1},      {"toggle_mode", Tim4::CCMR2, 3u << 4},
    {"dma_request", Tim4::DIER, 1u << 8},   {"reserved_rcr", 0x30, 0},
};

class Tim4Unsupported : public Tim4Test, public ::testing::WithParamInterface<UnsupportedCase> {};

TEST_P(Tim4Unsupported, IsReportedNotIgnored) {
  EXPECT_THROW(wr(GetParam().offset, GetParam().value), ModelError);
}

INSTANTIATE_TEST_SUITE_P(Features, Tim4Unsupported, ::testing::ValuesIn(kUnsupported),
                         test_support::RowName());

// Two channels at 64 kHz for one emulated second: every edge is an event, so this also prints
// what the pulse trains cost on the host.
TEST_F(Tim4Test, LongPulseTrainsStayExact) {
  wr(Tim4::CCMR1, kPwm1 | OC1PE | ((kPwm1 | OC1PE) << 8));
  wr(Tim4::CCR1, 25);
  wr(Tim4::CCR2, 10);
  wr(Tim4::CCER, CC1E | (CC1E << 4));
  start(9, 49);  // 3.2 MHz / 50 = 64 kHz
  uint64_t rising[2] = {0, 0};
  tim.on_output([&](int ch, bool level) {
    if (level) ++rising[ch];
  });
  auto t0 = std::chrono::steady_clock::now();
  run(kPicosPerSecond - 1);
  double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(rising[0], 63'999u);  // the first rising edge came with the enable
  EXPECT_EQ(rising[1], 63'999u);
  EXPECT_EQ(rd(Tim4::CNT), 49u);
  std::printf("[ figure ] 2 x 64 kHz PWM, 1 s emulated: %.1f ms host, %.0f ns per edge\n",
              host * 1e3, host * 1e9 / (4.0 * 64'000));
}

}  // namespace
}  // namespace vboard
