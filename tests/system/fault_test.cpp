// Faults: a bus held dominant and oscillators that never start halt the set-up; processor
// faults, NMI and unexpected interrupts halt a running controller with its pulse trains off.
#include "system_fixture.h"

namespace systest {
namespace {

class FaultTest : public SystemTest {};

// A shorted bus or missing transceiver keeps the controller from leaving init mode; the
// set-up gives up after its 10-tick wait and halts before the timer and the start line.
TEST_F(FaultTest, ReceiveLineDominantHaltsInCanSetup) {
  b().set_can_rx_dominant(true);
  b().reset();
  EXPECT_EQ(b().run_for(ms(100)), vboard::StopReason::kHalted);
  ASSERT_TRUE(b().halted());
  EXPECT_EQ(b().halt_info().function, "Error_Handler");
  EXPECT_EQ(b().reg(vboard::CoreReg::PRIMASK), 1u) << "Error_Handler spins with interrupts on";
  EXPECT_FALSE(b().pin(Port::B, kStart));
  EXPECT_TRUE(changes(Port::B, kStart).empty());
  EXPECT_EQ(peek(RccMap::kBase + RccMap::APB1ENR) & RccMap::kTim4, 0u) << "TIM4 clock was enabled";
  EXPECT_EQ(tim4(Tim4Map::PSC), 0u);
  EXPECT_EQ(tim4(Tim4Map::ARR), 0xFFFFu) << "TIM4 was configured";
  // The wait for an idle bus is 10 to 11 ticks long.
  EXPECT_GT(to_ms(b().now()), 10.0);
  // Releasing the bus later changes nothing: only a reset leaves the trap.
  b().set_can_rx_dominant(false);
  b().run_for(ms(20));
  EXPECT_FALSE(b().pin(Port::B, kStart));
}

struct ClockCase {
  const char *name;
  vboard::ClockFaults faults;
};

const ClockCase kClockCases[] = {
    {"hsi_never_ready", {true, false}},
    {"pll_never_ready", {false, true}},
};

class ClockFaultTest : public SystemTest, public ::testing::WithParamInterface<ClockCase> {};

// The clock set-up waits a bounded time for each oscillator and halts when one never comes
// up, before any pin is set up (GPIO clocks still off).
TEST_P(ClockFaultTest, HaltsInClockSetup) {
  b().set_clock_faults(GetParam().faults);
  b().reset();
  EXPECT_EQ(b().run_for(ms(200)), vboard::StopReason::kHalted);
  ASSERT_TRUE(b().halted());
  EXPECT_EQ(b().halt_info().function, "Error_Handler");
  EXPECT_EQ(peek(RccMap::kBase + RccMap::APB2ENR) & (RccMap::kIopA | RccMap::kIopB | RccMap::kIopD),
            0u)
      << "halted after the GPIO set-up, not in the clocks";
  EXPECT_NE(b().soc().sysclk_hz(), 32'000'000u);
  EXPECT_FALSE(b().pin(Port::B, kStart));
}

INSTANTIATE_TEST_SUITE_P(Setup, ClockFaultTest, ::testing::ValuesIn(kClockCases), RowName());

// Traps while both axes run (X forward, Y right, so every line is high): each halts in its
// handler with the channel outputs and the counter off, and leaves start and direction lines
// as they were. A trap that only spins would leave both motors running unattended.
enum class Trap { kForcedHardFault, kUndefinedInstruction, kNmi, kIrq };

struct TrapCase {
  const char *name;
  Trap trap;
  int irq;  // for kIrq
  const char *exception;
};

const TrapCase kTrapCases[] = {
    {"forced_hardfault", Trap::kForcedHardFault, 0, "HardFault"},
    {"undefined_instruction", Trap::kUndefinedInstruction, 0, "HardFault"},
    {"nmi", Trap::kNmi, 0, "NMI"},
    {"unexpected_irq_30_tim4", Trap::kIrq, 30, "IRQ30"},
    {"unexpected_irq_0_wwdg", Trap::kIrq, 0, "IRQ0"},
    {"unexpected_irq_21_can_rx1", Trap::kIrq, 21, "IRQ21"},
};

class TrapTest : public SystemTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(TrapTest, HaltsWithPulsesOff) {
  const TrapCase &c = GetParam();
  boot();
  send(manual(0, -100), ms(3));
  send(manual(100, -50), ms(3));
  ASSERT_GT(measure_hz(kXStep, ms(5)), 0.0);
  ASSERT_GT(measure_hz(kYStep, ms(5)), 0.0);
  for (int pin : {kXDir, kYDir, kStart}) ASSERT_TRUE(b().pin(Port::B, pin));

  switch (c.trap) {
    case Trap::kForcedHardFault:
      b().force_hardfault();
      break;
    case Trap::kUndefinedInstruction: {
      // A corrupted word at the X setter's entry, which every pass of this jog calls.
      const uint16_t udf = 0xDE00;
      b().cpu().write_mem(b().symbol("MsetHz_1"), &udf, sizeof udf);
      break;
    }
    case Trap::kNmi:
      b().raise_nmi();
      break;
    case Trap::kIrq:
      b().set_exception_enabled(16 + c.irq, true);
      b().pend_irq(c.irq);
      break;
  }
  ASSERT_EQ(b().run_for(ms(5)), vboard::StopReason::kHalted);
  EXPECT_EQ(b().halt_info().exception_name, c.exception);
  const Picos halt = b().now();
  b().run_for(ms(20));
  EXPECT_EQ(rise_count(kXStep, halt, b().now()), 0u);
  EXPECT_EQ(rise_count(kYStep, halt, b().now()), 0u);
  EXPECT_EQ(tim4(Tim4Map::CCER) & (Tim4Map::kCcerCc1e | Tim4Map::kCcerCc2e), 0u)
      << "a channel output is still enabled";
  EXPECT_EQ(tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen, 0u) << "the counter still runs";
  for (int pin : {kXDir, kYDir, kStart}) {
    EXPECT_TRUE(b().pin(Port::B, pin)) << "PB" << pin << " changed in the trap";
  }
}

INSTANTIATE_TEST_SUITE_P(Run, TrapTest, ::testing::ValuesIn(kTrapCases), RowName());

}  // namespace
}  // namespace systest
