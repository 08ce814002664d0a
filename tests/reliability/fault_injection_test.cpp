// Fault injection on the virtual board, one table: each fault either halts the controller in
// the trap meant for it, with both pulse outputs stopped, or leaves it serving commands. In
// neither case may an axis move towards an engaged end switch or a pulse output run on after
// a halt.
#include "board_fixture.h"

namespace rel {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

namespace {

enum class Fault {
  kBusDominantAtPowerUp,
  kBusDominantMidRun,
  kInitNeverAcknowledged,
  kHsiNeverReady,
  kPllNeverReady,
  kHardFaultInSetup,
  kHardFaultMidRun,
  kUndefinedInstructionMidRun,
  kNmiMidRun,
  kNmiInReceiveInterrupt,
  kSpuriousInterrupt,
  kFifoOverrun,
};

enum class Outcome { kHalt, kService };

// How far a set-up that halts got: the step it halted in left the later ones untouched.
enum class HaltedBefore {
  kAny,         // not checked
  kGpioSetUp,   // the clock set-up: no GPIO clock, the core not on the PLL's 32 MHz
  kTimerSetUp,  // the CAN set-up: TIM4 unclocked and at its reset values
};

struct FaultCase {
  const char *name;
  Fault fault;
  Outcome outcome;
  const char *halt_function;  // where the core spins, for kHalt
  const char *exception;      // the exception it spins in ("Thread" for Error_Handler)
  HaltedBefore before = HaltedBefore::kAny;
  int irq = 0;               // for kSpuriousInterrupt
  double min_halt_ms = 0.0;  // the halt comes no earlier than this after power-up
};
// Names the row in test listings instead of a dump of its bytes.
void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

const FaultCase kCases[] = {
    // A shorted bus or a missing transceiver: CAN1 never sees the idle bus it needs to leave
    // init mode, and the set-up gives up after its 10-tick wait, before the timer is set up.
    {"bus_dominant_at_power_up", Fault::kBusDominantAtPowerUp, Outcome::kHalt, "Error_Handler",
     "Thread", HaltedBefore::kTimerSetUp, 0, 10.0},
    // The same while running: nothing arrives, the last command stays in force, and service
    // resumes when the bus comes back.
    {"bus_dominant_mid_run", Fault::kBusDominantMidRun, Outcome::kService, "", ""},
    // CAN1 never acknowledges the request for init mode. The model has no switch for this, so
    // the controller's clock is gated off once the request is out: MSR then reads 0.
    {"can_init_never_acknowledged", Fault::kInitNeverAcknowledged, Outcome::kHalt, "Error_Handler",
     "Thread"},
    // The clock set-up waits a bounded time for each oscillator, before any pin is set up.
    {"hsi_never_ready", Fault::kHsiNeverReady, Outcome::kHalt, "Error_Handler", "Thread",
     HaltedBefore::kGpioSetUp},
    {"pll_never_ready", Fault::kPllNeverReady, Outcome::kHalt, "Error_Handler", "Thread",
     HaltedBefore::kGpioSetUp},
    // A fault before TIM4 is even clocked: the handler's register writes must be harmless.
    {"hardfault_in_setup", Fault::kHardFaultInSetup, Outcome::kHalt, "HardFault_Handler",
     "HardFault"},
    {"hardfault_mid_run", Fault::kHardFaultMidRun, Outcome::kHalt, "HardFault_Handler",
     "HardFault"},
    // A corrupted word at the Y setter's entry, which every pass of the scan calls.
    {"undefined_instruction_mid_run", Fault::kUndefinedInstructionMidRun, Outcome::kHalt,
     "HardFault_Handler", "HardFault"},
    {"nmi_mid_run", Fault::kNmiMidRun, Outcome::kHalt, "NMI_Handler", "NMI"},
    // NMI pre-empts even the highest-priority interrupt.
    {"nmi_in_receive_interrupt", Fault::kNmiInReceiveInterrupt, Outcome::kHalt, "NMI_Handler",
     "NMI"},
    // Interrupts the firmware never enables, enabled and raised behind its back: the first
    // vector, CAN1's second FIFO, and the two general-purpose timers (TIM4 is the one that
    // makes the pulses, with its interrupt off).
    {"spurious_interrupt_wwdg", Fault::kSpuriousInterrupt, Outcome::kHalt, "Default_Handler",
     "IRQ0", HaltedBefore::kAny, 0},
    {"spurious_interrupt_can_rx1", Fault::kSpuriousInterrupt, Outcome::kHalt, "Default_Handler",
     "IRQ21", HaltedBefore::kAny, 21},
    {"spurious_interrupt_tim2", Fault::kSpuriousInterrupt, Outcome::kHalt, "Default_Handler",
     "IRQ28", HaltedBefore::kAny, 28},
    {"spurious_interrupt_tim4", Fault::kSpuriousInterrupt, Outcome::kHalt, "Default_Handler",
     "IRQ30", HaltedBefore::kAny, 30},
    // Six frames while the receive interrupt is held off: FIFO 0 keeps three, the newest
    // replacing the last one held, and the firmware carries on with what it then reads.
    {"fifo_overrun_burst", Fault::kFifoOverrun, Outcome::kService, "", ""},
};

bool at_power_up(Fault f) {
  return f == Fault::kBusDominantAtPowerUp || f == Fault::kInitNeverAcknowledged ||
         f == Fault::kHsiNeverReady || f == Fault::kPllNeverReady || f == Fault::kHardFaultInSetup;
}

class FaultInjectionTest : public BoardTest, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Both axes running: X jogged forward at 1000 per second, then a horizontal scan sweeping Y
  // while X runs on at the period the scan writes (mode changes stop nothing).
  void start_both_axes() {
    boot();
    send_now(manual(100, 0), ms(5));
    send_now(Command{20, 1, 0, 0, 0}, ms(50));
    const Picos t = b().now();
    ASSERT_GT(rate_hz(kXStep, t - ms(30), t), 900.0);
    ASSERT_GT(rate_hz(kYStep, t - ms(30), t), 900.0);
  }

