// CAN frame layout on the wire: lengths, stuffing and CRC.
#include "can_wire.h"
#include "row_name.h"
#include "vboard/peripheral.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vboard {
namespace {

CanFrame make(uint32_t id, bool ext, bool rtr, uint8_t dlc, std::vector<uint8_t> data = {}) {
  CanFrame f;
  f.id = id;
  f.extended = ext;
  f.remote = rtr;
  f.dlc = dlc;
  for (size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

std::vector<uint8_t> destuff(const std::vector<uint8_t> &bits) {
  std::vector<uint8_t> out;
  int run = 0;
  uint8_t last = 2;
  for (size_t i = 0; i < bits.size(); ++i) {
    out.push_back(bits[i]);
    run = bits[i] == last ? run + 1 : 1;
    last = bits[i];
    if (run == 5 && i + 1 < bits.size()) {
      ++i;  // the stuff bit
      last = bits[i];
      run = 1;
    }
  }
  return out;
}

TEST(CanWire, AllDominantFrameHasOneStuffBitPerFiveBits) {
  // SOF, ID 0, RTR, IDE, r0, DLC 0 are 19 dominant bits and their CRC is 0: 34 zeros, which
  // take 6 stuff bits, then 13 recessive bits of delimiters, EOF and intermission.
  CanWireLength len = can_wire_length(make(0, false, false, 0));
  EXPECT_EQ(len.stuffed, 40u);
  EXPECT_EQ(len.total, 53u);
}

struct FrameCase {
  const char *name;
  CanFrame frame;
  size_t unstuffed;  // SOF to the end of the CRC
};

void PrintTo(const FrameCase &row, std::ostream *os) {
  *os << row.name;
}

const FrameCase kFrames[] = {
    {"command_frame", make(0x10, false, false, 8, {1, 2, 0, 0, 0x80, 0x7F, 0xFF, 0}), 98},
    {"std_empty", make(0x7FF, false, false, 0), 34},
    {"std_remote_dlc8_no_data", make(0x123, false, true, 8), 34},
    {"std_dlc15_means_8_bytes", make(0x55, false, false, 15, {0xAA, 0x55}), 98},
    {"ext_full", make(0x1FFFFFFF, true, false, 8, {0, 0, 0, 0, 0, 0, 0, 0}), 118},
    {"ext_remote", make(0x12345678 & 0x1FFFFFFF, true, true, 3), 54},
    {"ext_alternating", make(0x0AAAAAAA, true, false, 2, {0x55, 0xAA}), 70},
};

class CanWireFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(CanWireFrames, BitStreamIsWellFormed) {
  const FrameCase &c = GetParam();
  std::vector<uint8_t> bits = can_frame_bits(c.frame);
  ASSERT_EQ(bits.size(), c.unstuffed);
  EXPECT_EQ(can_crc15(bits), 0u) << "a CRC over the frame and its own CRC leaves 0";
  std::vector<uint8_t> stuffed = can_stuff(bits);
  int run = 0;
  for (size_t i = 0; i < stuffed.size(); ++i) {
    run = (i > 0 && stuffed[i] == stuffed[i - 1]) ? run + 1 : 1;
    ASSERT_LT(run, 6) << "six equal bits at " << i;
  }
  EXPECT_LE(stuffed.size(), bits.size() + (bits.size() - 1) / 4);
  EXPECT_EQ(destuff(stuffed), bits);
  CanWireLength len = can_wire_length(c.frame);
  EXPECT_EQ(len.stuffed, stuffed.size());
  EXPECT_EQ(len.total, stuffed.size() + 13);
}

INSTANTIATE_TEST_SUITE_P(Frames, CanWireFrames, ::testing::ValuesIn(kFrames),
                         test_support::RowName());

TEST(CanWire, IdentifierOutOfRangeIsRefused) {
  EXPECT_THROW(can_frame_bits(make(0x800, false, false, 0)), ModelError);
  EXPECT_THROW(can_frame_bits(make(0x20000000, true, false, 0)), ModelError);
}

}  // namespace
}  // namespace vboard
