// The command frame: decoding into the command fields through the real receive path
// (interrupt handler -> driver -> callback), and the frames that are read and dropped.
#include "firmware_fixture.h"
#include "row_name.h"

namespace {

fake::RxFrame Frame(uint32_t std_id, std::initializer_list<uint8_t> bytes, uint32_t dlc = 8) {
  fake::RxFrame f = {};
  f.header.IDE = CAN_ID_STD;
  f.header.StdId = std_id;
  f.header.RTR = CAN_RTR_DATA;
  f.header.DLC = dlc;
  size_t i = 0;
  for (uint8_t b : bytes) {
    f.data[i++] = b;
  }
  return f;
}

struct Fields {
  int32_t clean, mode, x, y, hz;
  bool operator==(const Fields &o) const {
    return clean == o.clean && mode == o.mode && x == o.x && y == o.y && hz == o.hz;
  }
};

std::ostream &operator<<(std::ostream &os, const Fields &f) {
  return os << "{" << f.clean << ", " << f.mode << ", " << f.x << ", " << f.y << ", " << f.hz
            << "}";
}

Fields CommandFields() {
  return {Clean_Swi, Scan_Hor1_Ver2, Rise_down_XX, Turn_Left_Right_YY, Hz_Adjust};
}

class CanRxTest : public RunningTest {
 protected:
  void SetUp() override {
    RunningTest::SetUp();
    // Values no frame of these tests decodes to, so every written field shows.
    Clean_Swi = Scan_Hor1_Ver2 = Rise_down_XX = Turn_Left_Right_YY = Hz_Adjust = -999;
  }

  // What the controller does while messages are pending: one interrupt per message.
  void Deliver(const fake::RxFrame &frame) {
    fake::push_rx(frame);
    while (fake::rx_pending() > 0) {
      USB_LP_CAN1_RX0_IRQHandler();
    }
  }
};

// ---------------------------------------------------------------------------------------------
struct DecodeCase {
  const char *name;
  std::vector<uint8_t> bytes;
  uint32_t dlc;
  Fields fields;
};
void PrintTo(const DecodeCase &c, std::ostream *os) {
  *os << c.name;
}

const DecodeCase kDecode[] = {
    {"byte_order", {5, 1, 40, 0, 0, 30, 7, 0}, 8, {5, 1, 40, -30, 7}},
    {"positive_byte_wins", {0, 0, 40, 40, 20, 90, 0, 0}, 8, {0, 0, 40, 20, 0}},
    {"negative_parts", {0, 0, 0, 255, 0, 1, 0, 0}, 8, {0, 0, -255, -1, 0}},
    {"zero_pairs", {3, 2, 0, 0, 0, 0, 0, 0}, 8, {3, 2, 0, 0, 0}},
    {"byte_7_not_read", {0, 0, 0, 0, 0, 0, 0, 0xAA}, 8, {0, 0, 0, 0, 0}},
    {"stop_all_mode_updates_the_rest", {9, 9, 10, 0, 0, 20, 3, 0}, 8, {9, 9, 10, -20, 3}},
    {"every_byte_255", {255, 255, 255, 255, 255, 255, 255, 255}, 8, {255, 255, 255, 255, 255}},
    {"seven_bytes_are_enough", {4, 0, 0, 60, 61, 0, 2, 0}, 7, {4, 0, -60, 61, 2}},
};

class Decode : public CanRxTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decode, CommandFrameOverwritesEveryField) {
  const DecodeCase &c = GetParam();
  fake::RxFrame f = Frame(0x10, {});
  f.header.DLC = c.dlc;
  std::copy(c.bytes.begin(), c.bytes.end(), f.data);

  Deliver(f);

  EXPECT_EQ(CommandFields(), c.fields);
  EXPECT_EQ(fake::count_calls("HAL_CAN_GetRxMessage"), 1);
  EXPECT_EQ(fake::calls_named("HAL_CAN_GetRxMessage")[0].args[0], CAN_RX_FIFO0);
}

INSTANTIATE_TEST_SUITE_P(Frames, Decode, ::testing::ValuesIn(kDecode), test_support::RowName());

// ---------------------------------------------------------------------------------------------
// Frames that are read out of the FIFO and dropped. Each follows a command frame, so the
// receive header still holds StdId 0x10 from it when an extended frame arrives.
struct DropCase {
  const char *name;
  uint32_t ide, std_id, ext_id, rtr, dlc;
};
void PrintTo(const DropCase &c, std::ostream *os) {
  *os << c.name;
}