  void inject_power_up_fault(Fault f) {
    switch (f) {
      case Fault::kBusDominantAtPowerUp:
        b().set_can_rx_dominant(true);
        break;
      case Fault::kInitNeverAcknowledged:
        // Stop as soon as INRQ is written, then take CAN1's clock away.
        b().run_until(
            [this] { return (peek(BxcanMap::kBase + BxcanMap::MCR) & BxcanMap::kMcrInrq) != 0; },
            ms(50), 1);
        ASSERT_NE(peek(BxcanMap::kBase + BxcanMap::MCR) & BxcanMap::kMcrInrq, 0u)
            << "the firmware never asked for init mode";
        poke(RccMap::kBase + RccMap::APB1ENR,
             peek(RccMap::kBase + RccMap::APB1ENR) & ~RccMap::kCan);
        break;
      case Fault::kHsiNeverReady:
      case Fault::kPllNeverReady: {
        vboard::ClockFaults cf;
        cf.hsi_never_ready = f == Fault::kHsiNeverReady;
        cf.pll_never_ready = f == Fault::kPllNeverReady;
        b().set_clock_faults(cf);
        b().reset();
        b().paint_stack();
        break;
      }
      case Fault::kHardFaultInSetup:
        // Once the debug port is remapped (HAL_MspInit), before the clock switch.
        b().run_until([this] { return b().soc().swj_cfg() == 2; }, ms(20), 1);
        ASSERT_EQ(peek(RccMap::kBase + RccMap::APB1ENR) & RccMap::kTim4, 0u)
            << "TIM4 already clocked: fault too late";
        b().force_hardfault();
        break;
      default:
        FAIL() << "not a power-up fault";
    }
  }

