// The socketcand protocol as the board's bus reads and writes it: which messages are taken,
// which are refused and why, how a stream is cut into messages, and the frame line's form.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "board_support.h"
#include "protocol.h"

namespace {

using socketcand::Command;
using socketcand::Frame;
using socketcand::ParseMessage;
using socketcand::Splitter;

struct SendRow {
  const char *name;
  const char *text;
  uint32_t id;
  bool extended;
  int len;
  uint8_t data[8];
};

void PrintTo(const SendRow &row, std::ostream *os) {
  *os << row.name;
}

// python-can's form, socketcand's own zero-padded form, extended identifiers, no data.
const SendRow kSends[] = {
    {"python_can_jog", "< send 10 8 0 0 78 0 0 0 0 0 >", 0x10, false, 8, {0, 0, 0x78}},
    {"padded_upper", "< send 010 3 0A FF 7f >", 0x10, false, 3, {0x0A, 0xFF, 0x7F}},
    {"no_data", "< send 7FF 0 >", 0x7FF, false, 0, {}},
    {"above_7ff_is_extended", "< send 800 1 1 >", 0x800, true, 1, {1}},
    {"eight_digits_extended", "< send 00000010 1 2 >", 0x10, true, 1, {2}},
    {"largest_extended", "< send 1FFFFFFF 1 3 >", 0x1FFFFFFF, true, 1, {3}},
    {"extra_spaces", "<  send   10  1   5  >", 0x10, false, 1, {5}},
};

class SendTest : public ::testing::TestWithParam<SendRow> {};

TEST_P(SendTest, ReadsTheFrameExactly) {
  const SendRow &r = GetParam();
  const socketcand::Message m = ParseMessage(r.text);
  ASSERT_EQ(m.error, "");
  ASSERT_EQ(m.command, Command::kSend);
  EXPECT_EQ(m.frame.id, r.id);
  EXPECT_EQ(m.frame.extended, r.extended);
  ASSERT_EQ(m.frame.len, r.len);
  for (int i = 0; i < r.len; ++i) EXPECT_EQ(m.frame.data[i], r.data[i]) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(Socketcand, SendTest, ::testing::ValuesIn(kSends), boardtest::RowName{});

struct RefusalRow {
  const char *name;
  const char *text;
  const char *names;  // what the error must mention
};

void PrintTo(const RefusalRow &row, std::ostream *os) {
  *os << row.name;
}

// Frames the bus cannot carry are refused whole, never truncated or wrapped.
const RefusalRow kRefusals[] = {
    {"fd_length", "< send 10 9 0 0 0 0 0 0 0 0 0 >", "more than 8 bytes"},
    {"fd_length_f", "< send 10 F 0 >", "no CAN FD"},
    {"fewer_bytes", "< send 10 8 0 0 78 >", "but 3 data byte"},
    {"more_bytes", "< send 10 1 0 0 >", "but 2 data byte"},
    {"id_beyond_29_bits", "< send 20000000 1 0 >", "beyond 1FFFFFFF"},
    {"id_nine_digits", "< send 000000010 1 0 >", "at most 8 digits"},
    {"id_not_hex", "< send 1G 1 0 >", "not a hex number"},
    {"byte_too_wide", "< send 10 1 100 >", "not a hex byte"},
    {"byte_signed", "< send 10 1 -1 >", "not a hex byte"},
    {"no_length", "< send 10 >", "needs an identifier and a length"},
    {"unknown", "< bcmmode >", "unknown command"},
    {"empty", "<   >", "empty message"},
    {"open_without_bus", "< open >", "open needs one bus name"},
    {"open_bad_name", "< open can0;rm >", "open needs one bus name"},
    {"rawmode_argument", "< rawmode now >", "takes no arguments"},
};

class RefusalTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(RefusalTest, NamesWhatIsWrong) {
  const socketcand::Message m = ParseMessage(GetParam().text);
  EXPECT_NE(m.error.find(GetParam().names), std::string::npos) << m.error;
}

INSTANTIATE_TEST_SUITE_P(Socketcand, RefusalTest, ::testing::ValuesIn(kRefusals),
                         boardtest::RowName{});

TEST(SocketcandSplitter, CutsMessagesAcrossReadsAndSkipsWhiteSpace) {
  Splitter s;
  std::string m;
  ASSERT_TRUE(s.feed("< open ca", 9));
  EXPECT_EQ(s.next(&m), Splitter::Result::kNeedMore);
  ASSERT_TRUE(s.feed("n0 >\r\n < rawmode >< send 10 0 >", 31));
  ASSERT_EQ(s.next(&m), Splitter::Result::kMessage);
  EXPECT_EQ(m, "< open can0 >");
  ASSERT_EQ(s.next(&m), Splitter::Result::kMessage);
  EXPECT_EQ(m, "< rawmode >");
  ASSERT_EQ(s.next(&m), Splitter::Result::kMessage);
  EXPECT_EQ(m, "< send 10 0 >");
  EXPECT_EQ(s.next(&m), Splitter::Result::kNeedMore);
  EXPECT_EQ(s.pending(), 0u);
}

struct JunkRow {
  const char *name;
  std::string bytes;
  bool refused_on_feed;
  const char *why;
};

void PrintTo(const JunkRow &row, std::ostream *os) {
  *os << row.name;
}

const JunkRow kJunk[] = {
    {"binary", std::string("< send \x00\x01 >", 11), true, "binary byte 0x00"},
    {"high_bit", "< open \xC3\xA9 >", true, "binary byte 0xC3"},
    {"overlong", "< send " + std::string(200, '1'), true, "longer than 128"},
    {"text_outside", "hello < open can0 >", false, "outside"},
    {"nested_open", "< send < open can0 >", false, "inside a message"},
};

class JunkTest : public ::testing::TestWithParam<JunkRow> {};

TEST_P(JunkTest, EndsTheStream) {
  const JunkRow &r = GetParam();
  Splitter s;
  std::string m;
  const bool fed = s.feed(r.bytes.data(), r.bytes.size());
  if (r.refused_on_feed) {
    EXPECT_FALSE(fed);
  } else {
    ASSERT_TRUE(fed);
    EXPECT_EQ(s.next(&m), Splitter::Result::kJunk);
  }
  EXPECT_NE(s.why().find(r.why), std::string::npos) << s.why();
}

INSTANTIATE_TEST_SUITE_P(Socketcand, JunkTest, ::testing::ValuesIn(kJunk), boardtest::RowName{});

TEST(SocketcandFrameLine, ReadsBackAsTheSameFrameAndEndsWithASpace) {
  Frame f;
  f.id = 0x10;
  f.len = 8;
  f.data[2] = 0x78;
  EXPECT_EQ(socketcand::FormatFrame(f, 12'345'678), "< frame 010 12.345678 0000780000000000 > ");
  Frame e;
  e.id = 0x1ABCDE;
  e.extended = true;
  EXPECT_EQ(socketcand::FormatFrame(e, 5), "< frame 001ABCDE 0.000005  > ");
}

}  // namespace
