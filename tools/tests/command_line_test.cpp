// mcframe's commands turned into frames, and the value parsers behind them.
#include "mcframe/command_line.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <ostream>

#include <string>
#include <vector>

namespace mcframe {
namespace {

// One accepted command line, given without the program name, and the cansend text its frame must
// produce.
struct FrameCase {
  const char *name;
  std::vector<std::string> args;
  const char *cansend;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const FrameCase &c, std::ostream *os) {
  *os << c.name;
}

// The expected bytes run leg, mode, X positive, X negative, Y positive, Y negative, hz, and a last
// byte that stays zero. A demand's sign picks the byte and its magnitude fills it: 120 puts 78 in
// the third byte, -120 puts it in the fourth.
static const FrameCase kFrameCases[] = {
    {"jog_forward", {"jog", "--x", "120", "--y", "0"}, "010#0000780000000000"},
    {"jog_backward", {"jog", "--x", "-120"}, "010#0000007800000000"},
    {"jog_left", {"jog", "--y", "200"}, "010#00000000C8000000"},
    {"jog_right_full", {"jog", "--y", "-255"}, "010#0000000000FF0000"},
    {"jog_forward_full", {"jog", "--x", "255"}, "010#0000FF0000000000"},
    // The dead band is the controller's business: the frame carries the demand as asked.
    {"jog_dead_band_edge", {"jog", "--x", "50"}, "010#0000320000000000"},
    {"jog_just_beyond_dead_band", {"jog", "--x", "-51"}, "010#0000003300000000"},
    {"jog_both_axes", {"jog", "--x", "100", "--y", "-100"}, "010#0000640000640000"},
    {"jog_no_demand", {"jog"}, "010#0000000000000000"},
    {"jog_explicit_plus", {"jog", "--x", "+30"}, "010#00001E0000000000"},
    {"jog_equals_syntax", {"jog", "--x=-7", "--y=8"}, "010#0000000708000000"},
    {"jog_negative_zero", {"jog", "--x", "-0"}, "010#0000000000000000"},
    {"scan_horizontal_seconds", {"scan", "horizontal", "--leg", "2.5s"}, "010#3201000000000000"},
    {"scan_vertical_ms", {"scan", "vertical", "--leg", "500ms"}, "010#0A02000000000000"},
    {"scan_longest_leg", {"scan", "horizontal", "--leg", "12.75s"}, "010#FF01000000000000"},
    {"scan_longest_leg_ms", {"scan", "vertical", "--leg", "12750ms"}, "010#FF02000000000000"},
    {"scan_one_step", {"scan", "vertical", "--leg", "0.050s"}, "010#0102000000000000"},
    {"scan_zero_leg", {"scan", "horizontal", "--leg", "0s"}, "010#0001000000000000"},
    {"scan_direction_last", {"scan", "--leg", "1s", "vertical"}, "010#1402000000000000"},
    {"stop", {"stop"}, "010#00FF000000000000"},
    {"raw_every_byte",
     {"raw", "--mode", "9", "--leg", "3", "--hz", "7", "--x", "-1", "--y", "2"},
     "010#0309000102000700"},
    {"raw_extremes",
     {"raw", "--mode", "255", "--leg", "255", "--hz", "255", "--x", "255", "--y", "-255"},
     "010#FFFFFF0000FFFF00"},
    {"raw_demands_default_zero",
     {"raw", "--mode", "1", "--leg", "20", "--hz", "0"},
     "010#1401000000000000"},
};

class CommandFrameTest : public ::testing::TestWithParam<FrameCase> {};

// Runs parser and encoder together, so a failing row may come from either; the encoder has its own
// table in the command frame test.
TEST_P(CommandFrameTest, EncodesAsTheControllerDecodes) {
  const ParseResult parsed = parse_command_line(GetParam().args);
  // Stops here on a refusal, as the fields of a refused request say nothing about the encoder, and
  // prints the parser's reason.
  ASSERT_TRUE(parsed.ok()) << parsed.error;
  EXPECT_EQ(format_cansend(kCommandId, encode_command(parsed.request.fields)), GetParam().cansend);
}

// A TEST_P body runs only for the rows an instantiation hands it, so a new row needs no further
// registration but a new table does.
INSTANTIATE_TEST_SUITE_P(Commands, CommandFrameTest, ::testing::ValuesIn(kFrameCases),
                         test_support::RowName());

// The marker for a refusal can share the field with the count because accepted counts are 0..255.
struct LegCase {
  const char *name;
  const char *text;
  int steps;           // -1: refused
  const char *reason;  // part of the refusal
};
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the same namespace
// as the row type.
void PrintTo(const LegCase &c, std::ostream *os) {
  *os << c.name;
}

// The limits follow from one byte of 50 ms steps: 12.75 s is 255 steps and passes, 12.8 s would be
// 256 and is refused. 2.53 s would be 50.6 steps, and 0.0001s must not be cut down to an accepted
// zero. The eleven-digit row checks that a huge number is reported as out of range instead of
// wrapping into it.
static const LegCase kLegCases[] = {
    {"seconds", "2.5s", 50, ""},
    {"milliseconds", "2500ms", 50, ""},
    {"trailing_zeros", "1.000000s", 20, ""},
    {"leading_zeros", "0012.75s", 255, ""},
    {"fraction_of_ms_that_is_zero", "500.0ms", 10, ""},
    {"zero", "0ms", 0, ""},
    {"minus_zero", "-0s", 0, ""},
    {"just_too_long", "12.8s", -1, "out of range"},
    {"just_too_long_ms", "12800ms", -1, "out of range"},
    {"far_too_long", "99999999999s", -1, "out of range"},
    {"negative", "-1s", -1, "out of range"},
    {"not_a_step_seconds", "2.53s", -1, "not a multiple of 50 ms"},
    {"not_a_step_ms", "75ms", -1, "not a multiple of 50 ms"},
    {"below_one_ms", "0.0001s", -1, "not a multiple of 50 ms"},
    {"no_unit", "2.5", -1, "no unit"},
    {"minutes", "1min", -1, "unknown unit 'min'"},
    {"space_before_unit", "2 s", -1, "unknown unit"},
    {"two_dots", "1..5s", -1, "not a duration"},
    {"unit_only", "s", -1, "not a duration"},
    {"empty", "", -1, "not a duration"},
};

class LegTest : public ::testing::TestWithParam<LegCase> {};

TEST_P(LegTest, ConvertsToFiftyMillisecondSteps) {
  const LegCase &c = GetParam();
  const Parsed<uint8_t> leg = parse_leg("--leg", c.text);
  if (c.steps >= 0) {
    // ASSERT rather than EXPECT, because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(leg.value) << leg.error;
    EXPECT_EQ(*leg.value, c.steps);
  } else {
    EXPECT_FALSE(leg.value);
    // A refusal must carry three things whatever its cause: the option, the specific reason and
    // the allowed range. Even an empty text has to be answered with the range.
    EXPECT_NE(leg.error.find("--leg"), std::string::npos) << leg.error;
    EXPECT_NE(leg.error.find(c.reason), std::string::npos) << leg.error;
    EXPECT_NE(leg.error.find("0..12.75 s"), std::string::npos) << leg.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Durations, LegTest, ::testing::ValuesIn(kLegCases),
                         test_support::RowName());

// For a refused row at_us is not looked at.
struct SecondsCase {
  const char *name;
  const char *text;
  bool accepted;
  uint64_t at_us;
};
void PrintTo(const SecondsCase &c, std::ostream *os) {
  *os << c.name;
}

// The epoch stamp has sixteen digits in microseconds, so it exposes 32-bit overflow and lost
// precision alike. A seventh decimal is refused, not rounded away.
static const SecondsCase kSecondsCases[] = {
    {"whole", "13", true, 13000000},
    {"fraction", "12.5", true, 12500000},
    {"microseconds", "0.000001", true, 1},
    {"epoch", "1436509052.249713", true, 1436509052249713u},
    {"seven_decimals", "1.2345678", false, 0},
    {"negative", "-1", false, 0},
    {"with_unit", "12s", false, 0},
    {"empty", "", false, 0},
};

class SecondsTest : public ::testing::TestWithParam<SecondsCase> {};

TEST_P(SecondsTest, ReadsLogStampInMicroseconds) {
  const Parsed<uint64_t> at = parse_seconds("--at", GetParam().text);
  // Compares both ways, so a text wrongly accepted fails just like one wrongly refused; it also
  // guards the dereference below.
  ASSERT_EQ(at.value.has_value(), GetParam().accepted) << at.error;
  if (at.value) {
    EXPECT_EQ(*at.value, GetParam().at_us);
  } else {
    // The option name must open the message, not merely occur in it.
    EXPECT_EQ(at.error.rfind("--at: ", 0), 0u) << at.error;
  }
}

INSTANTIATE_TEST_SUITE_P(Stamps, SecondsTest, ::testing::ValuesIn(kSecondsCases),
                         test_support::RowName());

struct NotesCase {
  const char *name;
  int x, y;
  std::vector<std::string> notes;  // one expected fragment per note, in order
};
void PrintTo(const NotesCase &c, std::ostream *os) {
  *os << c.name;
}

// A demand of 50 still counts as inside the dead band, in either direction. With 50 and 0 nothing
// moves, so a second note says that both axes stop; with 30 and 120 Y still runs and one note is
// enough. Ties and winners go by magnitude: 100 ties with -100, and -200 beats 120. Two zeros are
// a deliberate stop and get no note.
static const NotesCase kNotesCases[] = {
    {"deliberate_zero", 0, 0, {}},
    {"one_axis_moves", 120, 0, {}},
    {"dead_band_edge_stops_both", 50, 0, {"x 50 is inside the dead band", "both axes stop"}},
    {"negative_edge", 0, -50, {"y -50 is inside the dead band", "both axes stop"}},
    {"other_axis_in_dead_band", 30, 120, {"x 30 is inside the dead band"}},
    {"tie_stops_both", 100, -100, {"neither axis wins and both stop"}},
    {"larger_wins", 120, -200, {"Y runs at 2000 pulses/s, X keeps the output it had"}},
};

class JogNotesTest : public ::testing::TestWithParam<NotesCase> {};

TEST_P(JogNotesTest, ExplainsWhatTheControllerWillDo) {
  const std::vector<std::string> notes = jog_notes(GetParam().x, GetParam().y);
  // The counts must agree before the loop indexes both lists. For rows without notes this is the
  // whole test.
  ASSERT_EQ(notes.size(), GetParam().notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    // Looks for a fragment, so the wording around it may change, but the order of the notes may
    // not.
    EXPECT_NE(notes[i].find(GetParam().notes[i]), std::string::npos) << notes[i];
  }
}

INSTANTIATE_TEST_SUITE_P(Demands, JogNotesTest, ::testing::ValuesIn(kNotesCases),
                         test_support::RowName());

}  // namespace
}  // namespace mcframe
