// main's set-up sequence against the fake: the order of the set-up calls, the records they
// pass, the levels they leave, and that a failed set-up call halts in Error_Handler.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

// The fake logs call arguments as integers, so a port address has to be converted before it can
// stand in the same list as pin masks and levels.
uintptr_t Port(GPIO_TypeDef *port) {
  return reinterpret_cast<uintptr_t>(port);
}

// main up to the first pin read of the control loop.
void RunSetup() {
  // The stop has to be armed before main is entered, because the control loop does not return by
  // itself; the fake leaves it by throwing fake::Stop from the chosen call. The function returns
  // void because the fatal ASSERT macros need that.
  fake::stop_at_call("HAL_GPIO_ReadPin");
  ASSERT_THROW(firmware_main(), fake::Stop);
}

using SetupTest = PowerOnTest;

TEST_F(SetupTest, CallsInTheSetupOrder) {
  RunSetup();
  // The whole call log is compared, so an added, dropped or moved driver call fails the test. A
  // call made inside another, such as the pin set-up within HAL_CAN_Init, is listed after the
  // outer one, and the pin read that stops main is itself logged as the last entry.
  const Strings expected = {
      "HAL_Init",
      // SystemClock_Config
      "HAL_RCC_OscConfig", "HAL_RCC_ClockConfig",
      // MX_GPIO_Init: the latches low before the pins become outputs
      "HAL_GPIO_WritePin", "HAL_GPIO_WritePin", "HAL_GPIO_Init", "HAL_GPIO_Init", "HAL_GPIO_Init",
      // MX_CAN_Init, with HAL_CAN_MspInit inside HAL_CAN_Init
      "HAL_CAN_Init", "HAL_GPIO_Init", "HAL_GPIO_Init", "HAL_NVIC_SetPriority",
      "HAL_NVIC_EnableIRQ", "HAL_CAN_ConfigFilter", "HAL_CAN_Start", "HAL_CAN_ActivateNotification",
      // MX_TIM4_Init, ending with HAL_TIM_MspPostInit
      "HAL_TIM_Base_Init", "HAL_TIM_ConfigClockSource", "HAL_TIM_PWM_Init",
      "HAL_TIMEx_MasterConfigSynchronization", "HAL_TIM_PWM_ConfigChannel",
      "HAL_TIM_PWM_ConfigChannel", "HAL_GPIO_Init",
      // the counter runs, the start line goes high, the control loop begins
      "HAL_TIM_Base_Start", "HAL_GPIO_WritePin", "HAL_GPIO_ReadPin"};
  EXPECT_EQ(fake::call_names(), expected);

  const auto writes = fake::calls_named("HAL_GPIO_WritePin");
  // Fatal on a mismatch, since the checks below index the three entries.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].args, (std::vector<uintptr_t>{Port(GPIOA), GPIO_PIN_4, GPIO_PIN_RESET}));
  EXPECT_EQ(writes[1].args,
            (std::vector<uintptr_t>{Port(GPIOB), GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15,
                                    GPIO_PIN_RESET}));
  // PB14 was driven low with its neighbours in the second write and goes high only here, after the
  // rest of the set-up.
  EXPECT_EQ(writes[2].args, (std::vector<uintptr_t>{Port(GPIOB), GPIO_PIN_14, GPIO_PIN_SET}));
  const auto channels = fake::calls_named("HAL_TIM_PWM_ConfigChannel");
  EXPECT_EQ(channels[0].args[0], TIM_CHANNEL_1);
  EXPECT_EQ(channels[1].args[0], TIM_CHANNEL_2);
  EXPECT_EQ(fake::calls_named("HAL_CAN_ActivateNotification")[0].args[0],
            CAN_IT_RX_FIFO0_MSG_PENDING);
  EXPECT_EQ(fake::calls_named("HAL_NVIC_SetPriority")[0].args,
            (std::vector<uintptr_t>{USB_LP_CAN1_RX0_IRQn, 0, 0}));
  EXPECT_EQ(fake::calls_named("HAL_NVIC_EnableIRQ")[0].args[0],
            static_cast<uintptr_t>(USB_LP_CAN1_RX0_IRQn));
}

