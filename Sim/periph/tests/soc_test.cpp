// The wired-up chip: address map, clock gates, clock tree to timer and CAN, TIM4 and CAN to
// their pins, reset lines.
#include "vboard/soc.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fake_irq.h"
#include "row_name.h"

namespace vboard {
namespace {

constexpr uint32_t RCC = 0x40021000, FLASH_ACR = 0x40022000, GPIOA = 0x40010800, GPIOB = 0x40010C00,
                   TIM4 = 0x40000800, CAN1 = 0x40006400, AFIO = 0x40010000;
constexpr uint32_t RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x04, RCC_APB1RSTR = RCC + 0x10,
                   RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C;

struct PinChange {
  Port port;
  int pin;
  bool level;
  Picos t;
};

class SocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    soc.on_pin_change([this](Port p, int pin, bool level, Picos t) {
      changes.push_back({p, pin, level, t});
    });
    soc.on_clock_change([this] { ++clock_changes; });
  }
  // Bus accesses as the CPU side makes them: an unclocked peripheral reads 0, ignores writes.
  uint32_t rd(uint32_t addr) {
    Peripheral *p = soc.at(addr);
    EXPECT_NE(p, nullptr);
    return soc.responds(p) ? p->read(addr - p->base(), 4) : 0;
  }
  void wr(uint32_t addr, uint32_t v) {
    Peripheral *p = soc.at(addr);
    ASSERT_NE(p, nullptr);
    if (soc.responds(p)) p->write(addr - p->base(), v, 4);
  }
  void run(Picos t) { sched.run_until(t); }
  // 32 MHz from HSI/2 x 8 with one wait state, as the firmware sets it up.
  void clock_32mhz() {
    wr(FLASH_ACR, 0x11);
    wr(RCC_CFGR, 6u << 18);
    wr(RCC_CR, rd(RCC_CR) | (1u << 24));
    wr(RCC_CFGR, (6u << 18) | 2u);
    run(sched.now() + us(100));
  }

  Scheduler sched;
  FakeIrqs irqs;
  Soc soc{sched, irqs};
  std::vector<PinChange> changes;
  int clock_changes = 0;
};

struct MapCase {
  const char *name;
  uint32_t addr;
  const char *owner;  // nullptr: nobody
};

void PrintTo(const MapCase &row, std::ostream *os) {
  *os << row.name;
}

const MapCase kMap[] = {
    {"rcc_first", RCC, "RCC"},
    {"rcc_last", RCC + 0x3FC, "RCC"},
    {"flash", FLASH_ACR, "FLASH"},
    {"afio", AFIO + 4, "AFIO"},
    {"gpioa", GPIOA, "GPIOA"},
    {"gpiob", GPIOB + 0x10, "GPIOB"},
    {"gpioc", 0x40011000, "GPIOC"},
    {"gpiod", 0x40011400, "GPIOD"},
    {"pwr", 0x40007000, "PWR"},
    {"tim4", TIM4 + 0x24, "TIM4"},
    {"can1_filters", CAN1 + 0x240, "CAN1"},
    {"exti", 0x40010400, nullptr},
    {"usb_can_sram", 0x40006000, nullptr},
    {"tim2", 0x40000000, nullptr},
    {"gpioe", 0x40011800, nullptr},
};

class SocMap : public SocTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(SocMap, AddressBelongsToItsModel) {
  const MapCase &c = GetParam();
  Peripheral *p = soc.at(c.addr);
  if (c.owner == nullptr) {
    EXPECT_EQ(p, nullptr);
  } else {
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->name(), c.owner);
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, SocMap, ::testing::ValuesIn(kMap), test_support::RowName());

struct GateCase {
  const char *name;
  uint32_t addr, enable_reg, bit;
};

void PrintTo(const GateCase &row, std::ostream *os) {
  *os << row.name;
}

