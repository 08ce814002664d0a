// The candump lines a live run's recording is made of read back, through the runner's own
// parser, as the frame and the time that were written.
#include <gtest/gtest.h>
#include <ostream>

#include "can_record.h"
#include "inputs.h"
#include "row_name.h"

namespace vboard::cli {
namespace {

// A row is checked in both directions: `frame` and `at` must format to exactly `line`, and that
// text must parse back to the same frame and time. The frame's initialisers run id, extended,
// remote, dlc, data.
struct LineCase {
  const char *name;
  CanFrame frame;
  // In picoseconds, so ms(2) + 31'250 is 2 ms and 31.25 ns, written as 0.002000031250.
  Picos at;
  const char *line;
};

void PrintTo(const LineCase &row, std::ostream *os) {
  *os << row.name;
}

// The width of the identifier carries the frame format: 0x10 is written 010 as a standard
// identifier and 00000010 as an extended one. A remote frame has R in place of data, followed by
// the length only when that is not zero.
const LineCase kLines[] = {
    {"command",
     {0x10, false, false, 8, {0, 0, 0x78, 0, 0, 0, 0, 0}},
     ms(1250),
     "(1.250000) can0 010#0000780000000000\n"},
    {"short_data",
     {0x7FF, false, false, 3, {0xAB, 0x01, 0xFF}},
     us(3),
     "(0.000003) can0 7FF#AB01FF\n"},
    {"no_data", {0x123, false, false, 0, {}}, 0, "(0.000000) can0 123#\n"},
    {"extended",
     {0x1ABCDE01, true, false, 2, {0x11, 0x22}},
     86'399 * kPicosPerSecond + us(999'999),
     "(86399.999999) can0 1ABCDE01#1122\n"},
    {"remote", {0x10, false, true, 0, {}}, us(20), "(0.000020) can0 010#R\n"},
    {"remote_with_dlc", {0x00000010, true, true, 8, {}}, us(21), "(0.000021) can0 00000010#R8\n"},
    // Off the microsecond: twelve decimals, still the exact time.
    {"between_microseconds",
     {0x10, false, false, 1, {0x5A}},
     ms(2) + 31'250,
     "(0.002000031250) can0 010#5A\n"},
};

class CandumpLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CandumpLineTest, WritesCandumpAndReadsBackExactly) {
  const LineCase &c = GetParam();
  const std::string line = candump_line(c.frame, c.at);
  EXPECT_EQ(line, c.line);
  const TimedFrame back = parse_candump_line(line);
  EXPECT_EQ(back.at, c.at);
  EXPECT_EQ(back.iface, "can0");
  EXPECT_EQ(back.frame.id, c.frame.id);
  EXPECT_EQ(back.frame.extended, c.frame.extended);
  EXPECT_EQ(back.frame.remote, c.frame.remote);
  EXPECT_EQ(back.frame.dlc, c.frame.dlc);
  // A remote frame carries a length but no data bytes, so there is nothing to compare.
  if (!c.frame.remote) {
    for (int i = 0; i < c.frame.dlc; ++i) EXPECT_EQ(back.frame.data[i], c.frame.data[i]) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Record, CandumpLineTest, ::testing::ValuesIn(kLines),
                         test_support::RowName());

}  // namespace
}  // namespace vboard::cli
