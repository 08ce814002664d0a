// The expectation grammar: what each form reads as, and the malformed lines it refuses with a
// message naming what is wrong.
#include "expect.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vboard::cli {
namespace {

using Kind = Expectation::Kind;

struct ExpectCase {
  const char *name;
  const char *line;
  const char *error;  // part of the message for a refused line, nullptr when accepted
  Kind kind;
  Picos at, until;
  double value, tol;
};

void PrintTo(const ExpectCase &row, std::ostream *os) {
  *os << row.name;
}

const ExpectCase kExpect[] = {
    {"rate_percent", "at 2.0s X rate 1200 ±1%", nullptr, Kind::kRate, 2 * kPicosPerSecond, 0, 1200,
     12},
    {"rate_ascii_tol", "at 2s Y rate 2000 +-5", nullptr, Kind::kRate, 2 * kPicosPerSecond, 0, 2000,
     5},
    {"rate_default_tol", "at 1s X rate 1000", nullptr, Kind::kRate, kPicosPerSecond, 0, 1000, 10},
    {"rate_zero", "at 3.3s Y rate 0", nullptr, Kind::kRate, 3'300'000'000'000ull, 0, 0, 0},
    {"direction", "at 2.0s X direction forward", nullptr, Kind::kDirection, 2 * kPicosPerSecond, 0,
     0, 0},
    {"pulses", "between 0.5s 2.0s X pulses 2249 ±2", nullptr, Kind::kPulses, ms(500),
     2 * kPicosPerSecond, 2249, 2},
    {"level", "at 1s PB14 high", nullptr, Kind::kLevel, kPicosPerSecond, 0, 0, 0},
    {"never", "never halted  # a comment", nullptr, Kind::kNeverHalted, 0, 0, 0, 0},
    {"halted_in_before", "halted in Error_Handler before 20ms", nullptr, Kind::kHalted, 0, ms(20),
     0, 0},
    {"halted_bare", "halted", nullptr, Kind::kHalted, 0, 0, 0, 0},
    {"unknown_word", "after 1s X rate 1", "unknown expectation 'after'", Kind::kRate, 0, 0, 0, 0},
    {"time_without_unit", "at 2 X rate 1", "'2' is not a time", Kind::kRate, 0, 0, 0, 0},
    {"bad_axis", "at 2s Z rate 1", "axis 'Z'", Kind::kRate, 0, 0, 0, 0},
    {"bad_rate", "at 2s X rate fast", "rate 'fast'", Kind::kRate, 0, 0, 0, 0},
    {"negative_rate", "at 2s X rate -5", "rate '-5'", Kind::kRate, 0, 0, 0, 0},
    {"bad_tolerance", "at 2s X rate 5 1%", "tolerance '1%'", Kind::kRate, 0, 0, 0, 0},
    {"y_forward", "at 2s Y direction forward", "must be right or left", Kind::kRate, 0, 0, 0, 0},
    {"bad_pin", "at 1s PB16 high", "pin 'PB16'", Kind::kRate, 0, 0, 0, 0},
    {"backwards_window", "between 2s 1s X pulses 3", "does not come after", Kind::kRate, 0, 0, 0,
     0},
    {"not_pulses", "between 1s 2s X edges 3", "expected 'pulses'", Kind::kRate, 0, 0, 0, 0},
    {"trailing", "never halted twice", "unexpected 'twice'", Kind::kRate, 0, 0, 0, 0},
    {"halted_no_function", "halted in", "no function after 'in'", Kind::kRate, 0, 0, 0, 0},
    {"short", "at 1s X", "too short", Kind::kRate, 0, 0, 0, 0},
    {"halted_before_zero", "halted before 0s", "can never be met", Kind::kRate, 0, 0, 0, 0},
};

class ExpectGrammar : public ::testing::TestWithParam<ExpectCase> {};

TEST_P(ExpectGrammar, ReadsOrRefuses) {
  const ExpectCase &c = GetParam();
  try {
    const Expectation e = parse_expectation(c.line);
    ASSERT_EQ(c.error, nullptr) << "accepted";
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.at, c.at);
    EXPECT_EQ(e.until, c.until);
    EXPECT_DOUBLE_EQ(e.value, c.value);
    EXPECT_DOUBLE_EQ(e.tol, c.tol);
  } catch (const ParseError &e) {
    ASSERT_NE(c.error, nullptr) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Cli, ExpectGrammar, ::testing::ValuesIn(kExpect), test_support::RowName());

TEST(ExpectFile, ErrorsNameTheLineAndCommentsAreSkipped) {
  std::istringstream in("# header\n\nnever halted\nat 1s X rate\n");
  try {
    read_expectations(in, "run.expect");
    FAIL() << "accepted";
  } catch (const ParseError &e) {
    EXPECT_NE(std::string(e.what()).find("run.expect:4:"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vboard::cli
