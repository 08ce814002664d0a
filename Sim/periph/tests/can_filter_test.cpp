// Acceptance filter matching: modes, scales, FIFO assignment, FMI numbering and priority.
#include "can_filter.h"
#include "row_name.h"

#include <gtest/gtest.h>
#include <ostream>

namespace vboard {
namespace {

CanFrame std_frame(uint32_t id, bool rtr = false) {
  CanFrame f;
  f.id = id;
  f.remote = rtr;
  return f;
}

CanFrame ext_frame(uint32_t id) {
  CanFrame f;
  f.id = id;
  f.extended = true;
  return f;
}

constexpr uint32_t std32(uint32_t id) {
  return id << 21;
}
constexpr uint32_t std16(uint32_t id) {
  return id << 5;
}

struct Bank {
  bool list, wide, fifo1, active;
  uint32_t r1, r2;
};

struct FilterCase {
  const char *name;
  Bank banks[3];
  CanFrame frame;
  bool accepted;
  int fifo;
  uint32_t fmi;
};

void PrintTo(const FilterCase &row, std::ostream *os) {
  *os << row.name;
}

constexpr Bank kOff{false, false, false, false, 0, 0};
constexpr Bank kAll32{false, true, false, true, 0, 0};  // 32-bit mask of zero

const FilterCase kCases[] = {
    {"mask_of_zero_accepts_everything", {kAll32, kOff, kOff}, ext_frame(0x1ABCDEF), true, 0, 0},
    {"mask32_exact_std_id",
     {{false, true, false, true, std32(0x10), std32(0x7FF) | 4}, kOff, kOff},
     std_frame(0x10),
     true,
     0,
     0},
    {"mask32_other_id_rejected",
     {{false, true, false, true, std32(0x10), std32(0x7FF) | 4}, kOff, kOff},
     std_frame(0x11),
     false,
     0,
     0},
    {"list32_second_entry",
     {{true, true, false, true, std32(0x20), std32(0x10)}, kOff, kOff},
     std_frame(0x10),
     true,
     0,
     1},
    {"list32_extended",
     {{true, true, false, true, (0x12345u << 3) | 4, 0}, kOff, kOff},
     ext_frame(0x12345),
     true,
     0,
     0},
    {"list32_rtr_must_match",
     {{true, true, false, true, std32(0x10), 0}, kOff, kOff},
     std_frame(0x10, true),
     false,
     0,
     0},
    {"inactive_bank_uses_numbers",
     {{true, true, false, false, 0, 0}, kAll32, kOff},
     std_frame(0x10),
     true,
     0,
     2},
    {"numbers_count_per_fifo",
     {{true, false, true, true, 0xFFFFFFFF, 0xFFFFFFFF}, kAll32, kOff},
     std_frame(0x10),
     true,
     0,
     0},
    {"fifo1_assignment",
     {{false, true, true, true, 0, 0}, kOff, kOff},
     std_frame(0x10),
     true,
     1,
     0},
    {"list16_third_entry",
     {{true, false, false, true, std16(0x11) | (std16(0x12) << 16),
       std16(0x10) | (std16(0x13) << 16)},
      kOff,
      kOff},
     std_frame(0x10),
     true,
     0,
     2},
    {"mask16_second_filter",
     {{false, false, false, true, std16(0x100) | (0xFFE0u << 16), std16(0x10) | (0xFFE0u << 16)},
      kOff,
      kOff},
     std_frame(0x10),
     true,
     0,
     1},
    {"mask16_extended_top_bits",
     {{false, false, false, true, std16(0x7FF) | 0x8 | (0xFFE8u << 16), 0xFFFFFFFF}, kOff, kOff},
     ext_frame(0x1FFC0000),
     true,
     0,
     0},
    {"list_beats_mask_despite_number",
     {kAll32, {true, true, false, true, std32(0x10), 0}, kOff},
     std_frame(0x10),
     true,
     0,
     1},
    {"wide_beats_narrow",
     {{false, false, false, true, 0, 0}, kAll32, kOff},
     std_frame(0x10),
     true,
     0,
     2},
    {"lower_number_wins", {kAll32, kAll32, kOff}, std_frame(0x10), true, 0, 0},
    {"nothing_active_rejects", {kOff, kOff, kOff}, std_frame(0x10), false, 0, 0},
};

class CanFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(CanFilter, RoutesAndNumbersAsTheControllerDoes) {
  const FilterCase &c = GetParam();
  CanFilterBanks b;
  for (int i = 0; i < 3; ++i) {
    const Bank &k = c.banks[i];
    uint32_t bit = 1u << i;
    if (k.list) b.fm1r |= bit;
    if (k.wide) b.fs1r |= bit;
    if (k.fifo1) b.ffa1r |= bit;
    if (k.active) b.fa1r |= bit;
    b.fr[i][0] = k.r1;
    b.fr[i][1] = k.r2;
  }
  CanFilterMatch m = can_filter_match(b, c.frame);
  ASSERT_EQ(m.accepted, c.accepted);
  if (c.accepted) {
    EXPECT_EQ(m.fifo, c.fifo);
    EXPECT_EQ(m.fmi, c.fmi);
  }
}

INSTANTIATE_TEST_SUITE_P(Banks, CanFilter, ::testing::ValuesIn(kCases), test_support::RowName());

}  // namespace
}  // namespace vboard
