// Byte layout of the command frame and its cansend / candump text forms.
#include "mcframe/command_frame.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <ostream>

namespace mcframe {
namespace {

struct EncodeCase {
  const char *name;
  CommandFields fields;
  const char *cansend;
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const EncodeCase &c, std::ostream *os) {
  *os << c.name;
}

// Each row puts a distinct value in every field so that a byte landing in the wrong place shows.
static const EncodeCase kEncodeCases[] = {
    {"all_zero", {0, kModeManual, 0, 0, 0}, "010#0000000000000000"},
    {"forward_and_left", {3, 9, 17, 33, 65}, "010#0309110021004100"},
    {"backward_and_right", {3, 9, -17, -33, 65}, "010#0309001100214100"},
    {"extremes", {255, 255, 255, -255, 255}, "010#FFFFFF0000FFFF00"},
    {"negative_extremes", {0, 0, -255, 255, 0}, "010#000000FFFF000000"},
    // Out-of-range demands cannot come from the command line; the encoder still never wraps
    // them into the other direction's byte.
    {"clamped", {0, 0, 300, -300, 0}, "010#0000FF0000FF0000"},
};

class EncodeCommandTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeCommandTest, LaysFieldsOutInControllerByteOrder) {
  EXPECT_EQ(format_cansend(kCommandId, encode_command(GetParam().fields)), GetParam().cansend);
}

INSTANTIATE_TEST_SUITE_P(Frames, EncodeCommandTest, ::testing::ValuesIn(kEncodeCases),
                         test_support::RowName());

struct LogLineCase {
  const char *name;
  uint64_t at_us;
  const char *line;
};
void PrintTo(const LogLineCase &c, std::ostream *os) {
  *os << c.name;
}

static const LogLineCase kLogLineCases[] = {
    {"zero", 0, "(0.000000) can0 010#00FF000000000000"},
    {"half_second", 12500000, "(12.500000) can0 010#00FF000000000000"},
    {"one_microsecond", 1, "(0.000001) can0 010#00FF000000000000"},
    {"epoch_time", 1436509052249713u, "(1436509052.249713) can0 010#00FF000000000000"},
};

class CandumpLineTest : public ::testing::TestWithParam<LogLineCase> {};

TEST_P(CandumpLineTest, MatchesCandumpLogFormat) {
  const Frame stop = encode_command({0, kModeStop, 0, 0, 0});
  EXPECT_EQ(format_candump_line(GetParam().at_us, "can0", kCommandId, stop), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Stamps, CandumpLineTest, ::testing::ValuesIn(kLogLineCases),
                         test_support::RowName());

}  // namespace
}  // namespace mcframe
