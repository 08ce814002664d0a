// The shared write helper and bus-access checks every model relies on.
#include "register_model.h"

#include <gtest/gtest.h>
#include <ostream>

#include "afio.h"
#include "row_name.h"

namespace vboard {
namespace {

struct WriteCase {
  const char *name;
  Reg reg;
  uint32_t old, value, lanes, expected;
};

void PrintTo(const WriteCase &row, std::ostream *os) {
  *os << row.name;
}

const WriteCase kWriteCases[] = {
    {"rw_bits_replace", {0, 0, 0x00FF, 0, 0}, 0x1234, 0xABCD, ~0u, 0x12CD},
    {"w1c_clears_ones_only", {0, 0, 0, 0x18, 0}, 0x18, 0x08, ~0u, 0x10},
    {"w1c_zero_write_keeps", {0, 0, 0, 0x18, 0}, 0x18, 0x00, ~0u, 0x18},
    {"w0c_clears_zeros_only", {0, 0, 0, 0, 0x1F}, 0x1F, ~0x01u, ~0u, 0x1E},
    {"w0c_one_write_keeps", {0, 0, 0, 0, 0x1F}, 0x1F, 0xFFFF, ~0u, 0x1F},
    {"lanes_limit_rw", {0, 0, ~0u, 0, 0}, 0x11223344, 0xAABBCCDD, 0xFF00, 0x1122CC44},
    {"lanes_limit_w0c", {0, 0, 0, 0, 0x0101}, 0x0101, 0, 0x00FF, 0x0100},
};

class ApplyWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(ApplyWrite, StoresAsTheBitKindsSay) {
  const WriteCase &c = GetParam();
  EXPECT_EQ(apply_write(c.reg, c.old, c.value, c.lanes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ApplyWrite, ::testing::ValuesIn(kWriteCases),
                         test_support::RowName());

struct BadAccess {
  const char *name;
  uint32_t offset;
  unsigned width;
};

void PrintTo(const BadAccess &row, std::ostream *os) {
  *os << row.name;
}

const BadAccess kBadAccesses[] = {
    {"unaligned_word", 0x06, 4},
    {"unaligned_half", 0x05, 2},
    {"width_three", 0x04, 3},
    {"past_the_block", 0x400, 4},
};

class BusAccess : public ::testing::TestWithParam<BadAccess> {
 protected:
  Scheduler sched;
  Afio afio{sched};
};

TEST_P(BusAccess, IsRefusedLoudly) {
  const BadAccess &c = GetParam();
  EXPECT_THROW(afio.read(c.offset, c.width), ModelError);
  EXPECT_THROW(afio.write(c.offset, 0, c.width), ModelError);
}

INSTANTIATE_TEST_SUITE_P(Invalid, BusAccess, ::testing::ValuesIn(kBadAccesses),
                         test_support::RowName());

TEST(NarrowRead, SeesTheBytesOfTheAlignedWord) {
  Scheduler sched;
  Afio afio{sched};
  afio.write(Afio::EXTICR1, 0xA5C3, 4);
  EXPECT_EQ(afio.read(Afio::EXTICR1 + 1, 1), 0xA5u);
  EXPECT_EQ(afio.read(Afio::EXTICR1, 2), 0xA5C3u);
  EXPECT_EQ(afio.read(Afio::EXTICR1 + 2, 2), 0u);
}

TEST(UnknownOffset, IsNotImplementedRatherThanIgnored) {
  Scheduler sched;
  Afio afio{sched};
  try {
    afio.read(0x18, 4);
    FAIL() << "no complaint";
  } catch (const ModelError &e) {
    EXPECT_NE(std::string(e.what()).find("not implemented"), std::string::npos);
  }
}

}  // namespace
}  // namespace vboard
