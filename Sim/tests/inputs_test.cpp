// The CLI's parsers: durations, candump lines and switch-event lines, good and bad.
#include "inputs.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vboard::cli {
namespace {

struct DurationCase {
  const char *name;
  const char *text;
  Picos expected;  // 0: must be rejected
};

const DurationCase kDurations[] = {
    {"seconds", "10s", 10 * kPicosPerSecond},
    {"fraction", "1.5s", 1'500'000'000'000ull},
    {"millis", "250ms", ms(250)},
    {"micros", "20us", us(20)},
    {"nanos", "100ns", 100'000},
    {"leg_max", "12.75s", 12'750'000'000'000ull},
    {"no_unit", "10", 0},
    {"bad_unit", "10min", 0},
    {"no_number", "ms", 0},
    {"two_dots", "1.2.3s", 0},
    {"finer_than_ps", "0.0000000000001s", 0},
    {"negative", "-1s", 0},
};

class Duration : public ::testing::TestWithParam<DurationCase> {};

TEST_P(Duration, Parses) {
  const DurationCase &c = GetParam();
  if (c.expected)
    EXPECT_EQ(parse_duration(c.text), c.expected);
  else
    EXPECT_THROW(parse_duration(c.text), ParseError);
}

INSTANTIATE_TEST_SUITE_P(Cli, Duration, ::testing::ValuesIn(kDurations), test_support::RowName());

struct CandumpCase {
  const char *name;
  const char *line;
  bool ok;
  Picos at;
  uint32_t id;
  bool extended, remote;
  uint8_t dlc;
  std::vector<uint8_t> data;
};

const CandumpCase kCandump[] = {
    {"command",
     "(1.250000) can0 010#0001780000000000",
     true,
     1'250'000'000'000ull,
     0x10,
     false,
     false,
     8,
     {0x00, 0x01, 0x78, 0, 0, 0, 0, 0}},
    {"short_dlc", "(0.5) can0 010#0102", true, 500'000'000'000ull, 0x10, false, false, 2, {1, 2}},
    {"empty_data", "(2.0) vcan1 7FF#", true, 2 * kPicosPerSecond, 0x7FF, false, false, 0, {}},
    {"remote", "(3.000001) can0 010#R", true, 3'000'001'000'000ull, 0x10, false, true, 0, {}},
    {"remote_dlc", "(3) can0 010#R8", true, 3 * kPicosPerSecond, 0x10, false, true, 8, {}},
    {"extended",
     "(0.1) can0 18FF0010#AABB",
     true,
     100'000'000'000ull,
     0x18FF0010,
     true,
     false,
     2,
     {0xAA, 0xBB}},
    {"dotted_bytes",
     "(0.1) can0 010#11.22.33",
     true,
     100'000'000'000ull,
     0x10,
     false,
     false,
     3,
     {0x11, 0x22, 0x33}},
    {"lowercase_hex", "(0.1) can0 01a#ff", true, 100'000'000'000ull, 0x1A, false, false, 1, {0xFF}},
    {"no_parens", "1.25 can0 010#00", false, 0, 0, false, false, 0, {}},
    {"no_hash", "(1.0) can0 01000", false, 0, 0, false, false, 0, {}},
    {"std_id_too_big", "(1.0) can0 800#00", false, 0, 0, false, false, 0, {}},
    {"two_digit_id", "(1.0) can0 10#00", false, 0, 0, false, false, 0, {}},
    {"odd_data", "(1.0) can0 010#001", false, 0, 0, false, false, 0, {}},
    {"nine_bytes", "(1.0) can0 010#000102030405060708", false, 0, 0, false, false, 0, {}},
    {"bad_hex", "(1.0) can0 010#0G", false, 0, 0, false, false, 0, {}},
    {"fd_frame", "(1.0) can0 010##100", false, 0, 0, false, false, 0, {}},
    {"trailing_junk", "(1.0) can0 010#00 extra", false, 0, 0, false, false, 0, {}},
    {"missing_frame", "(1.0) can0", false, 0, 0, false, false, 0, {}},
    {"ext_id_too_big", "(1.0) can0 20000000#00", false, 0, 0, false, false, 0, {}},
};

class Candump : public ::testing::TestWithParam<CandumpCase> {};

TEST_P(Candump, ParsesOrRejects) {
  const CandumpCase &c = GetParam();
  if (!c.ok) {
    EXPECT_THROW(parse_candump_line(c.line), ParseError);
    return;
  }
  const TimedFrame f = parse_candump_line(c.line);
  EXPECT_EQ(f.at, c.at);
  EXPECT_EQ(f.frame.id, c.id);
  EXPECT_EQ(f.frame.extended, c.extended);
  EXPECT_EQ(f.frame.remote, c.remote);
  EXPECT_EQ(f.frame.dlc, c.dlc);
  for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(f.frame.data[i], c.data[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Cli, Candump, ::testing::ValuesIn(kCandump), test_support::RowName());

TEST(Candump, FileErrorsNameTheLine) {
  std::istringstream in("(0.1) can0 010#00\n\n(0.2) can0 010#zz\n");
  try {
    read_candump(in, "frames.log");
    FAIL();
  } catch (const ParseError &e) {
    EXPECT_NE(std::string(e.what()).find("frames.log:3:"), std::string::npos) << e.what();
  }
}

struct SwitchCase {
  const char *name;
  const char *line;
  int result;  // 1 event, 0 nothing (blank/comment), -1 error
  Picos at;
  int pin;
  bool level;
};

const SwitchCase kSwitches[] = {
    {"engage", "1.5s PB9 0", 1, 1'500'000'000'000ull, 9, false},
    {"free_word", "250ms pb0 free", 1, ms(250), 0, true},
    {"engaged_word", "2s PB8 engaged", 1, 2 * kPicosPerSecond, 8, false},
    {"trailing_comment", "10us PB1 1  # right limit free", 1, us(10), 1, true},
    {"comment", "# a comment", 0, 0, 0, false},
    {"blank", "   ", 0, 0, 0, false},
    {"not_a_switch", "1s PB6 0", -1, 0, 0, false},
    {"bad_level", "1s PB9 2", -1, 0, 0, false},
    {"no_unit", "1 PB9 0", -1, 0, 0, false},
    {"missing_level", "1s PB9", -1, 0, 0, false},
    {"extra_field", "1s PB9 0 now", -1, 0, 0, false},
};

class Switches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(Switches, ParsesOrRejects) {
  const SwitchCase &c = GetParam();
  SwitchEvent e;
  if (c.result < 0) {
    EXPECT_THROW(parse_switch_line(c.line, &e), ParseError);
    return;
  }
  ASSERT_EQ(parse_switch_line(c.line, &e), c.result == 1);
  if (c.result == 1) {
    EXPECT_EQ(e.at, c.at);
    EXPECT_EQ(e.pin, c.pin);
    EXPECT_EQ(e.level, c.level);
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, Switches, ::testing::ValuesIn(kSwitches), test_support::RowName());

}  // namespace
}  // namespace vboard::cli
