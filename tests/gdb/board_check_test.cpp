// board_check against the virtual board: it passes on the release image, and on an image with
// one wrong setting it fails naming exactly that register and field, and nothing else.
#include <gtest/gtest.h>

#include "expected_config.h"
#include "gdb_fixture.h"

namespace gdbtest {
namespace {

struct Check {
  const char *name;
  const char *variant;  // "" for the release image
  int exit_status;
  const char *failing;  // "REGISTER.FIELD" the tool must name, "" for none
  bool motion;          // with the jog script (--motion)
};

const Check kChecks[] = {
    {"ReleaseImagePasses", "", 0, "", false},
    {"ReleaseImageRunsTheMotionScript", "", 0, "", true},
    {"WrongCanPrescaler", "can_prescaler", 1, "CAN_BTR.BRP", false},
    {"WrongLedPinMode", "led_mode", 1, "GPIOA_CRL.PA4", false},
    {"WrongSysTickReload", "systick_reload", 1, "SYST_RVR.RELOAD", false},
};

std::string run_board_check(const std::string &elf, uint16_t port, bool motion, int *status) {
  const std::string cmd = std::string("timeout 60 ") + BOARD_CHECK_EXE +
                          (motion ? " --motion" : "") + " --elf " + elf +
                          " 127.0.0.1:" + std::to_string(port) + " 2>&1";
  return run_command(cmd, status);
}

class BoardCheckTest : public ::testing::TestWithParam<Check> {};

TEST_P(BoardCheckTest, NamesExactlyTheWrongSetting) {
  const Check &c = GetParam();
  const std::string elf = *c.variant ? variant_elf(c.variant) : boardtest::firmware_path();
  ASSERT_TRUE(std::filesystem::exists(elf)) << elf;
  VboardProcess vb(elf);
  ASSERT_NE(vb.port(), 0) << vb.output();
  int status = -1;
  const std::string out = run_board_check(elf, vb.port(), c.motion, &status);
  EXPECT_EQ(status, c.exit_status) << out;
  // Exactly one register fails, and within it exactly the named field.
  size_t fails = 0;
  for (size_t at = out.find("FAIL "); at != std::string::npos; at = out.find("FAIL ", at + 1))
    ++fails;
  EXPECT_EQ(fails, *c.failing ? 1u : 0u) << out;
  if (*c.failing) {
    const std::string field = c.failing;
    EXPECT_NE(out.find("FAIL " + field.substr(0, field.find('.')) + " @"), std::string::npos)
        << out;
    EXPECT_NE(out.find("    " + field + " ["), std::string::npos) << out;
    size_t lines = 0;
    for (size_t at = out.find("\n    "); at != std::string::npos; at = out.find("\n    ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << "one field differs:\n" << out;
  } else {
    EXPECT_NE(out.find("all " + std::to_string(boardcheck::expected_configuration().size()) +
                       " registers match"),
              std::string::npos)
        << out;
  }
  // The jog script: each axis's output on at 600 pulses/s (period 5333, compare 2666), then off.
  if (c.motion) {
    EXPECT_TRUE(in_order(out, {"ok   slow jog of X", "X on  Y off, TIM4_ARR 5333, CCR1 2666",
                               "ok   stop", "ok   slow jog of Y", "X off Y on , TIM4_ARR 5333",
                               "CCR2 2666", "ok   stop", "the motion script ran as expected"}));
  }
  // board_check detaches: the board runs on, waiting for the next debugger.
  EXPECT_TRUE(vb.wait_for("detached", 5000)) << vb.output();
}

INSTANTIATE_TEST_SUITE_P(BoardCheck, BoardCheckTest, ::testing::ValuesIn(kChecks),
                         boardtest::RowName());

}  // namespace
}  // namespace gdbtest