const GateCase kGates[] = {
    {"afio", AFIO, RCC_APB2ENR, 1u << 0},        {"gpioa", GPIOA, RCC_APB2ENR, 1u << 2},
    {"gpiob", GPIOB, RCC_APB2ENR, 1u << 3},      {"gpioc", 0x40011000, RCC_APB2ENR, 1u << 4},
    {"gpiod", 0x40011400, RCC_APB2ENR, 1u << 5}, {"tim4", TIM4, RCC_APB1ENR, 1u << 2},
    {"can1", CAN1, RCC_APB1ENR, 1u << 25},       {"pwr", 0x40007000, RCC_APB1ENR, 1u << 28},
};

class SocGate : public SocTest, public ::testing::WithParamInterface<GateCase> {};

TEST_P(SocGate, PeripheralRespondsOnlyWithItsClock) {
  const GateCase &c = GetParam();
  EXPECT_FALSE(soc.responds(soc.at(c.addr)));
  wr(c.enable_reg, c.bit);
  EXPECT_TRUE(soc.responds(soc.at(c.addr)));
  wr(c.enable_reg, 0);
  EXPECT_FALSE(soc.responds(soc.at(c.addr)));
}

INSTANTIATE_TEST_SUITE_P(Enables, SocGate, ::testing::ValuesIn(kGates), test_support::RowName());

TEST_F(SocTest, ClockControlAndFlashAlwaysRespond) {
  EXPECT_TRUE(soc.responds(soc.at(RCC)));
  EXPECT_TRUE(soc.responds(soc.at(FLASH_ACR)));
  EXPECT_TRUE(soc.responds(soc.at(0x1FFFF800u))) << "the option bytes";
  EXPECT_EQ(soc.all().size(), 11u);
}

TEST_F(SocTest, ClockSwitchIsAnnouncedOnceThePllRuns) {
  EXPECT_EQ(soc.hclk_hz(), 8'000'000u);
  clock_32mhz();
  EXPECT_EQ(soc.hclk_hz(), 32'000'000u);
  EXPECT_EQ(soc.pclk1_hz(), 32'000'000u);
  EXPECT_EQ(clock_changes, 1);
  soc.reset();
  EXPECT_EQ(soc.hclk_hz(), 8'000'000u);
  EXPECT_EQ(clock_changes, 2);
}

TEST_F(SocTest, SwitchingWithTooFewWaitStatesIsAFault) {
  wr(RCC_CFGR, 6u << 18);
  wr(RCC_CR, rd(RCC_CR) | (1u << 24));
  wr(RCC_CFGR, (6u << 18) | 2u);
  EXPECT_THROW(run(us(100)), ModelError);
}

TEST_F(SocTest, Tim4ReachesPb6OnlyInAlternateFunctionMode) {
  clock_32mhz();
  wr(RCC_APB2ENR, 1u << 3);
  wr(RCC_APB1ENR, 1u << 2);
  wr(TIM4 + 0x18, 0x68);  // CH1 PWM mode 1 with preload
  wr(TIM4 + 0x34, 16);
  wr(TIM4 + 0x2C, 31);  // 1 MHz at 32 MHz
  wr(TIM4 + 0x14, 1);
  wr(TIM4 + 0x20, 1);
  Picos t0 = sched.now();
  wr(TIM4 + 0x00, 1);
  run(t0 + us(3));
  EXPECT_TRUE(changes.empty()) << "PB6 is still an input";
  wr(GPIOB + 0x00, 0x4A444444);  // PB6 AF push-pull 2 MHz
  Picos t1 = sched.now();
  changes.clear();
  run(t1 + us(2));
  ASSERT_GE(changes.size(), 4u);
  for (const PinChange &c : changes) {
    EXPECT_EQ(c.port, Port::B);
    EXPECT_EQ(c.pin, 6);
  }
  EXPECT_EQ(changes[2].t - changes[0].t, us(1)) << "one period between rising edges";
  EXPECT_EQ(changes[1].t - changes[0].t, us(1) / 2) << "half duty";
}

