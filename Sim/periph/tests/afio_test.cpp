// AFIO: the write-only SWJ_CFG field and the remaps the board does not wire.
#include "afio.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

class AfioTest : public ::testing::Test {
 protected:
  Scheduler sched;
  Afio afio{sched};
};

TEST_F(AfioTest, SwjCfgIsWriteOnlyButRemembered) {
  afio.write(Afio::MAPR, (2u << 24) | (1u << 15), 4);  // SW-DP only, PD01 remapped
  EXPECT_EQ(afio.read(Afio::MAPR, 4), 1u << 15);
  EXPECT_EQ(afio.swj_cfg(), 2u);
}

TEST_F(AfioTest, ReadModifyWriteOfMaprLosesTheSwjSetting) {
  afio.write(Afio::MAPR, 2u << 24, 4);
  afio.write(Afio::MAPR, afio.read(Afio::MAPR, 4) | (1u << 15), 4);
  EXPECT_EQ(afio.swj_cfg(), 0u) << "the read gave 0 in SWJ_CFG and the write stored it";
}

TEST_F(AfioTest, DisallowedValuesAndUnwiredRemapsAreLoud) {
  EXPECT_THROW(afio.write(Afio::MAPR, 3u << 24, 4), ModelError);
  EXPECT_THROW(afio.write(Afio::MAPR, 1u << 12, 4), ModelError);  // TIM4_REMAP
  EXPECT_THROW(afio.write(Afio::MAPR, 2u << 13, 4), ModelError);  // CAN on PB8/PB9
  EXPECT_THROW(afio.write(Afio::MAPR, 1u << 13, 4), ModelError);  // CAN_REMAP 01
}

TEST_F(AfioTest, ExtiSelectorsHoldSixteenBits) {
  afio.write(Afio::EXTICR3, 0xFFFFFFFF, 4);
  EXPECT_EQ(afio.read(Afio::EXTICR3, 4), 0xFFFFu);
  afio.reset();
  EXPECT_EQ(afio.read(Afio::EXTICR3, 4), 0u);
}

}  // namespace
}  // namespace vboard
