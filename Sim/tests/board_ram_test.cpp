// SRAM as silicon has it: a pattern (or seeded random words) at power-up instead of zeros,
// kept across a warm reset, filled again by the next power-up.
#include <gtest/gtest.h>

#include <vector>

#include "test_bus.h"
#include "vboard/board.h"

namespace vboard::testing {
namespace {

std::vector<uint32_t> ram_of(const Board &b) {
  std::vector<uint32_t> words;
  for (uint32_t a = kRamBase; a < kRamBase + kRamSize; a += 4) words.push_back(b.read_u32(a));
  return words;
}

TEST(BoardRam, PowerUpPatternIsEachWordsAddressXorA5) {
  Board b;
  b.load(image_path("halt"));
  for (uint32_t a = kRamBase; a < kRamBase + kRamSize; a += 4) {
    ASSERT_EQ(b.read_u32(a), a ^ 0xA5A5A5A5u) << std::hex << a;
  }
}

TEST(BoardRam, SeededPowerUpIsRandomAndRepeatable) {
  Board a, b, c;
  a.set_ram_seed(7);
  b.set_ram_seed(7);
  c.set_ram_seed(8);
  a.load(image_path("halt"));
  b.load(image_path("halt"));
  c.load(image_path("halt"));
  const std::vector<uint32_t> ra = ram_of(a);
  EXPECT_EQ(ra, ram_of(b)) << "the same seed gives the same RAM";
  EXPECT_NE(ra, ram_of(c));
  size_t zeros = 0, pattern = 0;
  for (size_t i = 0; i < ra.size(); ++i) {
    zeros += ra[i] == 0;
    pattern += ra[i] == ((kRamBase + 4u * static_cast<uint32_t>(i)) ^ 0xA5A5A5A5u);
  }
  EXPECT_LT(zeros, 4u);
  EXPECT_LT(pattern, 4u);
}

TEST(BoardRam, WarmResetKeepsRamAndPowerUpRefillsIt) {
  Board b;
  b.load(image_path("halt"));
  const uint32_t marker = kRamBase + 0x1000;
  b.write_u32(marker, 0x12345678u);
  b.run_for(ms(1));
  b.reset();
  b.run_for(ms(1));
  EXPECT_EQ(b.read_u32(marker), 0x12345678u) << "a warm reset cleared RAM";
  b.load(image_path("halt"));
  EXPECT_EQ(b.read_u32(marker), marker ^ 0xA5A5A5A5u) << "power-up kept RAM";
}

}  // namespace
}  // namespace vboard::testing