  void inject_running_fault(const FaultCase &c) {
    switch (c.fault) {
      case Fault::kBusDominantMidRun: {
        const uint64_t received = b().soc().can_frames_received();
        b().set_can_rx_dominant(true);
        b().inject_can_frame(b().now() + ms(1), command_frame(manual(0, 0)));
        b().run_for(ms(100));
        EXPECT_EQ(b().soc().can_frames_received(), received) << "a frame crossed a dead bus";
        const Picos t = b().now();
        EXPECT_GT(rate_hz(kXStep, t - ms(50), t), 900.0) << "the last command lapsed";
        EXPECT_GT(rate_hz(kYStep, t - ms(50), t), 900.0) << "the last command lapsed";
        b().set_can_rx_dominant(false);
        b().run_for(ms(1));
        break;
      }
      case Fault::kHardFaultMidRun:
        b().force_hardfault();
        break;
      case Fault::kUndefinedInstructionMidRun: {
        const uint16_t udf = 0xDE00;
        b().cpu().write_mem(b().symbol("MsetHz_2"), &udf, sizeof udf);
        break;
      }
      case Fault::kNmiMidRun:
        b().raise_nmi();
        break;
      case Fault::kNmiInReceiveInterrupt:
        b().inject_can_frame(b().now(), command_frame(Command{20, 1, 0, 0, 0}));
        b().run_until([this] { return b().exception_active(kCanExc); }, ms(2), 1);
        ASSERT_TRUE(b().exception_active(kCanExc)) << "the receive interrupt never ran";
        b().raise_nmi();
        break;
      case Fault::kSpuriousInterrupt:
        b().set_exception_enabled(vboard::kFirstIrqException + c.irq, true);
        b().pend_irq(c.irq);
        break;
      case Fault::kFifoOverrun: {
        const uint64_t overrun = b().soc().can_frames_overrun();
        const Command burst[] = {manual(0, -100), Command{0, 9, 0, 0, 0}, manual(150, 0),
                                 manual(-150, 0), Command{5, 2, 0, 0, 0}, manual(0, 200)};
        b().set_exception_enabled(kCanExc, false);
        Picos wire = b().now();
        for (const Command &cmd : burst) wire = b().inject_can_frame(wire, command_frame(cmd));
        b().run_until(wire + ms(1));
        EXPECT_EQ(b().soc().can_frames_overrun() - overrun, 3u);
        b().set_exception_enabled(kCanExc, true);
        b().run_for(ms(2));
        // Read in order: the first two, then the newest, which replaced the third.
        EXPECT_EQ(b().global_i32("Scan_Hor1_Ver2"), 0);
        EXPECT_EQ(b().global_i32("Turn_Left_Right_YY"), 200);
        EXPECT_EQ(b().global_i32("Rise_down_XX"), 0);
        break;
      }
      default:
        FAIL() << "not a fault of a running controller";
    }
  }

  // The controller still obeys: a jog forward runs, stops at the forward switch, and a zero
  // command stops everything.
  void expect_service() {
    ASSERT_FALSE(b().halted()) << "halted in " << b().halt_info().function;
    send_now(manual(120, 0), ms(10));
    Picos t = b().now();
    EXPECT_NEAR(rate_hz(kXStep, t - ms(8), t), output_hz(1200), output_hz(1200) * 0.002);
    EXPECT_TRUE(b().pin(Port::B, kXDir));
    set_switch(kForward, false);
    b().run_for(ms(20));
    EXPECT_EQ(rise_count(kXStep, t + ms(1), b().now()), 0u) << "X drove into the forward switch";
    set_switch(kForward, true);
    send_now(manual(0, 0), ms(5));
    t = b().now();
    b().run_for(ms(20));
    EXPECT_EQ(rise_count(kXStep, t, b().now()) + rise_count(kYStep, t, b().now()), 0u)
        << "a zero command left an axis running";
  }

