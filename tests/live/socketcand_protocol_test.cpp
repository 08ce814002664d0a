// The socketcand protocol as the board's bus reads and writes it: which messages are taken,
// which are refused and why, how a stream is cut into messages, and the frame line's form.
#include <gtest/gtest.h>

#include <algorithm>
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
  // The refusal goes back inside `< error ... >`: a bracket of its own would cut it short.
  EXPECT_EQ(m.error.find_first_of("<>"), std::string::npos) << m.error;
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
  EXPECT_EQ(s.why().find_first_of("<>"), std::string::npos) << s.why();
}

INSTANTIATE_TEST_SUITE_P(Socketcand, JunkTest, ::testing::ValuesIn(kJunk), boardtest::RowName{});

TEST(SocketcandFrameLine, StartsWithItsSeparator) {
  Frame f;
  f.id = 0x10;
  f.len = 8;
  f.data[2] = 0x78;
  EXPECT_EQ(socketcand::FormatFrame(f, 12'345'678), " < frame 010 12.345678 0000780000000000 >");
  Frame e;
  e.id = 0x1ABCDE;
  e.extended = true;
  EXPECT_EQ(socketcand::FormatFrame(e, 5), " < frame 001ABCDE 0.000005  >");
}

// python-can 4.1's receive loop (socketcand.py, _recv_internal), step for step: each read is
// appended to a buffer; the messages between each '<' and the next '>' are taken; a remainder
// with no '<' is dropped with a warning; then the buffer keeps what follows the last message
// taken, less one more character.
class PythonCanSlicer {
 public:
  void read(const std::string &bytes) {
    buffer_ += bytes;
    std::string view = buffer_;
    std::size_t processed = 0;
    while (!view.empty()) {
      const std::size_t start = view.find('<');
      if (start == std::string::npos) {
        ++bad_data;
        processed = buffer_.size();
        break;
      }
      const std::size_t end = view.find('>');
      if (end == std::string::npos) break;  // "incomplete message": waits for more
      processed += end + 1;
      const std::string message = view.substr(start, end + 1 - start);
      if (message.rfind("< frame ", 0) == 0) ++frames;
      view = view.substr(end + 1);
    }
    buffer_ = processed + 1 < buffer_.size() ? buffer_.substr(processed + 1) : "";
  }
  int frames = 0;
  int bad_data = 0;

 private:
  std::string buffer_;
};

// A backlog of frame lines as the server writes them, read in two pieces split at every
// position and in pieces of every size that holds a line's end (python-can itself loses the
// '<' of a read that completes no message, whatever the server sends): every frame arrives,
// and the only bad data is a read that ends between a line's separator and its '<'.
TEST(SocketcandFrameLine, PythonCanReadsEveryFrameHoweverTheReadsFall) {
  std::string backlog;
  std::size_t longest = 0;
  constexpr int kFrames = 6;
  for (int i = 0; i < kFrames; ++i) {
    Frame f;
    f.id = 0x10 + static_cast<uint32_t>(i);
    f.len = static_cast<uint8_t>(i + 3);
    const std::string line =
        socketcand::FormatFrame(f, 1'000'000 + 2'500 * static_cast<uint64_t>(i));
    longest = std::max(longest, line.size());
    backlog += line;
  }
  for (std::size_t cut = 0; cut <= backlog.size(); ++cut) {
    PythonCanSlicer client;
    client.read(backlog.substr(0, cut));
    client.read(backlog.substr(cut));
    EXPECT_EQ(client.frames, kFrames) << "split at " << cut;
    const bool between =
        cut > 0 && cut < backlog.size() && backlog[cut - 1] == ' ' && backlog[cut] == '<';
    EXPECT_EQ(client.bad_data, between ? 1 : 0) << "split at " << cut;
  }
  for (std::size_t piece = longest; piece <= backlog.size(); ++piece) {
    PythonCanSlicer client;
    for (std::size_t at = 0; at < backlog.size(); at += piece)
      client.read(backlog.substr(at, piece));
    EXPECT_EQ(client.frames, kFrames) << "pieces of " << piece;
  }
}

}  // namespace