TEST_F(SetupTest, LeavesPinsTimerAndClocksReadyForTheLoop) {
  RunSetup();
  EXPECT_TRUE(PinHigh(GPIOB, M_ST_Pin));
  EXPECT_FALSE(PinHigh(GPIOB, M2_FR_Pin));
  EXPECT_FALSE(PinHigh(GPIOB, M1_FR_Pin));
  EXPECT_FALSE(PinHigh(GPIOA, LED_Pin));

  // The time base is started on its own, so the counter runs while both channel enable bits are
  // still clear.
  EXPECT_NE(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u) << "counter running";
  EXPECT_EQ(fake_TIM4.CCER & (TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk), 0u) << "outputs off";
  // These registers hold the divisor minus one: 32 MHz / (9 + 1) / (3199 + 1) gives 1 kHz.
  EXPECT_EQ(fake_TIM4.ARR, 3199u);
  EXPECT_EQ(fake_TIM4.PSC, 9u);
  EXPECT_EQ(fake_TIM4.CCR1, 0u);
  EXPECT_EQ(fake_TIM4.CCR2, 0u);

  const uint32_t apb2 = RCC_APB2ENR_AFIOEN_Msk | RCC_APB2ENR_IOPAEN_Msk | RCC_APB2ENR_IOPBEN_Msk |
                        RCC_APB2ENR_IOPDEN_Msk;
  const uint32_t apb1 = RCC_APB1ENR_PWREN_Msk | RCC_APB1ENR_CANEN_Msk | RCC_APB1ENR_TIM4EN_Msk;
  // Compared without a mask, so a peripheral clock that is switched on needlessly fails as well as
  // a missing one.
  EXPECT_EQ(fake_RCC.APB2ENR, apb2);
  EXPECT_EQ(fake_RCC.APB1ENR, apb1);
  // JTAG is turned off while the serial-wire debug port stays available.
  EXPECT_EQ(fake_AFIO.MAPR & AFIO_MAPR_SWJ_CFG_Msk, AFIO_MAPR_SWJ_CFG_JTAGDISABLE);
  EXPECT_EQ(fake_CAN1.IER, CAN_IT_RX_FIFO0_MSG_PENDING);
  EXPECT_EQ(hcan.Instance, CAN1);
  // HAL_CAN_Start moves the handle from ready to listening, so this state shows that the
  // controller was started and not merely initialised.
  EXPECT_EQ(hcan.State, HAL_CAN_STATE_LISTENING);
  EXPECT_EQ(htim4.Instance, TIM4);
}

TEST_F(SetupTest, PassesTheClockRecords) {
  RunSetup();
  // The PLL takes half of the 8 MHz HSI and multiplies it by 8, giving 32 MHz. The oscillators not
  // named in OscillatorType are expected as 0, so the record must be cleared before it is filled
  // in.
  const RCC_OscInitTypeDef &osc = fake::rcc().osc;
  EXPECT_EQ(osc.OscillatorType, RCC_OSCILLATORTYPE_HSI);
  EXPECT_EQ(osc.HSIState, RCC_HSI_ON);
  EXPECT_EQ(osc.HSICalibrationValue, 16u);
  EXPECT_EQ(osc.HSEState, 0u);
  EXPECT_EQ(osc.LSEState, 0u);
  EXPECT_EQ(osc.LSIState, 0u);
  EXPECT_EQ(osc.PLL.PLLState, RCC_PLL_ON);
  EXPECT_EQ(osc.PLL.PLLSource, RCC_PLLSOURCE_HSI_DIV2);
  EXPECT_EQ(osc.PLL.PLLMUL, RCC_PLL_MUL8);

  const RCC_ClkInitTypeDef &clk = fake::rcc().clk;
  // HAL_RCC_ClockConfig applies just the dividers whose domain is named here, so all four flags
  // are needed for the divider fields below to count.
  EXPECT_EQ(clk.ClockType,
            RCC_CLOCKTYPE_HCLK | RCC_CLOCKTYPE_SYSCLK | RCC_CLOCKTYPE_PCLK1 | RCC_CLOCKTYPE_PCLK2);
  EXPECT_EQ(clk.SYSCLKSource, RCC_SYSCLKSOURCE_PLLCLK);
  EXPECT_EQ(clk.AHBCLKDivider, RCC_SYSCLK_DIV1);
  EXPECT_EQ(clk.APB1CLKDivider, RCC_HCLK_DIV1);
  EXPECT_EQ(clk.APB2CLKDivider, RCC_HCLK_DIV1);
  // One wait state is required between 24 and 48 MHz, and the core runs at 32 MHz.
  EXPECT_EQ(fake::rcc().flash_latency, FLASH_LATENCY_1);
}

