// Instruction lengths and the load/store decoding that names the instruction behind an access.
#include "thumb.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace vboard::thumb {
namespace {

std::vector<uint8_t> code(std::initializer_list<uint16_t> halfwords) {
  std::vector<uint8_t> b;
  for (uint16_t h : halfwords) {
    b.push_back(static_cast<uint8_t>(h));
    b.push_back(static_cast<uint8_t>(h >> 8));
  }
  return b;
}

TEST(Thumb, CountsNarrowAndWideInstructions) {
  // movs r0,#1; ldr.w r1,[r2,#4]; bl (two halves); bx lr
  const auto c = code({0x2001, 0xF8D2, 0x1004, 0xF000, 0xF800, 0x4770});
  EXPECT_EQ(count_instructions(c.data(), static_cast<uint32_t>(c.size())), 4u);
}

TEST(Thumb, SelfBranchIsOnlyABranchToItself) {
  const auto narrow = code({0xE7FE}), wide = code({0xF7FF, 0xBFFE}), other = code({0xE7FD});
  EXPECT_TRUE(is_self_branch(narrow.data(), 2));
  EXPECT_TRUE(is_self_branch(wide.data(), 4));
  EXPECT_FALSE(is_self_branch(other.data(), 2));
  const auto loop = code({0x2001, 0xE7FD});  // a two-instruction loop polls; it is no halt
  EXPECT_FALSE(is_self_branch(loop.data(), 4));
}

struct AccessCase {
  const char *name;
  uint16_t hw1, hw2;
  uint32_t addr, len;
  bool write;
};

void PrintTo(const AccessCase &row, std::ostream *os) {
  *os << row.name;
}

// r0..r7 = 0x1000 * (n + 1), SP = 0x20004F00; instructions at 0x08000100.
const AccessCase kAccesses[] = {
    {"ldr_literal", 0x4801, 0, 0x08000108, 4, false},                      // ldr r0, [pc, #4]
    {"str_imm5", 0x6048, 0, 0x2004, 4, true},                              // str r0, [r1, #4]
    {"ldrb_reg", 0x5C8B, 0, 0x2000 + 0x3000, 1, false},                    // ldrb r3, [r1, r2]
    {"strh_imm", 0x8048, 0, 0x2002, 2, true},                              // strh r0, [r1, #2]
    {"ldr_sp", 0x9902, 0, 0x20004F08, 4, false},                           // ldr r1, [sp, #8]
    {"push_r4_lr", 0xB510, 0, 0x20004EF8, 8, true},                        // push {r4, lr}
    {"pop_r4_pc", 0xBD10, 0, 0x20004F00, 8, false},                        // pop {r4, pc}
    {"ldm", 0xC906, 0, 0x2000, 8, false},                                  // ldm r1!, {r1, r2}
    {"ldr_w_imm12", 0xF8D2, 0x1004, 0x3004, 4, false},                     // ldr.w r1, [r2, #4]
    {"str_w_predec", 0xF842, 0x1D04, 0x3000 - 4, 4, true},                 // str r1, [r2, #-4]!
    {"ldrb_w_reg_lsl", 0xF812, 0x1023, 0x3000 + (0x4000 << 2), 1, false},  // ldrb r1,[r2,r3,lsl #2]
    {"ldrsh_imm12", 0xF9B2, 0x1002, 0x3002, 2, false},                     // ldrsh r1, [r2, #2]
    {"strd", 0xE9C2, 0x0102, 0x3008, 8, true},                             // strd r0, r1, [r2, #8]
    {"stmdb_push_w", 0xE92D, 0x4FF0, 0x20004F00 - 36, 36, true},           // push.w {r4-r11, lr}
    {"ldr_w_literal", 0xF8DF, 0x0010, 0x08000114, 4, false},               // ldr.w r0, [pc, #16]
};

class AccessDecode : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessDecode, ComputesAddressLengthAndDirection) {
  const AccessCase &c = GetParam();
  uint32_t r[16] = {};
  for (int i = 0; i < 8; ++i) r[i] = 0x1000u * (i + 1);
  r[13] = 0x20004F00;
  Access a;
  ASSERT_TRUE(data_access(c.hw1, c.hw2, 0x08000100, r, &a));
  EXPECT_EQ(a.addr, c.addr);
  EXPECT_EQ(a.len, c.len);
  EXPECT_EQ(a.write, c.write);
}

INSTANTIATE_TEST_SUITE_P(Thumb, AccessDecode, ::testing::ValuesIn(kAccesses),
                         test_support::RowName());

TEST(Thumb, NonMemoryInstructionsTouchNothing) {
  uint32_t r[16] = {};
  Access a;
  EXPECT_FALSE(data_access(0x2001, 0, 0, r, &a));       // movs
  EXPECT_FALSE(data_access(0xF891, 0xF000, 0, r, &a));  // pld [r1]
  EXPECT_FALSE(data_access(0x4770, 0, 0, r, &a));       // bx lr
}

TEST(Thumb, LocatesTheInstructionThatMadeTheAccess) {
  // 0x100 movs r0,#1; 0x102 str r0,[r1,#4]; 0x104 ldr r2,[r1,#8]; 0x106 ldr r3,[r1,#8]
  const auto c = code({0x2001, 0x6048, 0x688A, 0x688B});
  uint32_t r[16] = {};
  r[1] = 0x40000000;
  EXPECT_EQ(locate_access(c.data(), 0x100, 8, r, 0x40000004, true), 0x102u);
  EXPECT_EQ(locate_access(c.data(), 0x100, 8, r, 0x40000008, false), 0x104u) << "first match";
  EXPECT_EQ(locate_access(c.data(), 0x100, 8, r, 0x40000004, false), 0x100u) << "none: block start";
}

}  // namespace
}  // namespace vboard::thumb
