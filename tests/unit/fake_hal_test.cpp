// The fake itself behaves as the firmware relies on the real driver and chip to behave.
#include "firmware_fixture.h"

namespace {

class FakeHal : public PowerOnTest {
 protected:
  void SetUp() override {
    PowerOnTest::SetUp();
    htim4.Instance = TIM4;
    hcan.Instance = CAN1;
  }
};

TEST_F(FakeHal, PwmStartRefusesARunningChannelAndStopHaltsTheLastOne) {
  EXPECT_EQ(HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_1), HAL_OK);
  EXPECT_EQ(HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_1), HAL_ERROR);
  EXPECT_EQ(HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_2), HAL_OK);
  fake_TIM4.CNT = 1234;

  HAL_TIM_PWM_Stop(&htim4, TIM_CHANNEL_1);
  EXPECT_NE(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u) << "channel 2 still enabled";
  HAL_TIM_PWM_Stop(&htim4, TIM_CHANNEL_2);
  EXPECT_EQ(fake_TIM4.CR1 & TIM_CR1_CEN_Msk, 0u);
  EXPECT_EQ(fake_TIM4.CNT, 1234u) << "a halt freezes the count";
  EXPECT_EQ(HAL_TIM_PWM_Start(&htim4, TIM_CHANNEL_1), HAL_OK) << "startable again";
}

TEST_F(FakeHal, UpdateEventRestartsTheCountAndLoadsTheCompareValues) {
  fake_TIM4.CNT = 5000;
  __HAL_TIM_SET_COMPARE(&htim4, TIM_CHANNEL_2, 627u);
  EXPECT_EQ(fake::active_compare(TIM_CHANNEL_2), 0u) << "preloaded, not yet in force";
  HAL_TIM_GenerateEvent(&htim4, TIM_EVENTSOURCE_UPDATE);
  EXPECT_EQ(fake_TIM4.CNT, 0u);
  EXPECT_EQ(fake::active_compare(TIM_CHANNEL_2), 627u);
}

TEST_F(FakeHal, DelayOfNineReturnsTenTicksLater) {
  uwTick = 41;
  HAL_Delay(9);
  EXPECT_EQ(HAL_GetTick(), 51u);
}

TEST_F(FakeHal, OutputPinReadsItsLatchInputPinItsLevel) {
  GPIO_InitTypeDef out = {GPIO_PIN_13, GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW};
  HAL_GPIO_Init(GPIOB, &out);
  fake::set_input_level(GPIOB, GPIO_PIN_13 | GPIO_PIN_9, GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_13, GPIO_PIN_RESET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_13), GPIO_PIN_RESET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9), GPIO_PIN_SET);
  HAL_GPIO_WritePin(GPIOB, GPIO_PIN_9, GPIO_PIN_RESET);
  EXPECT_EQ(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_9), GPIO_PIN_SET) << "an input ignores its latch";
}

TEST_F(FakeHal, ReadOfAnEmptyFifoFailsAndTouchesNothing) {
  hcan.State = HAL_CAN_STATE_LISTENING;
  CAN_RxHeaderTypeDef header = {};
  header.StdId = 0x123;
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(HAL_CAN_GetRxMessage(&hcan, CAN_RX_FIFO0, &header, data), HAL_ERROR);
  EXPECT_EQ(header.StdId, 0x123u);
  EXPECT_EQ(data[7], 8u);
  EXPECT_NE(hcan.ErrorCode & HAL_CAN_ERROR_PARAM, 0u);
}

TEST_F(FakeHal, FullFifoKeepsThreeAndTheNewestReplacesTheLast) {
  hcan.State = HAL_CAN_STATE_LISTENING;
  for (uint32_t id = 1; id <= 4; ++id) {
    fake::RxFrame f = {};
    f.header.StdId = id;
    fake::push_rx(f);
  }
  ASSERT_EQ(fake::rx_pending(), 3u);
  CAN_RxHeaderTypeDef header = {};
  uint8_t data[8];
  std::vector<uint32_t> ids;
  while (HAL_CAN_GetRxMessage(&hcan, CAN_RX_FIFO0, &header, data) == HAL_OK) {
    ids.push_back(header.StdId);
  }
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 4}));
}

TEST_F(FakeHal, ExtendedFrameLeavesTheStandardIdentifierAlone) {
  hcan.State = HAL_CAN_STATE_LISTENING;
  fake::RxFrame f = {};
  f.header.IDE = CAN_ID_EXT;
  f.header.ExtId = 0x1ABCDE;
  f.header.StdId = 0x7FF;
  fake::push_rx(f);
  CAN_RxHeaderTypeDef header = {};
  header.StdId = 0x10;
  uint8_t data[8];
  ASSERT_EQ(HAL_CAN_GetRxMessage(&hcan, CAN_RX_FIFO0, &header, data), HAL_OK);
  EXPECT_EQ(header.StdId, 0x10u);
  EXPECT_EQ(header.ExtId, 0x1ABCDEu);
}

TEST_F(FakeHal, TrapsActOnTheNthCallOnly) {
  fake::fail_call("HAL_CAN_Start", 2);
  EXPECT_EQ(HAL_CAN_Start(&hcan), HAL_OK);
  EXPECT_EQ(HAL_CAN_Start(&hcan), HAL_ERROR);
  EXPECT_EQ(HAL_CAN_Start(&hcan), HAL_OK);
  fake::stop_at_call("HAL_GPIO_ReadPin", 2);
  EXPECT_NO_THROW(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_0));
  EXPECT_THROW(HAL_GPIO_ReadPin(GPIOB, GPIO_PIN_0), fake::Stop);
}

TEST_F(FakeHal, EndsInSpinTellsAReturnFromASpin) {
  EXPECT_FALSE(fake::ends_in_spin([] {}, false));
  EXPECT_TRUE(fake::ends_in_spin(
      [] {
        volatile bool spin = true;
        while (spin) {
        }
      },
      false));
}

}  // namespace
