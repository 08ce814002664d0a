// The ELF reader on a real test image and on broken files.
#include "vboard/elf_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>

#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

std::vector<uint8_t> file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(ElfImage, ReadsSegmentsEntryAndSymbols) {
  const ElfImage img = ElfImage::load(image_path("halt"));
  ASSERT_FALSE(img.segments().empty());
  EXPECT_EQ(img.segments()[0].paddr, 0x08000000u);
  const auto reset = img.symbol("Reset_Handler");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->function);
  EXPECT_EQ(img.entry(), reset->value);
  EXPECT_EQ(reset->value & 1u, 1u) << "Thumb bit";
  // The vector table's reset slot holds the same address.
  const auto &seg = img.segments()[0];
  uint32_t vec;
  std::memcpy(&vec, seg.data.data() + 4, 4);
  EXPECT_EQ(vec, reset->value);
  const auto params = img.symbol("params");
  ASSERT_TRUE(params);
  EXPECT_FALSE(params->function);
  EXPECT_EQ(params->value & 0xFFF00000u, 0x20000000u);
  EXPECT_FALSE(img.symbol("no_such_symbol"));
}

TEST(ElfImage, NamesTheFunctionContainingAnAddress) {
  const ElfImage img = ElfImage::load(image_path("halt"));
  const uint32_t err = img.symbol("Error_Handler")->value & ~1u;
  EXPECT_EQ(img.function_at(err), "Error_Handler");
  EXPECT_EQ(img.function_at(err + 2), "Error_Handler");
  EXPECT_EQ(img.function_at(err - 0x08000000u), "Error_Handler") << "boot alias at 0";
  EXPECT_EQ(img.function_at(0x08000000u), "") << "the vector table is no function";
}

struct BadCase {
  const char *name;
  std::function<void(std::vector<uint8_t> &)> damage;
  const char *message;
};

void PrintTo(const BadCase &row, std::ostream *os) {
  *os << row.name;
}

const BadCase kBad[] = {
    {"not_elf", [](std::vector<uint8_t> &b) { b[0] = 'X'; }, "not an ELF file"},
    {"elf64", [](std::vector<uint8_t> &b) { b[4] = 2; }, "not a 32-bit ELF file"},
    {"big_endian", [](std::vector<uint8_t> &b) { b[5] = 2; }, "not little-endian"},
    {"relocatable", [](std::vector<uint8_t> &b) { b[16] = 1; }, "not an executable"},
    {"x86", [](std::vector<uint8_t> &b) { b[18] = 3; }, "not an ARM executable"},
    {"truncated", [](std::vector<uint8_t> &b) { b.resize(60); }, "truncated"},
    {"empty", [](std::vector<uint8_t> &b) { b.clear(); }, "not an ELF file"},
};

class ElfBad : public ::testing::TestWithParam<BadCase> {};

TEST_P(ElfBad, RejectsWithAReason) {
  std::vector<uint8_t> b = file_bytes(image_path("halt"));
  GetParam().damage(b);
  try {
    ElfImage::parse(b, "broken.elf");
    FAIL() << "accepted";
  } catch (const ElfError &e) {
    EXPECT_NE(std::string(e.what()).find("broken.elf: "), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(ElfImage, ElfBad, ::testing::ValuesIn(kBad), test_support::RowName());

TEST(ElfImage, MissingFileNamesThePath) {
  EXPECT_THROW(
      {
        try {
          ElfImage::load("/nonexistent/firmware.elf");
        } catch (const ElfError &e) {
          EXPECT_NE(std::string(e.what()).find("/nonexistent/firmware.elf"), std::string::npos);
          throw;
        }
      },
      ElfError);
}

TEST_F(CoreTest, LoadPutsTheImageInFlashAndItsAliasAtZero) {
  boot("halt", {});
  EXPECT_EQ(cpu.read_u32(0x08000004u), img.symbol("Reset_Handler")->value);
  EXPECT_EQ(cpu.read_u32(0x00000004u), img.symbol("Reset_Handler")->value);
  EXPECT_EQ(cpu.reg(CoreReg::SP), 0x20005000u);
  EXPECT_EQ(cpu.reg(CoreReg::PC), img.symbol("Reset_Handler")->value & ~1u);
}

}  // namespace
}  // namespace vboard::testing