TEST_F(SetupTest, PassesTheCanRecords) {
  RunSetup();
  const CAN_InitTypeDef &init = fake::can().init;
  // 32 MHz / 8 gives a quantum of 250 ns. One synchronisation quantum plus the 5 and 2 below make
  // 8 quanta, or 2 us per bit: 500 kbit/s.
  EXPECT_EQ(init.Prescaler, 8u);
  EXPECT_EQ(init.Mode, CAN_MODE_NORMAL);
  EXPECT_EQ(init.SyncJumpWidth, CAN_SJW_1TQ);
  EXPECT_EQ(init.TimeSeg1, CAN_BS1_5TQ);
  EXPECT_EQ(init.TimeSeg2, CAN_BS2_2TQ);
  EXPECT_EQ(init.TimeTriggeredMode, DISABLE);
  EXPECT_EQ(init.AutoBusOff, ENABLE);
  EXPECT_EQ(init.AutoWakeUp, DISABLE);
  EXPECT_EQ(init.AutoRetransmission, DISABLE);
  EXPECT_EQ(init.ReceiveFifoLocked, DISABLE);
  EXPECT_EQ(init.TransmitFifoPriority, DISABLE);

  const CAN_FilterTypeDef &f = fake::can().filter;
  // With a mask of zero no identifier bit is compared, so every message is accepted into FIFO 0
  // whatever the identifier words hold.
  EXPECT_EQ(f.FilterIdHigh, 0u);
  EXPECT_EQ(f.FilterIdLow, 0u);
  EXPECT_EQ(f.FilterMaskIdHigh, 0u);
  EXPECT_EQ(f.FilterMaskIdLow, 0u);
  EXPECT_EQ(f.FilterFIFOAssignment, CAN_RX_FIFO0);
  EXPECT_EQ(f.FilterBank, 0u);
  EXPECT_EQ(f.FilterMode, CAN_FILTERMODE_IDMASK);
  EXPECT_EQ(f.FilterScale, CAN_FILTERSCALE_32BIT);
  EXPECT_EQ(f.FilterActivation, CAN_FILTER_ENABLE);
  EXPECT_EQ(f.SlaveStartFilterBank, 0u);
}

TEST_F(SetupTest, PassesTheTimerRecords) {
  RunSetup();
  // HAL_TIM_Base_Init and HAL_TIM_PWM_Init both program the time base from the handle, so the
  // second must carry the same values or it would undo the first.
  for (const TIM_Base_InitTypeDef &init : {fake::tim().base_init, fake::tim().pwm_init}) {
    EXPECT_EQ(init.Prescaler, 9u);
    EXPECT_EQ(init.CounterMode, TIM_COUNTERMODE_UP);
    EXPECT_EQ(init.Period, 3199u);
    EXPECT_EQ(init.ClockDivision, TIM_CLOCKDIVISION_DIV1);
    EXPECT_EQ(init.RepetitionCounter, 0u);
    // Without preload a new period applies at once, even below the running count; the restart in
    // the MsetHz setters exists for that case.
    EXPECT_EQ(init.AutoReloadPreload, TIM_AUTORELOAD_PRELOAD_DISABLE);
  }
  EXPECT_EQ(fake::tim().clock.ClockSource, TIM_CLOCKSOURCE_INTERNAL);
  EXPECT_EQ(fake::tim().master.MasterOutputTrigger, TIM_TRGO_RESET);
  EXPECT_EQ(fake::tim().master.MasterSlaveMode, TIM_MASTERSLAVEMODE_DISABLE);
  for (const TIM_OC_InitTypeDef &oc : fake::tim().oc) {
    EXPECT_EQ(oc.OCMode, TIM_OCMODE_PWM1);
    // In PWM mode 1 the output is active while the count is below the compare value, so 0 gives no
    // pulse.
    EXPECT_EQ(oc.Pulse, 0u);
    EXPECT_EQ(oc.OCPolarity, TIM_OCPOLARITY_HIGH);
    EXPECT_EQ(oc.OCFastMode, TIM_OCFAST_DISABLE);
  }
}

