// The pass walk at the ends of a counter's range: a compare of the counter x in [lo, hi] with a
// value at, just inside or just past either end, under every condition, in both operand
// orders. The walk may call the decision fixed only when it is: checked against every x of
// the range (a flag such as C of x - hi turns at x = hi alone, inside the range); where it
// bounds the condition, it must also follow every decision that is fixed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

#include "pass_flow.h"
#include "row_name.h"
#include "thumb.h"

namespace vboard::thumb {
namespace {

struct CondCase {
  const char *name;
  uint32_t cond;
  // The walk decides this condition from the range: a fixed decision is followed. N and V
  // alone it does not bound, so it refuses every such decision (safe, not exact).
  bool bounded;
};

void PrintTo(const CondCase &row, std::ostream *os) {
  *os << row.name;
}

const CondCase kConds[] = {
    {"eq", 0, true},  {"ne", 1, true},  {"cs", 2, true},  {"cc", 3, true},  {"mi", 4, false},
    {"pl", 5, false}, {"vs", 6, false}, {"vc", 7, false}, {"hi", 8, true},  {"ls", 9, true},
    {"ge", 10, true}, {"lt", 11, true}, {"gt", 12, true}, {"le", 13, true},
};

// The flags of a - b, as CMP sets them.
uint8_t cmp_flags(uint32_t a, uint32_t b) {
  const uint32_t r = a - b;
  uint8_t f = 0;
  if (r >> 31) f |= kFlagN;
  if (r == 0) f |= kFlagZ;
  if (a >= b) f |= kFlagC;
  if (((a ^ b) & (a ^ r)) >> 31) f |= kFlagV;
  return f;
}

// Ranges the counter's read may have: a timer's low counts, the top of the signed half (where
// V turns) and the top of the unsigned circle (where C wraps).
struct Range {
  uint32_t lo, hi;
};
const Range kRanges[] = {{10, 100}, {0x7FFFFF80u, 0x7FFFFFFFu}, {0xFFFFFF80u, 0xFFFFFFFFu}};

class PassWalkBounds : public ::testing::TestWithParam<CondCase> {};

TEST_P(PassWalkBounds, FixedOnlyWhereNoValueOfTheRangeTurnsIt) {
  const uint32_t cond = GetParam().cond;
  int fixed = 0, cases = 0;
  for (const Range &range : kRanges) {
    for (const uint32_t k :
         {range.lo - 1, range.lo, range.lo + 1, range.hi - 1, range.hi, range.hi + 1}) {
      for (const bool counter_first : {true, false}) {
        // ldr r1, [r3, #36]; cmp r1, r2 (or cmp r2, r1); b<cond> back
        const uint16_t cmp = counter_first ? 0x4291 : 0x428A;
        const uint16_t branch = static_cast<uint16_t>(0xD0FE | cond << 8);
        const uint16_t code[] = {0x6A59, cmp, branch};
        uint8_t bytes[sizeof code];
        for (size_t i = 0; i < 3; ++i) {
          bytes[2 * i] = static_cast<uint8_t>(code[i]);
          bytes[2 * i + 1] = static_cast<uint8_t>(code[i] >> 8);
        }
        const uint32_t head = 0x08000100u;
        const std::vector<passflow::Block> path = {{head, sizeof bytes, bytes}};
        const std::vector<passflow::TimedRead> reads = {{0, head, range.lo, 4, range.lo, range.hi}};
        passflow::Probe p{0, {}};
        p.r[2] = k;
        const passflow::Result r = passflow::analyse(path, reads, {p});
        bool varies = false;
        const bool first =
            condition_passed(cond, counter_first ? cmp_flags(range.lo, k) : cmp_flags(k, range.lo));
        for (uint64_t x = range.lo; x <= range.hi && !varies; ++x) {
          const uint32_t v = static_cast<uint32_t>(x);
          varies =
              condition_passed(cond, counter_first ? cmp_flags(v, k) : cmp_flags(k, v)) != first;
        }
        ++cases;
        if (r.ok) ++fixed;
        EXPECT_FALSE(r.ok && varies)
            << "called fixed, but it turns inside [0x" << std::hex << range.lo << ", 0x" << range.hi
            << "]: cmp " << (counter_first ? "x, 0x" : "0x") << k << (counter_first ? "" : ", x");
        // A decision fixed over the range is followed: the walk does not give up on it.
        EXPECT_TRUE(r.ok || varies || !GetParam().bounded)
            << "fixed over [0x" << std::hex << range.lo << ", 0x" << range.hi << "], refused: cmp "
            << (counter_first ? "x, 0x" : "0x") << k << (counter_first ? "" : ", x") << ": "
            << r.why;
      }
    }
  }
  std::printf("[ figure ] %s: %d of %d boundary compares fixed\n", GetParam().name, fixed, cases);
}

INSTANTIATE_TEST_SUITE_P(Thumb, PassWalkBounds, ::testing::ValuesIn(kConds),
                         test_support::RowName());

}  // namespace
}  // namespace vboard::thumb
