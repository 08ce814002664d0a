// Power-up on the virtual board: the order of the set-up steps, the pin levels they leave,
// the register values of every set-up function, the tick and HAL_Delay's length.
#include "system_fixture.h"

namespace systest {
namespace {

class BootTest : public SystemTest {};

class BootOrderTest : public BootTest {
 public:
  bool swj_done() { return b().soc().swj_cfg() == 2; }
  bool pll_mul_clear() { return (peek(RccMap::kBase + RccMap::CFGR) & RccMap::kCfgrPllMul) == 0; }
  bool pll_is_sysclk() { return b().soc().sysclk_hz() == 32'000'000u && systick_load() == 31999u; }
  bool gpio_clocks_off() {
    return (peek(RccMap::kBase + RccMap::APB2ENR) &
            (RccMap::kIopA | RccMap::kIopB | RccMap::kIopD)) == 0;
  }
  bool dir_start_outputs() { return peek(GpioMap::kBaseB + GpioMap::CRH) == 0x22244444u; }
  bool can_clock_off() { return (peek(RccMap::kBase + RccMap::APB1ENR) & RccMap::kCan) == 0; }
  bool can_listening() { return can(0x14) == 0x2u && (can(0x04) & 3u) == 0; }
  bool tim4_clock_off() { return (peek(RccMap::kBase + RccMap::APB1ENR) & RccMap::kTim4) == 0; }
  bool step_pins_af() { return (peek(GpioMap::kBaseB + GpioMap::CRL) >> 24) == 0xAAu; }
  bool counter_off() { return (tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen) == 0; }
  bool counter_on() { return (tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen) != 0; }
  bool start_high() { return b().pin(Port::B, kStart); }
};

// One set-up step as seen from outside: `done` holds once the step's last register write has
// happened, `next_not_begun` until the following step's first one. The set-up functions are
// inlined into the reset path of the optimised image, so their effects, not their entries,
// mark the steps.
struct Step {
  const char *name;
  bool (BootOrderTest::*done)();
  bool (BootOrderTest::*next_not_begun)();
};

// A swapped or skipped set-up step: the CAN controller set up before its pins, the timer
// before the clock switch, the start line raised before the counter runs.
TEST_F(BootOrderTest, SetupStepsRunInOrder) {
  using T = BootOrderTest;
  static const Step kSteps[] = {
      {"HAL_Init", &T::swj_done, &T::pll_mul_clear},
      {"SystemClock_Config", &T::pll_is_sysclk, &T::gpio_clocks_off},
      {"MX_GPIO_Init", &T::dir_start_outputs, &T::can_clock_off},
      {"MX_CAN_Init", &T::can_listening, &T::tim4_clock_off},
      {"MX_TIM4_Init", &T::step_pins_af, &T::counter_off},
      // The start line follows the counter start in the same straight-line code; the moment
      // it rises is checked on its own below.
      {"HAL_TIM_Base_Start", &T::counter_on, nullptr},
      {"start line", &T::start_high, nullptr},
  };
  constexpr size_t kN = sizeof kSteps / sizeof kSteps[0];
  Picos at[kN] = {};
  bool seen[kN] = {};
  bool next_clean[kN] = {};
  // Checked at every block boundary: the first moment each step's effect is complete.
  b().run_until(
      [&] {
        for (size_t i = 0; i < kN; ++i) {
          if (!seen[i] && (this->*kSteps[i].done)()) {
            seen[i] = true;
            at[i] = b().now();
            next_clean[i] =
                kSteps[i].next_not_begun == nullptr || (this->*kSteps[i].next_not_begun)();
          }
        }
        return seen[kN - 1];
      },
      ms(50), 1);
  for (size_t i = 0; i < kN; ++i) {
    ASSERT_TRUE(seen[i]) << kSteps[i].name << " never completed";
    EXPECT_TRUE(next_clean[i]) << "the step after " << kSteps[i].name
                               << " had already begun when it completed";
    if (i > 0) {
      EXPECT_LE(at[i - 1], at[i]) << kSteps[i - 1].name << " completed after " << kSteps[i].name;
    }
  }
}

// The pulse timer must be running with its set-up values at the moment the drivers are
// enabled; a start line raised early lets the drivers see the step pins while they float.
TEST_F(BootTest, StartLineRisesOnlyOnceTheTimerRuns) {
  uint32_t cr1 = 0, psc = 0, arr = 0, ccer = 0xFFFF;
  bool raised = false;
  at_start_line_ = [&] {
    raised = true;
    cr1 = tim4(Tim4Map::CR1);
    psc = tim4(Tim4Map::PSC);
    arr = tim4(Tim4Map::ARR);
    ccer = tim4(Tim4Map::CCER);
  };
  boot();
  ASSERT_TRUE(raised);
  EXPECT_EQ(cr1 & 1u, 1u) << "counter not running when the start line rose";
  EXPECT_EQ(psc, 9u);
  EXPECT_EQ(arr, 3199u);
  EXPECT_EQ(ccer & 0x11u, 0u) << "a channel output was already on";
  b().run_for(ms(20));
  ASSERT_EQ(changes(Port::B, kStart).size(), 1u) << "the start line must rise once and stay up";
  EXPECT_TRUE(b().pin(Port::B, kStart));
}

// Every output starts low and only the start line ever goes up without a command: a latch
// written high, or written after the pin became an output, shows as an early rise here.
TEST_F(BootTest, OutputsStayLowUntilTheStartLine) {
  boot();
  const Picos start = changes(Port::B, kStart).at(0).t;
  for (int pin : {kXDir, kYDir, kXStep, kYStep}) {
    EXPECT_EQ(rise_count(pin, 0, start), 0u) << "PB" << pin << " rose during set-up";
  }
  b().run_for(ms(30));
  EXPECT_TRUE(changes(Port::A, kLedPinA).empty()) << "the LED output moved";
  EXPECT_FALSE(b().pin(Port::A, kLedPinA));
  EXPECT_FALSE(b().pin(Port::B, kXDir));
  EXPECT_FALSE(b().pin(Port::B, kYDir));
}

// With the zero demands of power-up every pass stops both channels: no pulses, and the
// counter halted by the first stop.
TEST_F(BootTest, NoPulsesBeforeTheFirstCommand) {
  boot();
  b().run_for(ms(30));
  EXPECT_TRUE(changes(Port::B, kXStep).empty());
  EXPECT_TRUE(changes(Port::B, kYStep).empty());
  EXPECT_EQ(tim4(Tim4Map::CCER) & (Tim4Map::kCcerCc1e | Tim4Map::kCcerCc2e), 0u);
  EXPECT_EQ(tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen, 0u)
      << "the counter runs with no channel enabled";
}

// The register value each set-up function leaves, taken at the moment the start line rises
// (everything is set up then and nothing has run yet).
struct RegFact {
  const char *name;
  uint32_t (*read)(SystemTest &);
  uint32_t mask;
  uint32_t expected;
};

static const RegFact kRegFacts[] = {
    // Clock tree: HSI on (trim 16), PLL on and locked; PLL x8 from HSI/2 drives SYSCLK.
    {"rcc_cr", [](SystemTest &t) { return t.peek(RccMap::kBase + RccMap::CR); }, 0x030F00FFu,
     0x03000083u},
    {"rcc_cfgr", [](SystemTest &t) { return t.peek(RccMap::kBase + RccMap::CFGR); }, 0x07FFFFFFu,
     0x0018000Au},
    {"sysclk_hz", [](SystemTest &t) { return t.b().soc().sysclk_hz(); }, ~0u, 32000000u},
    {"hclk_hz", [](SystemTest &t) { return t.b().soc().hclk_hz(); }, ~0u, 32000000u},
    {"pclk1_hz", [](SystemTest &t) { return t.b().soc().pclk1_hz(); }, ~0u, 32000000u},
    {"SystemCoreClock", [](SystemTest &t) { return t.b().global_u32("SystemCoreClock"); }, ~0u,
     32000000u},
    // AFIO, ports A, B, D; TIM4, CAN1, PWR. Nothing else clocked.
    {"rcc_apb2enr", [](SystemTest &t) { return t.peek(RccMap::kBase + RccMap::APB2ENR); }, ~0u,
     0x2Du},
    {"rcc_apb1enr", [](SystemTest &t) { return t.peek(RccMap::kBase + RccMap::APB1ENR); }, ~0u,
     0x12000004u},
    // One wait state for 32 MHz, prefetch enabled (and reported on).
    {"flash_acr", [](SystemTest &t) { return t.peek(FlashMap::kBase + FlashMap::ACR); }, 0x3Fu,
     0x31u},
    // Serial-wire debug only (the field is write-only; the model remembers the write).
    {"afio_swj_cfg", [](SystemTest &t) { return t.b().soc().swj_cfg(); }, ~0u, 2u},
    // Pin nibbles: PA4 output 2 MHz, PA11 input, PA12 AF push-pull 50 MHz; PB0/1/8/9 floating
    // inputs, PB6/7 AF push-pull 2 MHz, PB13-15 outputs 2 MHz; the rest untouched.
    {"gpioa_crl", [](SystemTest &t) { return t.peek(GpioMap::kBaseA + GpioMap::CRL); }, ~0u,
     0x44424444u},
    {"gpioa_crh", [](SystemTest &t) { return t.peek(GpioMap::kBaseA + GpioMap::CRH); }, ~0u,
     0x444B4444u},
    {"gpiob_crl", [](SystemTest &t) { return t.peek(GpioMap::kBaseB + GpioMap::CRL); }, ~0u,
     0xAA444444u},
    {"gpiob_crh", [](SystemTest &t) { return t.peek(GpioMap::kBaseB + GpioMap::CRH); }, ~0u,
     0x22244444u},
    {"gpiob_odr_start_only", [](SystemTest &t) { return t.peek(GpioMap::kBaseB + GpioMap::ODR); },
     0xE3C3u, 0x4000u},
    // 3.2 MHz counter, 1 kHz period until a setter writes one; PWM mode 1 with compare
    // preload on both channels, outputs off and active high, compare values 0.
    {"tim4_psc", [](SystemTest &t) { return t.tim4(Tim4Map::PSC); }, ~0u, 9u},
    {"tim4_arr", [](SystemTest &t) { return t.tim4(Tim4Map::ARR); }, ~0u, 3199u},
    {"tim4_cr1", [](SystemTest &t) { return t.tim4(Tim4Map::CR1); }, 0x3FFu, 0x001u},
    {"tim4_ccmr1", [](SystemTest &t) { return t.tim4(Tim4Map::CCMR1); }, 0xFFFFu, 0x6868u},
    {"tim4_ccer", [](SystemTest &t) { return t.tim4(Tim4Map::CCER); }, 0xFFFFu, 0x0u},
    {"tim4_ccr1", [](SystemTest &t) { return t.tim4(Tim4Map::CCR1); }, ~0u, 0u},
    {"tim4_ccr2", [](SystemTest &t) { return t.tim4(Tim4Map::CCR2); }, ~0u, 0u},
    // 500 kbit/s from 32 MHz: BRP 7 (250 ns quanta), BS1 5 and BS2 2 quanta, SJW 1; normal
    // mode (no loop-back, not silent).
    {"can_btr", [](SystemTest &t) { return t.can(BxcanMap::BTR); }, 0xC37F03FFu, 0x00140007u},
    // Automatic bus-off recovery and no retransmission; no sleep, FIFOs unlocked.
    {"can_mcr", [](SystemTest &t) { return t.can(0x00); }, 0xFFu, 0x50u},
    {"can_msr_normal", [](SystemTest &t) { return t.can(0x04); }, 0x3u, 0x0u},
    {"can_ier", [](SystemTest &t) { return t.can(0x14); }, ~0u, 0x2u},
    // Filter bank 0: 32-bit mask mode, mask 0 (accept all), FIFO 0, active; filters running.
    {"can_fmr_finit", [](SystemTest &t) { return t.can(0x200); }, 0x1u, 0x0u},
    {"can_fm1r", [](SystemTest &t) { return t.can(0x204); }, 0x1u, 0x0u},
    {"can_fs1r", [](SystemTest &t) { return t.can(0x20C); }, 0x1u, 0x1u},
    {"can_ffa1r", [](SystemTest &t) { return t.can(0x214); }, 0x1u, 0x0u},
    {"can_fa1r", [](SystemTest &t) { return t.can(0x21C); }, 0x1u, 0x1u},
    {"can_f0r2_mask", [](SystemTest &t) { return t.can(0x244); }, ~0u, 0x0u},
    // Interrupts: IRQ 20 alone enabled, at priority 0; SysTick at 15; four pre-emption bits.
    {"nvic_irq20_enabled",
     [](SystemTest &t) { return static_cast<uint32_t>(t.b().exception_enabled(kCanExc)); }, ~0u,
     1u},
    {"nvic_enabled_irqs",
     [](SystemTest &t) {
       uint32_t n = 0;
       for (int irq = 0; irq < vboard::kNvicIrqCount; ++irq) n += t.b().exception_enabled(16 + irq);
       return n;
     },
     ~0u, 1u},
    {"nvic_irq20_priority",
     [](SystemTest &t) { return static_cast<uint32_t>(t.b().priority_byte(kCanExc)); }, ~0u, 0x00u},
    {"systick_priority",
     [](SystemTest &t) { return static_cast<uint32_t>(t.b().priority_byte(kSysTickExc)); }, ~0u,
     0xF0u},
    {"aircr_prigroup", [](SystemTest &t) { return t.b().priority_group(); }, ~0u, 3u},
    // 1 ms at HCLK: reload 31999, counting the core clock, interrupt on.
    {"systick_load", [](SystemTest &t) { return t.systick_load(); }, ~0u, 31999u},
    {"systick_ctrl", [](SystemTest &t) { return t.b().systick_ctrl(); }, 0x7u, 0x7u},
};

class RegisterFactTest : public SystemTest, public ::testing::WithParamInterface<RegFact> {};

TEST_P(RegisterFactTest, SetUpLeavesIt) {
  const RegFact &f = GetParam();
  uint32_t value = 0;
  bool taken = false;
  at_start_line_ = [&] {
    if (taken) return;
    taken = true;
    value = f.read(*this);
  };
  boot();
  ASSERT_TRUE(taken);
  EXPECT_EQ(value & f.mask, f.expected) << std::hex << "read 0x" << value << ", mask 0x" << f.mask;
}

INSTANTIATE_TEST_SUITE_P(AtStartLine, RegisterFactTest, ::testing::ValuesIn(kRegFacts), RowName());

// Before the clock switch the tick is armed for the reset clock record (16 MHz), which on
// the 8 MHz HSI makes it 2 ms; the switch re-arms it for 1 ms. A tick armed once from a
// hard-coded clock would keep the wrong period.
TEST_F(BootTest, TickIsRearmedByTheClockSwitch) {
  uint32_t load_before = 0, core_clock_before = 0, sysclk_before = 0;
  b().run_until(
      [&] {
        if (b().soc().swj_cfg() != 2) return false;
        load_before = systick_load();
        core_clock_before = b().global_u32("SystemCoreClock");
        sysclk_before = b().soc().sysclk_hz();
        return true;
      },
      ms(20), 1);
  EXPECT_EQ(load_before, 15999u);
  EXPECT_EQ(core_clock_before, 16000000u);
  EXPECT_EQ(sysclk_before, 8000000u);

  boot();
  std::vector<Picos> entries;
  b().on_exception([&](const vboard::ExceptionRecord &r) {
    if (r.exception == kSysTickExc) entries.push_back(r.entry_time);
  });
  const uint32_t tick0 = b().global_u32("uwTick");
  b().run_for(ms(20));
  const uint32_t ticks = b().global_u32("uwTick") - tick0;
  EXPECT_GE(ticks, 19u);
  EXPECT_LE(ticks, 21u);
  ASSERT_GE(entries.size(), 19u);
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_NEAR(to_ms(entries[i] - entries[i - 1]), 1.0, 0.005) << "tick " << i;
  }
}

// HAL_Delay(9), as each scan step calls it, returns after the tick has advanced by ten: more
// than 9 and at most 10 ms. A delay without the extra tick could be as short as 8 ms.
TEST_F(BootTest, DelayOfNineLastsNineToTenMilliseconds) {
  boot();
  send(scan(1, 255));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(b().run_to_function("HAL_Delay", ms(30)), vboard::StopReason::kBreakpoint);
    const Picos entry = b().now();
    const uint32_t ret = b().reg(vboard::CoreReg::LR) & ~1u;
    b().cpu().set_breakpoint(ret);
    const vboard::StopReason r = b().run_for(ms(30));
    b().cpu().clear_breakpoint();
    ASSERT_EQ(r, vboard::StopReason::kBreakpoint) << "HAL_Delay did not return";
    const double d = to_ms(b().now() - entry);
    EXPECT_GT(d, 9.0) << "call " << i;
    EXPECT_LE(d, 10.002) << "call " << i;
  }
}

}  // namespace
}  // namespace systest
