// The board API end to end on the firmware image, when it has been built: boot, a command
// frame in, pulses out, and the measurement hooks. Skipped without the image.
#include "command_bytes.h"
#include "row_name.h"
#include "vboard/board.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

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

// A VCD file's signals by name: the value at the start and every change after it.
struct Trace {
  std::map<std::string, char> initial;
  std::map<std::string, std::vector<std::pair<uint64_t, char>>> changes;  // (ns, value)
};

Trace read_vcd(const std::string &path) {
  std::ifstream f(path);
  std::map<char, std::string> names;
  Trace t;
  bool dumpvars = false;
  uint64_t now = 0;
  for (std::string line; std::getline(f, line);) {
    std::istringstream w(line);
    std::string first;
    w >> first;
    if (first == "$var") {
      std::string kind, code, name;
      int width = 0;
      w >> kind >> width >> code >> name;
      names[code[0]] = name;
    } else if (first == "$dumpvars") {
      dumpvars = true;
    } else if (first == "$end") {
      dumpvars = false;
    } else if (!first.empty() && first[0] == '#') {
      now = std::stoull(first.substr(1));
    } else if (first.size() == 2 && names.count(first[1])) {
      const std::string &name = names[first[1]];
      if (dumpvars)
        t.initial[name] = first[0];
      else
        t.changes[name].push_back({now, first[0]});
    }
  }
  return t;
}

struct UndrivenCase {
  const char *name;  // the VCD signal
  char at_power_up;  // what drives the line before set-up configures the pin
};

void PrintTo(const UndrivenCase &row, std::ostream *os) {
  *os << row.name;
}

// Every pin is a floating input from reset: the step, direction, start and LED lines float
// until set-up configures them; the switches and the transceiver's receive output drive their
// pins; the transceiver's pull-up holds CAN TX recessive.
const UndrivenCase kUndriven[] = {
    {"PB6_X_step", 'z'},        {"PB13_X_dir", 'z'},         {"PB7_Y_step", 'z'},
    {"PB15_Y_dir", 'z'},        {"PB14_start", 'z'},         {"PA4_led", 'z'},
    {"PB9_forward_limit", '1'}, {"PB0_backward_limit", '1'}, {"PB1_right_limit", '1'},
    {"PB8_left_limit", '1'},    {"PA11_CANRX", '1'},         {"PA12_CANTX", '1'},
};

class BoardVcdUndriven : public BoardTest, public ::testing::WithParamInterface<UndrivenCase> {};

// A frame offered at 0 s: the controller must not be seen driving CAN TX before it can.
TEST_P(BoardVcdUndriven, ShowsWhatDrivesTheLineUntilSetUp) {
  // One file per row and process: CTest runs the rows side by side.
  const std::string path = ::testing::TempDir() + "board_test_undriven_" + GetParam().name + "_" +
                           std::to_string(static_cast<long>(getpid())) + ".vcd";
  board.start_vcd(path, true);
  board.inject_can_frame(0, testing::command_bytes({0, 0, 120, 0, 0, 0, 0, 0}));
  boot();
  const uint64_t set_up_ns = board.now() / 1000;
  board.run_for(ms(2));
  board.stop_vcd();
  const Trace t = read_vcd(path);
  std::remove(path.c_str());
  const UndrivenCase &c = GetParam();
  ASSERT_EQ(t.initial.count(c.name), 1u);
  EXPECT_EQ(t.initial.at(c.name), c.at_power_up);
  const auto changes = t.changes.find(c.name);
  if (c.at_power_up == 'z') {
    // Set-up takes every floating line before the start line rises.
    ASSERT_NE(changes, t.changes.end());
    EXPECT_NE(changes->second.front().second, 'z');
    EXPECT_LE(changes->second.front().first, set_up_ns);
  } else if (changes != t.changes.end()) {
    for (const auto &[ns, v] : changes->second) {
      EXPECT_NE(v, 'z') << "at " << ns << " ns";
      if (std::string(c.name) == "PA12_CANTX") {
        EXPECT_GT(ns, set_up_ns) << "CAN TX dominant before set-up was done";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Board, BoardVcdUndriven, ::testing::ValuesIn(kUndriven),
                         test_support::RowName());

}  // namespace
}  // namespace vboard
