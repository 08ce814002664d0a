// The README's walk-through of a recorded session debugged backwards, run as written: the
// vboard line and every `(gdb)` line of its block, read from README.md itself.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gdb_fixture.h"

namespace gdbtest {
namespace {

struct Walkthrough {
  std::string can_log;  // the --can argument of the vboard line
  std::vector<std::string> commands;
};

// The block that follows the heading, without comments after the commands.
Walkthrough read_walkthrough(const std::string &heading) {
  std::ifstream f(std::string(SOURCE_DIR) + "/README.md");
  std::string line;
  Walkthrough w;
  bool in_section = false, in_block = false;
  while (std::getline(f, line)) {
    if (line == heading) in_section = true;
    if (!in_section) continue;
    if (line.rfind("```", 0) == 0) {
      if (in_block) break;
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    if (line.rfind("gdb-multiarch ", 0) == 0) {
      // Its -ex settings before the connection (the test connects itself).
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        if (word != "-ex" || !(words >> std::ws) || words.peek() != '"') continue;
        std::string ex;
        words.get();
        std::getline(words, ex, '"');
        if (ex.rfind("target remote", 0) != 0) w.commands.push_back(ex);
      }
    } else if (line.rfind("build/host/Sim/vboard ", 0) == 0) {
      std::istringstream words(line);
      std::string word;
      while (words >> word) {
        if (word == "--can") words >> w.can_log;
      }
    } else if (line.rfind("(gdb) ", 0) == 0) {
      std::string cmd = line.substr(6);
      const size_t hash = cmd.find(" #");
      if (hash != std::string::npos) cmd.resize(hash);
      while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
      w.commands.push_back(cmd);
    }
  }
  return w;
}

TEST(ReverseWalkthroughTest, FindsWhoStoppedY) {
  const Walkthrough w = read_walkthrough("### Running the board backwards");
  ASSERT_FALSE(w.can_log.empty());
  ASSERT_GE(w.commands.size(), 10u);
  VboardProcess vb(boardtest::firmware_path(),
                   {"--can", std::string(SOURCE_DIR) + "/" + w.can_log});
  ASSERT_NE(vb.port(), 0) << vb.output();
  const std::string out = run_gdb(vb.port(), w.commands);
  EXPECT_TRUE(in_order(
      out, {"Breakpoint 1, HAL_CAN_RxFifo0MsgPendingCallback", "Hardware watchpoint 3",
            "Old value = 16", "New value = 0", "Old value = 0", "New value = 16", ":\tstr",
            "HAL_TIM_PWM_Stop", "Set_Channel_Rate", "Channel=4",
            "Hardware watchpoint 4: Rise_down_XX", "Old value = 120", "New value = 0", "0x78",
            "HAL_CAN_RxFifo0MsgPendingCallback", "<signal handler called>", "Manual_Oper_Func"}))
      << "\nboard:\n"
      << vb.output();
  EXPECT_EQ(vb.wait_exit(30000), 0) << vb.output();
}

}  // namespace
}  // namespace gdbtest
