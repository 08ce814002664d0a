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

void PrintTo(const DurationCase &row, std::ostream *os) {
  *os << row.name;
}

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

void PrintTo(const CandumpCase &row, std::ostream *os) {
  *os << row.name;
}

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
    // python-can's log writer ends each line with the direction: received or transmitted.
    {"received_flag",
     "(0.500000) vcan0 010#0000960000000000 R",
     true,
     500'000'000'000ull,
     0x10,
     false,
     false,
     8,
     {0, 0, 0x96, 0, 0, 0, 0, 0}},
    {"transmitted_flag",
     "(0.5) can0 010#01 T",
     true,
     500'000'000'000ull,
     0x10,
     false,
     false,
     1,
     {1}},
    {"other_flag", "(1.0) can0 010#00 X", false, 0, 0, false, false, 0, {}},
    {"junk_after_flag", "(1.0) can0 010#00 R R", false, 0, 0, false, false, 0, {}},
    // '.' separates whole bytes only.
    {"dot_inside_byte", "(1.0) can0 010#0.0", false, 0, 0, false, false, 0, {}},
    {"leading_dot", "(1.0) can0 010#.00", false, 0, 0, false, false, 0, {}},
    {"trailing_dot", "(1.0) can0 010#00.", false, 0, 0, false, false, 0, {}},
    {"double_dot", "(1.0) can0 010#00..11", false, 0, 0, false, false, 0, {}},
    {"odd_group", "(1.0) can0 010#001.1", false, 0, 0, false, false, 0, {}},
    // An epoch stamp parses; it becomes emulated time only through select_frames().
    {"epoch_stamp", "(1700000000.500000) can0 010#", true, 0, 0x10, false, false, 0, {}},
    {"empty_stamp", "() can0 010#", false, 0, 0, false, false, 0, {}},
    {"dot_only_stamp", "(1.) can0 010#", false, 0, 0, false, false, 0, {}},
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

// A line of another format is named as such, with the line that was expected.
struct CandumpMessageCase {
  const char *name;
  const char *line;
  const char *says;
};

void PrintTo(const CandumpMessageCase &row, std::ostream *os) {
  *os << row.name;
}

const CandumpMessageCase kCandumpMessages[] = {
    {"asc_header", "date Thu Jan 19 10:00:00.000 am 2023", "not a candump log line"},
    {"asc_base", "base hex  timestamps absolute", "not a candump log line"},
    {"asc_frame", "   0.010000 1  10              Rx   d 8 00 00 96 00 00 00 00 00",
     "expected '(1.250000) can0 010#0001780000000000'"},
    {"plain_candump", "  can0  010   [8]  00 00 96 00 00 00 00 00", "Vector .asc"},
    {"no_frame", "(1.0) can0", "not a candump log line"},
    {"flag", "(1.0) can0 010#00 X", "unexpected 'X' after the frame"},
    {"stamp", "(1.0 can0 010#00", "timestamp '(1.0' is not '(seconds)'"},
};

class CandumpMessages : public ::testing::TestWithParam<CandumpMessageCase> {};

