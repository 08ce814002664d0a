// The bus outside the chip: frames offered through the board never overlap on the wire, wait
// for a busy bus, leave each sender in the order offered, and arbitrate by identifier between
// senders when they wait together. Runs on the firmware
// image when it has been built (the controller then listens), skipped otherwise.
#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <vector>

#include "can_wire.h"
#include "row_name.h"
#include "register_model.h"
#include "vboard/board.h"

namespace vboard {
namespace {

constexpr Picos kAfterPrevious = UINT64_MAX;  // when the frame offered before it ends

struct Offer {
  Picos at;  // after the start of the test's window, or kAfterPrevious
  uint32_t id;
  bool extended = false;
  bool remote = false;
  uint8_t tag = 0;  // data byte 0, to tell equal identifiers apart
  int sender = 0;
};

struct BusCase {
  const char *name;
  std::vector<Offer> offers;
  std::vector<uint8_t> order;  // tags in the order the frames went out
  uint64_t waited;
};

void PrintTo(const BusCase &row, std::ostream *os) {
  *os << row.name;
}

const BusCase kBus[] = {
    {"back_to_back_frames_never_wait",
     {{0, 0x10, false, false, 1}, {kAfterPrevious, 0x10, false, false, 2}},
     {1, 2},
     0},
    {"a_frame_on_a_busy_bus_waits",
     {{0, 0x10, false, false, 1}, {us(10), 0x05, false, false, 2}},
     {1, 2},
     1},
    {"lower_identifier_wins_at_the_same_instant",
     {{0, 0x20, false, false, 1, 0}, {0, 0x10, false, false, 2, 1}},
     {2, 1},
     1},
    {"one_sender_keeps_its_own_order",
     {{0, 0x20, false, false, 1}, {0, 0x10, false, false, 2}},
     {1, 2},
     1},
    {"equal_identifiers_keep_their_order",
     {{0, 0x10, false, false, 1, 0}, {0, 0x10, false, false, 2, 1}, {0, 0x10, false, false, 3, 2}},
     {1, 2, 3},
     2},
    {"standard_beats_extended_with_the_same_base",
     {{0, 0x10u << 18, true, false, 1, 0}, {0, 0x10, false, false, 2, 1}},
     {2, 1},
     1},
    {"data_beats_remote_with_the_same_identifier",
     {{0, 0x10, false, true, 1, 0}, {0, 0x10, false, false, 2, 1}},
     {2, 1},
     1},
    {"frames_waiting_for_a_busy_bus_arbitrate_when_it_frees",
     {{0, 0x30, false, false, 1, 0},
      {us(5), 0x20, false, false, 2, 1},
      {us(10), 0x10, false, false, 3, 2}},
     {1, 3, 2},
     2},
    {"a_sender_waits_its_turn_behind_its_own_frame",
     {{0, 0x30, false, false, 1, 0},
      {us(5), 0x20, false, false, 2, 1},
      {us(10), 0x10, false, false, 3, 1}},
     {1, 2, 3},
     2},
};

class CanBusTest : public ::testing::TestWithParam<BusCase> {
 protected:
  void SetUp() override {
    if (!std::ifstream(VBOARD_FIRMWARE_ELF))
      GTEST_SKIP() << "no firmware image at " << VBOARD_FIRMWARE_ELF;
    board.load(VBOARD_FIRMWARE_ELF);
    board.run_until(ms(20));  // the controller is out of init and listening
  }
  Board board;
};

TEST_P(CanBusTest, SerialisesAndArbitrates) {
  const BusCase &c = GetParam();
  struct Sent {
    uint8_t tag;
    Picos start, end;
  };
  std::vector<Sent> sent;
  board.on_can_frame([&](const CanFrame &f, Picos start, Picos end) {
    sent.push_back({f.data[0], start, end});
  });
  const Picos t0 = board.now() + ms(1);
  std::vector<Picos> promised;
  for (const Offer &o : c.offers) {
    CanFrame f;
    f.id = o.id;
    f.extended = o.extended;
    f.remote = o.remote;
    f.dlc = 8;
    f.data[0] = o.tag;
    promised.push_back(board.inject_can_frame(o.at == kAfterPrevious ? promised.back() : t0 + o.at,
                                              f, 500'000, o.sender));
  }
  board.run_until(t0 + ms(5));
  ASSERT_EQ(sent.size(), c.order.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].tag, c.order[i]) << "frame " << i << " on the wire";
    if (i > 0) {
      EXPECT_GE(sent[i].start, sent[i - 1].end) << "frames overlap on the wire";
    }
  }
  // What inject_can_frame() said holds for the last frame offered, which nothing offered after
  // it could push back.
  const uint8_t last_tag = c.offers.back().tag;
  for (const Sent &s : sent) {
    if (s.tag == last_tag) {
      EXPECT_EQ(s.end, promised.back());
    }
  }
  EXPECT_EQ(board.can_bus_stats().frames, c.order.size());
  EXPECT_EQ(board.can_bus_stats().waited, c.waited);
  EXPECT_EQ(board.soc().can_frames_received(), c.order.size()) << "the controller took each one";
}

INSTANTIATE_TEST_SUITE_P(Board, CanBusTest, ::testing::ValuesIn(kBus), test_support::RowName());

// A frame nobody acknowledges yet (the controller still asleep) is retried before anything
// else its sender offers, even a frame of lower identifier.
TEST(CanBus, ASendersRetryIsNotOvertakenByItsLaterFrames) {
  if (!std::ifstream(VBOARD_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image";
  Board board;
  board.load(VBOARD_FIRMWARE_ELF);
  std::vector<uint32_t> order;
  board.on_can_frame([&](const CanFrame &f, Picos, Picos) { order.push_back(f.id); });
  CanFrame first, second;
  first.id = 0x20;
  second.id = 0x10;
  board.inject_can_frame(0, first);
  board.inject_can_frame(us(300), second);
  board.run_until(ms(20));
  EXPECT_EQ(order, (std::vector<uint32_t>{0x20, 0x10}));
  const std::vector<CanFrameTrouble> t = board.can_troubles();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t[0].frame.id, 0x20u);
  EXPECT_GT(t[0].attempts, 1u);
  EXPECT_EQ(board.can_bus_stats().frames, 2u);
  EXPECT_EQ(board.soc().can_frames_received(), 2u);
}

TEST(CanBus, LongestWaitIsFromOfferToStart) {
  if (!std::ifstream(VBOARD_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image";
  Board board;
  board.load(VBOARD_FIRMWARE_ELF);
  CanFrame f;
  f.id = 0x10;
  f.dlc = 8;
  const Picos first_end = board.inject_can_frame(ms(30), f);
  const Picos second_end = board.inject_can_frame(ms(30) + us(50), f);
  board.run_until(ms(40));
  EXPECT_EQ(board.can_bus_stats().longest_wait, first_end - (ms(30) + us(50)));
  EXPECT_EQ(second_end, first_end + span_of(can_wire_length(f).total, 500'000));
}

}  // namespace
}  // namespace vboard