  void expect_halt(const FaultCase &c, bool was_running) {
    ASSERT_TRUE(b().halted()) << "still running at " << to_s(b().now()) << " s";
    EXPECT_EQ(b().halt_info().function, c.halt_function) << b().halt_info().reason;
    EXPECT_EQ(b().halt_info().exception_name, c.exception);
    if (std::string(c.halt_function) == "Error_Handler") {
      EXPECT_EQ(b().reg(vboard::CoreReg::PRIMASK), 1u) << "Error_Handler spins with interrupts on";
    }
    const bool x_dir = b().pin(Port::B, kXDir), y_dir = b().pin(Port::B, kYDir);
    const Picos halt = b().now();
    b().run_for(ms(20));
    EXPECT_EQ(rise_count(kXStep, halt, b().now()) + rise_count(kYStep, halt, b().now()), 0u)
        << "a pulse output runs on after the halt";
    EXPECT_EQ(tim4(Tim4Map::CCER) & (Tim4Map::kCcerCc1e | Tim4Map::kCcerCc2e), 0u)
        << "a channel output is still enabled";
    EXPECT_EQ(tim4(Tim4Map::CR1) & Tim4Map::kCr1Cen, 0u) << "the pulse counter still runs";
    EXPECT_EQ(b().pin(Port::B, kStart), was_running) << "start line";
    EXPECT_EQ(b().pin(Port::B, kXDir), x_dir);
    EXPECT_EQ(b().pin(Port::B, kYDir), y_dir);
    EXPECT_GE(to_ms(halt), c.min_halt_ms) << "halted before the set-up's wait was over";
    expect_halted_before(c.before);
    if (!was_running) {
      // Only a reset leaves the trap: the fault going away changes nothing.
      b().set_can_rx_dominant(false);
      b().set_clock_faults(vboard::ClockFaults{});
      b().run_for(ms(20));
      EXPECT_TRUE(b().halted());
      EXPECT_FALSE(b().pin(Port::B, kStart)) << "the start line rose after the fault went away";
      EXPECT_TRUE(changes(Port::B, kStart).empty());
    }
  }

  void expect_halted_before(HaltedBefore before) {
    const uint32_t apb1 = peek(RccMap::kBase + RccMap::APB1ENR);
    const uint32_t apb2 = peek(RccMap::kBase + RccMap::APB2ENR);
    switch (before) {
      case HaltedBefore::kAny:
        break;
      case HaltedBefore::kGpioSetUp:
        EXPECT_EQ(apb2 & (RccMap::kIopA | RccMap::kIopB | RccMap::kIopD), 0u)
            << "halted after the GPIO set-up, not in the clocks";
        EXPECT_NE(b().soc().sysclk_hz(), 32'000'000u);
        break;
      case HaltedBefore::kTimerSetUp:
        EXPECT_EQ(apb1 & RccMap::kTim4, 0u) << "TIM4 clock was enabled";
        EXPECT_EQ(tim4(Tim4Map::PSC), 0u);
        EXPECT_EQ(tim4(Tim4Map::ARR), 0xFFFFu) << "TIM4 was configured";
        break;
    }
  }
};

TEST_P(FaultInjectionTest, HaltsCleanlyOrServes) {
  const FaultCase &c = GetParam();
  const bool power_up = at_power_up(c.fault);
  bool x_dir = false, y_dir = false;
  if (power_up) {
    inject_power_up_fault(c.fault);
    b().run_for(ms(200));
  } else {
    start_both_axes();
    x_dir = b().pin(Port::B, kXDir);
    y_dir = b().pin(Port::B, kYDir);
    inject_running_fault(c);
    // Long enough for a whole pass of the scan (its 10 ms step), which calls both setters.
    b().run_for(ms(15));
  }
  if (HasFatalFailure()) return;

  if (c.outcome == Outcome::kHalt) {
    expect_halt(c, !power_up);
    if (!power_up) {
      EXPECT_EQ(b().pin(Port::B, kXDir), x_dir) << "X direction moved in the trap";
      EXPECT_EQ(b().pin(Port::B, kYDir), y_dir) << "Y direction moved in the trap";
    }
  } else {
    expect_service();
  }
  EXPECT_EQ(steps_into_engaged_switch(), 0u) << first_step_into_switch();
  EXPECT_LE(b().peak_stack_depth(), kStackReservation);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultInjectionTest, ::testing::ValuesIn(kCases), RowName());

}  // namespace
}  // namespace rel
