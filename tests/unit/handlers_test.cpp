// Exception handlers: traps halt with both pulse outputs off and every line as it was; the
// returning exceptions change nothing; the tick counts milliseconds.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

struct TrapCase {
  const char *name;
  void (*handler)();
  bool disables_irq;
};
void PrintTo(const TrapCase &c, std::ostream *os) {
  *os << c.name;
}

const TrapCase kTraps[] = {
    {"Error_Handler", Error_Handler, true},  {"NMI", NMI_Handler, false},
    {"HardFault", HardFault_Handler, false}, {"MemManage", MemManage_Handler, false},
    {"BusFault", BusFault_Handler, false},   {"UsageFault", UsageFault_Handler, false},
};

class Trap : public RunningTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(Trap, SpinsWithPulseOutputsOffAndLinesUnchanged) {
  const TrapCase &c = GetParam();
  MsetHz_1(1000);
  MsetHz_2(2550);
  HAL_GPIO_WritePin(GPIOB, M2_FR_Pin | M1_FR_Pin, GPIO_PIN_SET);
  const uint32_t odr = fake_GPIOB.ODR;
  fake::clear_calls();

  EXPECT_TRUE(fake::ends_in_spin(c.handler, c.disables_irq));

  EXPECT_EQ(fake_TIM4.CCER & (TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk), 0u);
  EXPECT_EQ(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u);
  EXPECT_EQ(fake_GPIOB.ODR, odr) << "start and direction lines keep their levels";
  EXPECT_TRUE(PinHigh(GPIOB, M_ST_Pin));
  EXPECT_EQ(fake::interrupts_disabled(), c.disables_irq);
  EXPECT_EQ(fake::count_calls("HAL_TIM_PWM_Stop"), 0) << "straight through the registers";
}

INSTANTIATE_TEST_SUITE_P(Handlers, Trap, ::testing::ValuesIn(kTraps), test_support::RowName());

TEST_F(PowerOnTest, PulseOutputsOffNeedsNoSetUpHandle) {
  fake_TIM4.CCER = TIM_CCER_CC1E_Msk | TIM_CCER_CC2E_Msk | TIM_CCER_CC1P_Msk;
  fake_TIM4.CR1 = TIM_CR1_CEN_Msk | TIM_CR1_ARPE_Msk;
  Pulse_Outputs_Off();
  EXPECT_EQ(fake_TIM4.CCER, TIM_CCER_CC1P_Msk) << "only the two output enables cleared";
  EXPECT_EQ(fake_TIM4.CR1, TIM_CR1_ARPE_Msk);
}

TEST_F(RunningTest, ReturningExceptionsChangeNothing) {
  MsetHz_1(1000);
  const TIM_TypeDef tim = fake_TIM4;
  fake::clear_calls();
  for (void (*handler)() : {SVC_Handler, DebugMon_Handler, PendSV_Handler}) {
    EXPECT_FALSE(fake::ends_in_spin(handler, false));
  }
  EXPECT_TRUE(fake::calls().empty());
  EXPECT_EQ(memcmp(&tim, &fake_TIM4, sizeof tim), 0);
}

TEST_F(RunningTest, SysTickAdvancesTheTickByOneMillisecond) {
  const uint32_t tick = HAL_GetTick();
  for (int i = 0; i < 25; ++i) {
    SysTick_Handler();
  }
  EXPECT_EQ(HAL_GetTick() - tick, 25u);
}

}  // namespace