TEST_P(CandumpMessages, NameWhatWasExpected) {
  try {
    parse_candump_line(GetParam().line);
    FAIL() << "accepted";
  } catch (const ParseError &err) {
    EXPECT_NE(std::string(err.what()).find(GetParam().says), std::string::npos) << err.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, CandumpMessages, ::testing::ValuesIn(kCandumpMessages),
                         test_support::RowName());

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

void PrintTo(const SwitchCase &row, std::ostream *os) {
  *os << row.name;
}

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
    {"bus_stuck", "0s CANRX dominant", 1, 0, 11, false},
    {"bus_released", "9.5ms canrx released", 1, us(9500), 11, true},
    {"bus_pin_name", "1s PA11 recessive", 1, kPicosPerSecond, 11, true},
    {"bus_bad_level", "1s CANRX engaged", -1, 0, 0, false},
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

// The message names the first field that is wrong, not a later one.
struct SwitchMessageCase {
  const char *name;
  const char *line;
  const char *says;
};

void PrintTo(const SwitchMessageCase &row, std::ostream *os) {
  *os << row.name;
}

const SwitchMessageCase kSwitchMessages[] = {
    {"garbage", "garbage line here now", "time 'garbage' is not a time"},
    {"no_unit", "1 PB9 0", "time '1' is not a time"},
    {"pin", "1s PB6 0", "pin 'PB6' is not an end switch"},
    {"missing_pin", "1s", "no pin after the time '1s'"},
    {"missing_level", "1s PB9", "no level after the pin 'PB9'"},
    {"level", "1s PB9 2", "level '2' must be"},
    {"extra", "1s PB9 0 now", "unexpected 'now' after the level"},
};

class SwitchMessages : public ::testing::TestWithParam<SwitchMessageCase> {};

TEST_P(SwitchMessages, NameWhatIsWrong) {
  SwitchEvent e;
  try {
    parse_switch_line(GetParam().line, &e);
    FAIL() << "accepted";
  } catch (const ParseError &err) {
    EXPECT_NE(std::string(err.what()).find(GetParam().says), std::string::npos) << err.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, SwitchMessages, ::testing::ValuesIn(kSwitchMessages),
                         test_support::RowName());

// A log's time base and interface filter.
struct SelectCase {
  const char *name;
  const char *log;
  CanLogOptions opt;
  std::vector<Picos> at;  // empty with `error` set: refused
  const char *error;      // part of the message, or nullptr
  const char *note;       // part of a note, or nullptr for none
};

void PrintTo(const SelectCase &row, std::ostream *os) {
  *os << row.name;
}

const SelectCase kSelect[] = {
    {"relative_kept",
     "(0.5) can0 010#\n(1.25) can0 010#\n",
     {},
     {ms(500), ms(1250)},
     nullptr,
     nullptr},
    {"epoch_from_first",
     "(1700000000.500000) can0 010#\n(1700000001.250000) can0 010#\n",
     {},
     {0, ms(750)},
     nullptr,
     "timed from its first frame"},
    {"epoch_out_of_order",
     "(1700000001.000000) can0 010#\n(1700000000.900000) can0 010#\n",
     {},
     {ms(100), 0},
     nullptr,
     "timed from its first frame"},
    {"epoch_kept_absolute",
     "(1700000000.5) can0 010#\n",
     {CanTime::kAbsolute, "", {}},
     {},
     "beyond a day's run",
     nullptr},
    {"relative_from_first",
     "(2.5) can0 010#\n(3) can0 010#\n",
     {CanTime::kFirstFrame, "", {}},
     {0, ms(500)},
     nullptr,
     "timed from its first frame"},
    {"offset_times_a_log_from_its_first_frame",
     "(2.5) can0 010#\n(3) can0 010#\n",
     {CanTime::kAuto, "", ms(100)},
     {0, ms(500)},
     nullptr,
     "timed from its first frame"},
    {"offset_is_not_for_absolute_stamps",
     "(2.5) can0 010#\n",
     {CanTime::kAbsolute, "", ms(100)},
     {},
     "not with --can-time absolute",
     nullptr},
    {"epoch_spanning_days",
     "(1700000000) can0 010#\n(1700200000) can0 010#\n",
     {},
     {},
     "beyond a day's run",
     nullptr},
    {"one_interface_kept",
     "(0.1) can0 010#\n(0.2) can1 010#\n(0.3) can0 010#\n",
     {CanTime::kAuto, "can1", {}},
     {ms(200)},
     nullptr,
     nullptr},
    {"several_interfaces_noted",
     "(0.1) can0 010#\n(0.2) can1 010#\n",
     {},
     {ms(100), ms(200)},
     nullptr,
     "2 interfaces (can0, can1)"},
    {"unknown_interface",
     "(0.1) can0 010#\n",
     {CanTime::kAuto, "vcan9", {}},
     {},
     "no frame on interface 'vcan9'",
     nullptr},
};

class SelectFrames : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectFrames, TimesAndFilters) {
  const SelectCase &c = GetParam();
  std::istringstream in(c.log);
  std::vector<std::string> notes;
  try {
    const std::vector<TimedFrame> got =
        select_frames(read_candump(in, "log"), c.opt, "log", &notes);
    ASSERT_EQ(c.error, nullptr) << "accepted";
    ASSERT_EQ(got.size(), c.at.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].at, c.at[i]) << i;
  } catch (const ParseError &e) {
    ASSERT_NE(c.error, nullptr) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
  if (c.note) {
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
  } else if (!c.error) {
    EXPECT_TRUE(notes.empty()) << notes[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, SelectFrames, ::testing::ValuesIn(kSelect), test_support::RowName());

TEST(InputFile, DirectoryAndMissingFileAreNamed) {
  const std::string dir = ::testing::TempDir();
  try {
    read_input_file(dir);
    FAIL() << "a directory read as a file";
  } catch (const ParseError &e) {
    EXPECT_NE(std::string(e.what()).find(dir + ": is a directory"), std::string::npos) << e.what();
  }
  try {
    read_input_file(dir + "/no-such-file.log");
    FAIL() << "a missing file read";
  } catch (const ParseError &e) {
    EXPECT_NE(std::string(e.what()).find("no-such-file.log: cannot open"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace vboard::cli