// Every pin record in the order passed. An input has no output speed: kAnySpeed.
constexpr uint32_t kAnySpeed = UINT32_MAX;
// One expected HAL_GPIO_Init call. Pins that share a call are joined in one mask, so splitting or
// merging calls in the firmware changes the number of rows.
struct PinRecord {
  GPIO_TypeDef *port;
  uint32_t pins, mode, pull, speed;
};

TEST_F(SetupTest, PassesThePinRecords) {
  RunSetup();
  // The first three rows come from MX_GPIO_Init, the next two from HAL_CAN_MspInit and the last
  // from HAL_TIM_MspPostInit, matching the order in CallsInTheSetupOrder.
  const PinRecord expected[] = {
      {GPIOA, GPIO_PIN_4, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW},  // LED
      {GPIOB, GPIO_PIN_0 | GPIO_PIN_1 | GPIO_PIN_8 | GPIO_PIN_9, GPIO_MODE_INPUT, GPIO_NOPULL,
       kAnySpeed},  // end switches
      {GPIOB, GPIO_PIN_13 | GPIO_PIN_14 | GPIO_PIN_15, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL,
       GPIO_SPEED_FREQ_LOW},                                          // direction and start lines
      {GPIOA, GPIO_PIN_11, GPIO_MODE_INPUT, GPIO_NOPULL, kAnySpeed},  // CAN receive
      {GPIOA, GPIO_PIN_12, GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH},  // CAN transmit
      {GPIOB, GPIO_PIN_6 | GPIO_PIN_7, GPIO_MODE_AF_PP, GPIO_NOPULL,
       GPIO_SPEED_FREQ_LOW},  // TIM4 channels 1 and 2
  };
  const auto &inits = fake::gpio_inits();
  // Fatal on a mismatch, because the loop runs over the recorded calls and would otherwise index
  // past the end of the expected array.
  ASSERT_EQ(inits.size(), std::size(expected));
  for (size_t i = 0; i < inits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inits[i].port, expected[i].port);
    EXPECT_EQ(inits[i].init.Pin, expected[i].pins);
    EXPECT_EQ(inits[i].init.Mode, expected[i].mode);
    EXPECT_EQ(inits[i].init.Pull, expected[i].pull);
    // The speed of an input has no effect, so whatever the record holds there is accepted.
    if (expected[i].speed != kAnySpeed) {
      EXPECT_EQ(inits[i].init.Speed, expected[i].speed);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A failing set-up call: main never reaches the loop and halts with interrupts off and both
// pulse outputs stopped (shown with both enabled beforehand), and the start line stays low.
struct FailureCase {
  const char *name;
  const char *call;
  // Which call of that name is to fail, counted from 1. Both timer channels are configured through
  // the same function, so tim_channel_2 needs 2.
  int nth;
  bool timer_set_up;  // whether MX_TIM4_Init got as far as HAL_TIM_Base_Init
};
void PrintTo(const FailureCase &c, std::ostream *os) {
  *os << c.name;
}

// Rows follow the set-up order. The timer comes after CAN, so the flag is false up to
// can_notification. It is true for tim_base_init although that call fails, because a failing call
// is still logged.
const FailureCase kFailures[] = {
    {"osc_config", "HAL_RCC_OscConfig", 1, false},
    {"clock_config", "HAL_RCC_ClockConfig", 1, false},
    {"can_init", "HAL_CAN_Init", 1, false},
    {"can_filter", "HAL_CAN_ConfigFilter", 1, false},
    {"can_start", "HAL_CAN_Start", 1, false},
    {"can_notification", "HAL_CAN_ActivateNotification", 1, false},
    {"tim_base_init", "HAL_TIM_Base_Init", 1, true},
    {"tim_clock_source", "HAL_TIM_ConfigClockSource", 1, true},
    {"tim_pwm_init", "HAL_TIM_PWM_Init", 1, true},
    {"tim_master_config", "HAL_TIMEx_MasterConfigSynchronization", 1, true},
    {"tim_channel_1", "HAL_TIM_PWM_ConfigChannel", 1, true},
    {"tim_channel_2", "HAL_TIM_PWM_ConfigChannel", 2, true},
};

class SetupFailure : public PowerOnTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SetupFailure, HaltsInErrorHandlerWithOutputsOffAndStartLineLow) {
  const FailureCase &c = GetParam();
  // Outputs and counter are switched on first, so finding them off afterwards proves that the halt
  // path did it. For the clock and CAN rows this happens before MX_TIM4_Init has run, so the halt
  // path cannot depend on it.
  fake_TIM4.CCER = TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk;
  fake_TIM4.CR1 = TIM_CR1_CEN_Msk;
  fake::fail_call(c.call, c.nth);
  fake::stop_at_call("HAL_GPIO_ReadPin");  // should Error_Handler ever return

  EXPECT_TRUE(fake::ends_in_spin([] { firmware_main(); }, true));

  EXPECT_TRUE(fake::interrupts_disabled());
  const Strings names = fake::call_names();
  // Guards the access to the last two entries below.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.back(), "__disable_irq");
  // The failed call and the interrupt disable are adjacent in the log, so the outputs must be
  // stopped without a further logged driver call.
  EXPECT_EQ(names[names.size() - 2], c.call) << "halts right after the failed call";
  EXPECT_EQ(fake_TIM4.CCER & (TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk), 0u);
  EXPECT_EQ(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u);
  EXPECT_FALSE(PinHigh(GPIOB, M_ST_Pin));
  EXPECT_EQ(fake::count_calls("HAL_TIM_Base_Start"), 0);
  // Confirms that the failure struck at the stage the row claims.
  EXPECT_EQ(fake::count_calls("HAL_TIM_Base_Init") > 0, c.timer_set_up);
}

INSTANTIATE_TEST_SUITE_P(Calls, SetupFailure, ::testing::ValuesIn(kFailures),
                         test_support::RowName());

// The statuses main itself gets are not examined.
class IgnoredStatus : public PowerOnTest, public ::testing::WithParamInterface<const char *> {};

// RunSetup passes only if main reaches its first pin read in spite of the failure. Interrupts
// still enabled and a high start line show that Error_Handler was not entered.
TEST_P(IgnoredStatus, SetupStillReachesTheLoop) {
  fake::fail_call(GetParam());
  RunSetup();
  EXPECT_FALSE(fake::interrupts_disabled());
  EXPECT_TRUE(PinHigh(GPIOB, M_ST_Pin));
}

INSTANTIATE_TEST_SUITE_P(Calls, IgnoredStatus, ::testing::Values("HAL_Init", "HAL_TIM_Base_Start"),
                         test_support::RowName());

TEST_F(SetupTest, LoopRunsManualModeWithOutputsOffBeforeAnyCommand) {
  SetSwitch(kAllSwitches, true);
  // One pass makes six pin reads, so stopping at the seventh lets exactly one full pass finish.
  fake::stop_at_call("HAL_GPIO_ReadPin", 7);  // first read of the second pass
  ASSERT_THROW(firmware_main(), fake::Stop);
  EXPECT_EQ(fake::count_calls("HAL_TIM_PWM_Start"), 0);
  // One stop for each axis: a setter passes on a zero request even when its channel is already
  // stopped.
  EXPECT_EQ(fake::count_calls("HAL_TIM_PWM_Stop"), 2);
  EXPECT_EQ(fake_TIM4.CCER & (TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk), 0u);
  EXPECT_TRUE(PinHigh(GPIOB, M_ST_Pin));
}

}  // namespace
