// The bit-level bus of one frame: where a receiver flags each kind of error and what it
// counts, which clock errors a frame survives, and a lone sender's counters.
#include "can_bits.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <vector>

#include "can_wire.h"
#include "row_name.h"

namespace vboard {
namespace {

constexpr Picos kStart = us(10);
constexpr Picos kBit = us(2);

CanFrame frame(uint32_t id, std::vector<uint8_t> data, bool extended = false) {
  CanFrame f;
  f.id = id;
  f.extended = extended;
  f.dlc = static_cast<uint8_t>(data.size());
  for (size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
  return f;
}

const CanFrame kCommand = frame(0x10, {0, 0, 100, 0, 0, 0, 0, 0});

std::vector<uint8_t> stuffed(const CanFrame &f) {
  return can_stuff(can_frame_bits(f));
}

// What the receiver is fed: a raw bit stream (the bits after it recessive), and where the
// first error must be found.
struct Stream {
  std::vector<uint8_t> bits;
  int error_bit;
};

// A stuff bit with the value of the five before it: the sixth equal bit.
Stream stuff_error() {
  Stream s{stuffed(kCommand), -1};
  for (size_t i = 5; i < s.bits.size(); ++i) {
    bool run = true;
    for (size_t j = i - 5; j < i - 1; ++j) run = run && s.bits[j] == s.bits[i - 1];
    if (run && s.bits[i] != s.bits[i - 1]) {
      s.bits[i] = s.bits[i - 1];
      s.bits.resize(i + 1);
      s.error_bit = static_cast<int>(i);
      return s;
    }
  }
  return s;
}

// The CRC delimiter sent dominant.
Stream form_error_at_crc_delimiter() {
  Stream s{stuffed(kCommand), 0};
  s.error_bit = static_cast<int>(s.bits.size());
  s.bits.push_back(0);
  return s;
}

// One data bit flipped after the CRC was computed: stuffing stays right, the CRC does not
// match; the flag comes after the ACK delimiter.
Stream crc_error() {
  std::vector<uint8_t> raw = can_frame_bits(kCommand);
  raw[raw.size() - 16] ^= 1u;  // the last data bit
  Stream s{can_stuff(raw), 0};
  s.error_bit = static_cast<int>(s.bits.size()) + 2;
  return s;
}

// A dominant third EOF bit, after the ACK.
Stream form_error_in_eof() {
  Stream s{stuffed(kCommand), 0};
  s.error_bit = static_cast<int>(s.bits.size()) + 5;
  for (uint8_t b : {1, 1, 1, 1, 1, 0}) s.bits.push_back(b);
  return s;
}

// The CRC delimiter dominant, then the bus held dominant past the receiver's own flag.
Stream dominant_after_the_flag() {
  Stream s = form_error_at_crc_delimiter();
  for (int i = 0; i < 7; ++i) s.bits.push_back(0);
  return s;
}

// A dominant last EOF bit is an overload condition, not an error: the frame stands.
Stream dominant_last_eof_bit() {
  Stream s{stuffed(kCommand), -1};
  for (uint8_t b : {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}) s.bits.push_back(b);
  return s;
}

struct ErrorCase {
  const char *name;
  std::function<Stream()> stream;
  uint32_t rec_before;
  CanLec lec;
  uint32_t rec_after;
  bool active_flag;
};

void PrintTo(const ErrorCase &row, std::ostream *os) {
  *os << row.name;
}

const ErrorCase kErrorCases[] = {
    {"stuff_error", stuff_error, 0, CanLec::kStuff, 1, true},
    {"form_error_at_the_crc_delimiter", form_error_at_crc_delimiter, 0, CanLec::kForm, 1, true},
    {"crc_error", crc_error, 0, CanLec::kCrc, 1, true},
    {"form_error_in_eof", form_error_in_eof, 0, CanLec::kForm, 1, true},
    {"dominant_bit_after_its_flag_counts_8_more", dominant_after_the_flag, 0, CanLec::kForm, 9,
     true},
    {"error_passive_sends_a_passive_flag", form_error_at_crc_delimiter, 127, CanLec::kForm, 128,
     false},
    {"no_error_good_frame_counts_down", dominant_last_eof_bit, 5, CanLec::kNone, 4, true},
    {"no_error_from_passive_back_to_120", dominant_last_eof_bit, 135, CanLec::kNone, 120, true},
};

class CanBitsError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(CanBitsError, FlagAtTheBitCountedAndNothingTaken) {
  const ErrorCase &c = GetParam();
  const Stream s = c.stream();
  std::vector<CanNode> nodes(2);
  nodes[0].role = CanRole::kStream;
  nodes[0].bits = s.bits;
  nodes[1].counters.rec = c.rec_before;
  can_play_frame(kStart, nodes);
  const CanNode &rx = nodes[1];
  EXPECT_EQ(rx.lec, c.lec);
  EXPECT_EQ(rx.counters.rec, c.rec_after);
  EXPECT_EQ(rx.error_bit, s.error_bit);
  if (c.lec == CanLec::kNone) {
    EXPECT_TRUE(rx.received);
    EXPECT_EQ(rx.frame.id, kCommand.id);
    EXPECT_EQ(rx.frame.data[2], 100);
    return;
  }
  EXPECT_FALSE(rx.received) << "nothing is taken from a frame with an error";
  const Picos flag = kStart + kBit * static_cast<Picos>(s.error_bit + 1);
  EXPECT_EQ(rx.flag_at, flag);
  // Its output: the ACK first where the CRC matched, then six dominant bits of the flag, or
  // none for a passive flag.
  std::vector<std::pair<Picos, bool>> flag_drive;
  for (const auto &d : rx.drive) {
    if (d.first >= flag) flag_drive.push_back(d);
  }
  const bool acked = s.error_bit > static_cast<int>(stuffed(kCommand).size()) + 2;
  EXPECT_EQ(rx.drive.size(), flag_drive.size() + (acked ? 2 : 0));
  if (c.active_flag) {
    ASSERT_EQ(flag_drive.size(), 2u);
    EXPECT_EQ(flag_drive[0], std::make_pair(flag, true));
    EXPECT_EQ(flag_drive[1], std::make_pair(flag + 6 * kBit, false));
  } else {
    EXPECT_TRUE(flag_drive.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Fields, CanBitsError, ::testing::ValuesIn(kErrorCases),
                         test_support::RowName());

// Clock errors against the bit timing the firmware programs (BRP 7, BS1 5, BS2 2, SJW 1 on
// a 32 MHz APB1). The standard's arithmetic for these segments guarantees any frame up to a
// clock difference of 2 x 0.625 % between the nodes; how far past that a frame still goes
// depends on its longest runs between resynchronising edges. Past its first failure a frame
// can pass again at a larger error (the quanta's phase against its edges decides), so each
// limit here is the first failure. The least tolerant frames known (the tolerance benchmark's
// search) fail first in narrow islands: 03BF5E07#83C3C3CF879F0F0F from -1.4648 % to -1.4881 %,
// 22F#6E30933E5F from +1.2862 % to +1.2868 %; the command frame is typical.
struct ClockCase {
  const char *name;
  CanFrame frame;
  double rx_error, tx_error;
  bool received;
};

void PrintTo(const ClockCase &row, std::ostream *os) {
  *os << row.name;
}

CanFrame worst_fast_receiver() {
  CanFrame f = frame(0x10F07DB7, {}, true);
  return f;
}
CanFrame least_tolerant_slow() {
  return frame(0x03BF5E07, {0x83, 0xC3, 0xC3, 0xCF, 0x87, 0x9F, 0x0F, 0x0F}, true);
}
CanFrame least_tolerant_fast() {
  return frame(0x22F, {0x6E, 0x30, 0x93, 0x3E, 0x5F});
}
CanFrame worst_slow_receiver() {
  return frame(0xA0, {0x07, 0x87, 0xD4});
}

const ClockCase kClockCases[] = {
    {"worst_fast_receiver_within_the_standards_band", worst_fast_receiver(), 0.0125, 0, true},
    {"worst_fast_receiver_past_its_limit", worst_fast_receiver(), 0.013, 0, false},
    {"worst_fast_receiver_slow_sender", worst_fast_receiver(), 0.0075, -0.005, true},
    {"worst_fast_receiver_slow_sender_past_its_limit", worst_fast_receiver(), 0.0105, -0.005,
     false},
    {"worst_slow_receiver_within_the_standards_band", worst_slow_receiver(), -0.0125, 0, true},
    {"worst_slow_receiver_near_its_limit", worst_slow_receiver(), -0.0175, 0, true},
    {"worst_slow_receiver_past_its_limit", worst_slow_receiver(), -0.019, 0, false},
    {"typical_frame_fast_receiver", kCommand, 0.022, 0, true},
    {"typical_frame_fast_receiver_past_its_limit", kCommand, 0.026, 0, false},
    {"typical_frame_slow_receiver", kCommand, -0.022, 0, true},
    {"typical_frame_slow_receiver_past_its_limit", kCommand, -0.025, 0, false},
    {"both_clocks_off_alike", worst_fast_receiver(), 0.03, 0.03, true},
    {"least_tolerant_slow_receiver_just_inside", least_tolerant_slow(), -0.01464, 0, true},
    {"least_tolerant_slow_receiver_at_its_first_failure", least_tolerant_slow(), -0.01466, 0,
     false},
    {"least_tolerant_slow_receiver_past_its_island", least_tolerant_slow(), -0.0150, 0, true},
    {"least_tolerant_fast_receiver_just_inside", least_tolerant_fast(), 0.012860, 0, true},
    {"least_tolerant_fast_receiver_at_its_first_failure", least_tolerant_fast(), 0.012864, 0,
     false},
    {"least_tolerant_fast_receiver_past_its_island", least_tolerant_fast(), 0.01290, 0, true},
};

class CanBitsClock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(CanBitsClock, ReceivedAsTheBitTimingAllows) {
  const ClockCase &c = GetParam();
  std::vector<CanNode> nodes(2);
  nodes[0].role = CanRole::kTransmitter;
  nodes[0].timing = CanBitTiming::nominal(500'000, c.tx_error);
  nodes[0].bits = stuffed(c.frame);
  nodes[1].timing = CanBitTiming::from_btr(0x00140007, 32e6 * (1 + c.rx_error));
  can_play_frame(kStart, nodes);
  EXPECT_EQ(nodes[1].received, c.received);
  EXPECT_EQ(nodes[0].sent, c.received);
  if (c.received) {
    EXPECT_EQ(nodes[1].frame.id, c.frame.id);
  } else {
    EXPECT_NE(nodes[1].lec, CanLec::kNone);
  }
}

INSTANTIATE_TEST_SUITE_P(Clocks, CanBitsClock, ::testing::ValuesIn(kClockCases),
                         test_support::RowName());

// The sender's rules at its limits, each from a bit stream: the transmitter sends its frame
// exactly at the nominal rate, a stream drives dominant bits where the row says (an error flag
// of another node, or another frame winning), and the row gives what the sender counts and
// does. `at` is a bit of the transmitter's stuffed stream (SOF = 0).
struct SenderCase {
  const char *name;
  CanFrame frame;
  std::vector<int> dominant;  // bits the stream drives dominant (besides SOF)
  uint32_t tec_before;
  uint32_t tec_after, rec_after;
  CanLec lec;
  int error_bit;  // the sender's first error (-1: none)
  int lost_at;    // where it lost arbitration (-1: it did not)
  bool bus_off;
  bool drives_after;  // drives any dominant bit from its first error on
};

void PrintTo(const SenderCase &row, std::ostream *os) {
  *os << row.name;
}

const CanFrame kExtended = frame(0x1ABCDE01, {}, true);
constexpr int kAckSlot = 113;  // the command frame: 112 stuffed bits, the CRC delimiter, then ACK

std::vector<int> bits_from(int first, int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

const SenderCase kSenderCases[] = {
    // Identifier bit 7 of 0x010 is recessive (stuffed bit 8): another frame wins there, and
    // the sender, now a receiver, finds six recessive bits (a stuff error) at bit 14.
    {"dominant_over_a_recessive_identifier_bit_loses_arbitration",
     kCommand,
     {8},
     0,
     0,
     1,
     CanLec::kStuff,
     14,
     8,
     false,
     true},
    // SRR of an extended frame (stuffed bit 12) is part of the arbitration field too.
    {"dominant_over_srr_loses_arbitration",
     kExtended,
     {12},
     0,
     0,
     1,
     CanLec::kStuff,
     18,
     12,
     false,
     true},
    // The recessive stuff bit after SOF and four dominant identifier bits: a stuff error that
    // the sender flags at once and does not count.
    {"recessive_stuff_bit_of_the_arbitration_field_read_dominant",
     kCommand,
     {5},
     0,
     0,
     0,
     CanLec::kStuff,
     5,
     -1,
     false,
     true},
    // DLC bit 3 (stuffed bit 17) is past arbitration: a bit error, counted 8.
    {"dominant_over_a_recessive_control_bit_is_a_bit_error",
     kCommand,
     {17},
     0,
     8,
     0,
     CanLec::kBitRecessive,
     17,
     -1,
     false,
     true},
    {"bit_error_from_247_leaves_it_error_passive_at_255",
     kCommand,
     {17},
     247,
     255,
     0,
     CanLec::kBitRecessive,
     17,
     -1,
     false,
     false},
    {"bit_error_from_248_passes_255_bus_off",
     kCommand,
     {17},
     248,
     256,
     0,
     CanLec::kBitRecessive,
     17,
     -1,
     true,
     false},
    // The ACK error takes it from 120 to 128: its flag is passive, and another node's active
    // flag during it does not count a second time.
    {"ack_error_to_error_passive_counts_once", kCommand, bits_from(kAckSlot + 1, 6), 120, 128, 0,
     CanLec::kAck, kAckSlot, -1, false, false},
    {"passive_ack_error_meeting_a_dominant_bit_counts_8", kCommand, bits_from(kAckSlot + 1, 6), 130,
     138, 0, CanLec::kAck, kAckSlot, -1, false, false},
    {"passive_ack_error_alone_counts_nothing",
     kCommand,
     {},
     130,
     130,
     0,
     CanLec::kAck,
     kAckSlot,
     -1,
     false,
     false},
};

class CanSenderRules : public ::testing::TestWithParam<SenderCase> {};

TEST_P(CanSenderRules, CountsAndDrivesAsTheStandardSays) {
  const SenderCase &c = GetParam();
  std::vector<CanNode> nodes(2);
  nodes[0].role = CanRole::kTransmitter;
  nodes[0].bits = stuffed(c.frame);
  nodes[0].counters.tec = c.tec_before;
  nodes[1].role = CanRole::kStream;
  nodes[1].bits.assign(static_cast<size_t>(kAckSlot) + 8, 1);
  nodes[1].bits[0] = 0;
  for (int b : c.dominant) nodes[1].bits[static_cast<size_t>(b)] = 0;
  can_play_frame(kStart, nodes);
  const CanNode &tx = nodes[0];
  EXPECT_FALSE(tx.sent);
  EXPECT_EQ(tx.counters.tec, c.tec_after);
  EXPECT_EQ(tx.counters.rec, c.rec_after);
  EXPECT_EQ(tx.lec, c.lec);
  EXPECT_EQ(tx.error_bit, c.error_bit);
  EXPECT_EQ(tx.lost_at, c.lost_at);
  EXPECT_EQ(tx.went_bus_off, c.bus_off);
  EXPECT_EQ(tx.counters.bus_off(), c.bus_off) << "bus-off only past 255";
  const Picos error_at = kStart + kBit * static_cast<Picos>(c.error_bit);
  bool drives = false;
  for (const auto &d : tx.drive) drives = drives || (d.second && d.first >= error_at);
  EXPECT_EQ(drives, c.drives_after);
  if (c.bus_off) {
    // Off the bus from the bit after the error: no flag, delimiter or intermission.
    EXPECT_EQ(tx.idle_at, error_at + kBit);
  }
}

INSTANTIATE_TEST_SUITE_P(Limits, CanSenderRules, ::testing::ValuesIn(kSenderCases),
                         test_support::RowName());

// A sender alone: every attempt meets a recessive ACK slot. Sixteen ACK errors of 8 take it
// to error passive; from then on an ACK error that meets no dominant bit counts nothing.
TEST(CanBits, LoneSenderGoesErrorPassiveAndStaysThere) {
  CanErrorCounters c;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    std::vector<CanNode> nodes(1);
    nodes[0].role = CanRole::kTransmitter;
    nodes[0].bits = stuffed(kCommand);
    nodes[0].counters = c;
    const Picos end = can_play_frame(kStart, nodes);
    c = nodes[0].counters;
    EXPECT_FALSE(nodes[0].sent);
    EXPECT_EQ(nodes[0].lec, CanLec::kAck);
    EXPECT_EQ(c.tec, std::min(8u * static_cast<uint32_t>(attempt), 128u)) << attempt;
    EXPECT_EQ(c.passive(), attempt >= 16) << attempt;
    // The flag follows the ACK slot at once; then 8 delimiter and 3 intermission bits.
    const Picos flag = kStart + kBit * static_cast<Picos>(nodes[0].bits.size() + 2);
    EXPECT_EQ(nodes[0].flag_at, flag);
    EXPECT_EQ(end, flag + kBit * (6 + 8 + 3)) << attempt;
  }
}

}  // namespace
}  // namespace vboard