TEST_F(SocTest, CanPinsIdleRecessive) {
  wr(RCC_APB2ENR, 1u << 2);
  wr(GPIOA + 0x04, 0x444B4444);  // PA11 floating input, PA12 AF push-pull
  EXPECT_TRUE(soc.pin(Port::A, 11));
  EXPECT_TRUE(soc.pin(Port::A, 12));
  EXPECT_EQ(rd(GPIOA + 0x08) & (3u << 11), 3u << 11);
  soc.set_can_rx_dominant(true);
  EXPECT_FALSE(soc.pin(Port::A, 11));
  soc.set_input(Port::A, 11, true);  // the same line, driven from the pin side
  EXPECT_TRUE(soc.pin(Port::A, 11));
}

TEST_F(SocTest, CanReceivesAtTheBitRateItsClockGives) {
  clock_32mhz();
  wr(RCC_APB1ENR, 1u << 25);
  wr(CAN1 + 0x000, 0x00010003);  // INRQ with SLEEP
  wr(CAN1 + 0x000, 0x00000001);  // leave sleep
  wr(CAN1 + 0x01C, 0x00140007);  // 500 kbit/s at 32 MHz
  wr(CAN1 + 0x200, 1);
  wr(CAN1 + 0x20C, 1);
  wr(CAN1 + 0x21C, 1);
  wr(CAN1 + 0x200, 0);
  wr(CAN1 + 0x000, 0);
  run(sched.now() + us(22));
  ASSERT_EQ(rd(CAN1 + 0x004) & 1u, 0u);
  CanFrame f;
  f.id = 0x10;
  f.dlc = 8;
  run(soc.inject_can_frame(sched.now(), f, 500'000));
  run(soc.inject_can_frame(sched.now(), f, 250'000));
  EXPECT_EQ(soc.can_frames_received(), 1u);
  EXPECT_EQ(soc.can_frames_overrun(), 0u);
}

TEST_F(SocTest, HeldDominantBusKeepsCanInInit) {
  soc.set_can_rx_dominant(true);
  wr(RCC_APB1ENR, 1u << 25);
  wr(CAN1 + 0x000, 0x00000001);
  wr(CAN1 + 0x000, 0);
  run(ms(20));
  EXPECT_EQ(rd(CAN1 + 0x004) & 1u, 1u);
}

TEST_F(SocTest, ResetLineResetsTheTimer) {
  wr(RCC_APB1ENR, 1u << 2);
  wr(TIM4 + 0x2C, 1234);
  wr(RCC_APB1RSTR, 1u << 2);
  wr(RCC_APB1RSTR, 0);
  EXPECT_EQ(rd(TIM4 + 0x2C), 0xFFFFu);
}

TEST_F(SocTest, ResetKeepsTheOutsideWorld) {
  soc.set_input(Port::B, 0, true);
  soc.reset();
  EXPECT_TRUE(soc.pin(Port::B, 0));
}

TEST_F(SocTest, DebugPortSettingIsVisible) {
  wr(RCC_APB2ENR, 1u);
  wr(AFIO + 4, 2u << 24);
  EXPECT_EQ(soc.swj_cfg(), 2u);
  EXPECT_EQ(rd(AFIO + 4), 0u);
}

TEST_F(SocTest, ClockFaultsReachRcc) {
  soc.set_clock_faults({false, true});
  wr(FLASH_ACR, 0x11);
  wr(RCC_CFGR, 6u << 18);
  wr(RCC_CR, rd(RCC_CR) | (1u << 24));
  wr(RCC_CFGR, (6u << 18) | 2u);
  run(ms(10));
  EXPECT_EQ(soc.hclk_hz(), 8'000'000u);
  EXPECT_EQ(rd(RCC_CFGR) & 0xCu, 0u);
}

}  // namespace
}  // namespace vboard