const DropCase kDrop[] = {
    {"identifier_0x11", CAN_ID_STD, 0x11, 0, CAN_RTR_DATA, 8},
    {"identifier_0x0F", CAN_ID_STD, 0x0F, 0, CAN_RTR_DATA, 8},
    {"identifier_0x410", CAN_ID_STD, 0x410, 0, CAN_RTR_DATA, 8},
    {"extended_0x10", CAN_ID_EXT, 0, 0x10, CAN_RTR_DATA, 8},
    {"extended_other", CAN_ID_EXT, 0, 0x1ABCDE10, CAN_RTR_DATA, 8},
    {"remote_frame_0x10", CAN_ID_STD, 0x10, 0, CAN_RTR_REMOTE, 8},
    {"remote_frame_0x10_no_data", CAN_ID_STD, 0x10, 0, CAN_RTR_REMOTE, 0},
    {"six_byte_frame_0x10", CAN_ID_STD, 0x10, 0, CAN_RTR_DATA, 6},
    {"empty_frame_0x10", CAN_ID_STD, 0x10, 0, CAN_RTR_DATA, 0},
};

class Drop : public CanRxTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Drop, ReadAndReleasedButChangesNothing) {
  const DropCase &c = GetParam();
  Deliver(Frame(0x10, {6, 2, 0, 70, 80, 0, 1, 0}));
  const Fields before = CommandFields();
  fake::clear_calls();

  fake::RxFrame f = Frame(c.std_id, {9, 9, 9, 9, 9, 9, 9, 9}, c.dlc);
  f.header.IDE = c.ide;
  f.header.ExtId = c.ext_id;
  f.header.RTR = c.rtr;
  Deliver(f);

  EXPECT_EQ(CommandFields(), before);
  EXPECT_EQ(fake::count_calls("HAL_CAN_GetRxMessage"), 1);
  EXPECT_EQ(fake::rx_pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, Drop, ::testing::ValuesIn(kDrop), test_support::RowName());

// ---------------------------------------------------------------------------------------------
TEST_F(CanRxTest, EveryPendingMessageGivesOneCallbackAndTheLastOneStays) {
  fake::push_rx(Frame(0x10, {1, 0, 60, 0, 0, 0, 0, 0}));
  fake::push_rx(Frame(0x22, {2, 2, 2, 2, 2, 2, 2, 2}));
  fake::push_rx(Frame(0x10, {3, 1, 0, 0, 0, 90, 0, 0}));
  while (fake::rx_pending() > 0) {
    USB_LP_CAN1_RX0_IRQHandler();
  }
  EXPECT_EQ(fake::count_calls("HAL_CAN_GetRxMessage"), 3);
  EXPECT_EQ(CommandFields(), (Fields{3, 1, 0, -90, 0}));
}

TEST_F(CanRxTest, FailedReadLeavesBuffersAndFieldsAsTheyWere) {
  Deliver(Frame(0x10, {6, 2, 0, 70, 80, 0, 1, 0}));
  const CAN_RxHeaderTypeDef header = RXHeader;
  uint8_t data[8];
  memcpy(data, RXmessage, sizeof data);

  HAL_CAN_RxFifo0MsgPendingCallback(&hcan);  // nothing pending: the read fails

  EXPECT_NE(hcan.ErrorCode, 0u);
  EXPECT_EQ(memcmp(&RXHeader, &header, sizeof header), 0);
  EXPECT_EQ(memcmp(RXmessage, data, sizeof data), 0);
  EXPECT_EQ(CommandFields(), (Fields{6, 2, -70, 80, 1}));
}

TEST_F(CanRxTest, CallbackForAnotherControllerReadsNothing) {
  CAN_HandleTypeDef other = hcan;
  other.Instance = nullptr;
  fake::push_rx(Frame(0x10, {6, 2, 0, 70, 80, 0, 1, 0}));

  HAL_CAN_RxFifo0MsgPendingCallback(&other);

  EXPECT_EQ(fake::count_calls("HAL_CAN_GetRxMessage"), 0);
  EXPECT_EQ(fake::rx_pending(), 1u);
  EXPECT_EQ(Scan_Hor1_Ver2, -999);
}

}  // namespace
