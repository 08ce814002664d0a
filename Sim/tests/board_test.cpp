// The board API end to end on the firmware image, when it has been built: boot, a command
// frame in, pulses out, and the measurement hooks. Skipped without the image.
#include "command_bytes.h"
#include "vboard/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace vboard {
namespace {

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(VBOARD_FIRMWARE_ELF))
      GTEST_SKIP() << "no firmware image at " << VBOARD_FIRMWARE_ELF;
    board.load(VBOARD_FIRMWARE_ELF);
  }
  // Runs until the start line is up: the set-up sequence is done.
  void boot() {
    ASSERT_EQ(board.run_until([this] { return board.pin(Port::B, 14); }, ms(100)),
              StopReason::kCondition);
  }

  Board board;
};

TEST_F(BoardTest, BootsToTheControlLoopWithBothAxesStopped) {
  boot();
  EXPECT_FALSE(board.halted());
  board.run_for(ms(50));
  EXPECT_EQ(board.rising_edges(Port::B, 6), 0u);
  EXPECT_EQ(board.rising_edges(Port::B, 7), 0u);
}

TEST_F(BoardTest, JogFrameGivesTheXRateAndCountsTheReceiveInterrupt) {
  std::vector<ExceptionRecord> rx;
  board.on_exception([&](const ExceptionRecord &r) {
    if (r.exception == 16 + 20) rx.push_back(r);
  });
  boot();
  board.inject_can_frame(board.now() + ms(1), testing::command_bytes({0, 0, 120, 0, 0, 0, 0, 0}));
  board.run_for(ms(200));
  EXPECT_EQ(board.global_i32("Rise_down_XX"), 120);
  EXPECT_TRUE(board.pin(Port::B, 13)) << "forward";
  EXPECT_NEAR(board.current_rate_hz(Port::B, 6), 1200.0, 1.0);
  ASSERT_EQ(rx.size(), 1u);
  std::printf("[ figure ] receive interrupt: %llu instructions, entry to return\n",
              static_cast<unsigned long long>(rx[0].instructions));
}

TEST_F(BoardTest, StackPaintingMeasuresThePeakDepth) {
  board.paint_stack();
  boot();
  board.inject_can_frame(board.now() + ms(1), testing::command_bytes({0, 0, 120, 0, 0, 0, 0, 0}));
  board.run_for(ms(20));
  const uint32_t depth = board.peak_stack_depth();
  EXPECT_GT(depth, 32u);
  EXPECT_LT(depth, 0x400u) << "within the reserved stack";
  std::printf("[ figure ] peak stack depth: %u bytes\n", depth);
}

TEST_F(BoardTest, VcdTraceHasTheStartLineRising) {
  const std::string path = ::testing::TempDir() + "board_test.vcd";
  board.start_vcd(path);
  boot();
  board.stop_vcd();
  std::ifstream f(path);
  std::stringstream text;
  text << f.rdbuf();
  const std::string vcd = text.str();
  EXPECT_NE(vcd.find("$timescale 1ns $end"), std::string::npos);
  EXPECT_NE(vcd.find("PB14_start"), std::string::npos);
  EXPECT_NE(vcd.find("\n1e\n"), std::string::npos) << "PB14 (code e) goes high";
}

}  // namespace
}  // namespace vboard
