// Core throughput on loops of the kinds firmware runs; prints figures, asserts nothing on time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>

#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

struct BenchCase {
  const char *name;
  uint32_t mode;
};

void PrintTo(const BenchCase &row, std::ostream *os) {
  *os << row.name;
}

const BenchCase kBench[] = {{"registers", 1}, {"ram_and_calls", 2}, {"ram_calls_peripheral", 3}};

class Bench : public CoreTest, public ::testing::WithParamInterface<BenchCase> {};

TEST_P(Bench, InstructionsPerWallSecond) {
  boot("bench", {GetParam().mode});
  cpu.run(ms(1));  // Unicorn sets up its translation cache on the first run: keep that out
  const uint64_t before = cpu.instructions();
  const auto t0 = std::chrono::steady_clock::now();
  cpu.run(ms(1) + kPicosPerSecond);  // 8 M instructions at 8 MHz
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const uint64_t n = cpu.instructions() - before;
  // One instruction per cycle; a run ends at the first block boundary past its end.
  EXPECT_NEAR(static_cast<double>(n), 8e6, 16);
  std::printf("[ figure ] %-22s %7.1f M instructions/s\n", GetParam().name,
              static_cast<double>(n) / wall / 1e6);
}

INSTANTIATE_TEST_SUITE_P(Core, Bench, ::testing::ValuesIn(kBench), test_support::RowName());

}  // namespace
}  // namespace vboard::testing
