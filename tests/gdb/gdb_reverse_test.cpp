// Reverse execution through gdb-multiarch: every place a reverse command reaches equals the
// place a fresh forward run reaches with the same commands (registers, RAM, peripheral
// registers, instructions and emulated time), breakpoints and watchpoints stop backwards where
// they stopped forward, and a change made in the past makes the timeline that runs on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gdb_fixture.h"
#include "rsp/rsp_packet.h"

namespace gdbtest {
namespace {

const char kScan[] = "(0.020000) can0 010#0A01000000000000\n";
// A horizontal scan, then a vertical one: the mode field written by two frames.
const char kTwoScans[] =
    "(0.020000) can0 010#0A01000000000000\n"
    "(0.040000) can0 010#0A02000000000000\n";
const char kJog[] = "(0.020000) can0 010#0000780000000000\n";

// A reverse command replays the run: on a loaded machine it can take longer than gdb's two
// seconds for a reply.
std::string run_reverse_gdb(uint16_t port, std::vector<std::string> commands) {
  commands.insert(commands.begin(), "set remotetimeout 120");
  return run_gdb(port, commands);
}

std::vector<std::string> frames_args(const char *frames) {
  if (*frames == '\0') return {};
  return {"--can", scratch_file("frames.log", frames)};
}

// What a place is: every register, the instruction count and time, TIM4, GPIOB's pins, the
// CAN controller's status, SysTick's set-up; RAM goes to a file.
std::vector<std::string> state_commands(const std::string &ram_file) {
  return {"echo ===state\\n",
          "monitor position",
          "info registers",
          "x/12xw 0x40000800",
          "x/4xw 0x40000834",
          "x/4xw 0x40010c08",
          "x/3xw 0x40006400",
          "x/2xw 0xe000e010",
          "dump binary memory " + ram_file + " 0x20000000 0x20005000",
          "echo ===end\\n"};
}

std::string between(const std::string &text, const std::string &from, const std::string &to) {
  const size_t a = text.rfind(from);
  if (a == std::string::npos) return "";
  const size_t b = text.find(to, a);
  return text.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

std::string file_bytes(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The instruction counts `monitor position` printed, in order.
std::vector<uint64_t> positions(const std::string &text) {
  std::vector<uint64_t> out;
  const std::regex re("instructions ([0-9]+), emulated time");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(std::stoull((*it)[1]));
  }
  return out;
}

struct StepBack {
  const char *name;
  const char *frames;
  bool run_first;  // --gdb-run: the board ran unwatched (whole passes repeated) before
  std::vector<std::string> prefix;
  int forward;  // stepi this many times
  int back;     // then reverse-stepi this many
  // The fresh run: these commands, then stepi forward - back times, or with by_count a run to
  // the instruction count the reverse steps reached (the place lies inside a stretch the first
  // run passed without stopping).
  std::vector<std::string> fresh;
  bool by_count;
};

void PrintTo(const StepBack &s, std::ostream *os) {
  *os << s.name;
}

const StepBack kStepBacks[] = {
    // In the control loop's pass, through calls and returns.
    {"InControlPass",
     kScan,
     false,
     {"break Control_Loop_Pass", "continue", "continue", "delete"},
     30,
     11,
     {"break Control_Loop_Pass", "continue", "continue", "delete"},
     false},
    // In the receive interrupt's decoding of a frame.
    {"InReceiveInterrupt",
     kScan,
     false,
     {"break HAL_CAN_RxFifo0MsgPendingCallback", "continue", "delete"},
     25,
     12,
     {"break HAL_CAN_RxFifo0MsgPendingCallback", "continue", "delete"},
     false},
    // Back across the tick's exception entry and return: a pending SysTick taken by the first
    // step (the write that pended it is history too).
    {"AcrossExceptionEntryAndReturn",
     "",
     false,
     {"break Control_Loop_Pass", "continue", "delete", "set *(unsigned*)0xE000ED04 = 0x04000000",
      "monitor step-irq on"},
     40,
     38,
     {"break Control_Loop_Pass", "continue", "delete", "set *(unsigned*)0xE000ED04 = 0x04000000",
      "monitor step-irq on"},
     false},
    // Into a stretch the board ran unwatched from power-on before the debugger attached, where
    // the idle passes repeated without being executed.
    {"IntoRepeatedPasses", "", true, {}, 3, 12, {}, true},
    // Back into HAL_Delay, whose polling the board jumped over (line 126 follows the delay).
    {"IntoDelaySkipAhead",
     kScan,
     false,
     {"break Scan_Step", "continue", "delete", "tbreak main.cpp:126", "continue"},
     3,
     10,
     {"break Scan_Step", "continue", "delete"},
     true},
};

class ReverseStepTest : public ::testing::TestWithParam<StepBack> {};

TEST_P(ReverseStepTest, EqualsFreshForwardRun) {
  const StepBack &s = GetParam();
  std::vector<std::string> args = frames_args(s.frames);
  if (s.run_first) args.push_back("--gdb-run");
  const std::string ram_a = scratch_file("a.ram", ""), ram_b = scratch_file("b.ram", "");

  VboardProcess a(boardtest::firmware_path(), args);
  ASSERT_NE(a.port(), 0) << a.output();
  std::vector<std::string> cmds = s.prefix;
  cmds.push_back("stepi " + std::to_string(s.forward));
  cmds.push_back("monitor position");
  cmds.push_back("reverse-stepi " + std::to_string(s.back));
  for (const std::string &c : state_commands(ram_a)) cmds.push_back(c);
  cmds.push_back("kill");
  const std::string out_a = run_reverse_gdb(a.port(), cmds);
  const std::vector<uint64_t> pa = positions(out_a);
  ASSERT_EQ(pa.size(), 2u) << out_a << "\nboard:\n" << a.output();
  ASSERT_LT(pa[1], pa[0]) << out_a;

  VboardProcess b(boardtest::firmware_path(), frames_args(s.frames));
  ASSERT_NE(b.port(), 0) << b.output();
  cmds = s.fresh;
  if (s.by_count) {
    // Run with every instruction watched: longer than gdb's two seconds for a reply.
    cmds.insert(cmds.begin(), "set remotetimeout 120");
    cmds.push_back("monitor run-to " + std::to_string(pa[1]));
    cmds.push_back("maintenance flush register-cache");
  } else if (s.forward > s.back)
    cmds.push_back("stepi " + std::to_string(s.forward - s.back));
  for (const std::string &c : state_commands(ram_b)) cmds.push_back(c);
  cmds.push_back("kill");
  const std::string out_b = run_reverse_gdb(b.port(), cmds);

  const std::string state_a = between(out_a, "===state", "===end");
  ASSERT_FALSE(state_a.empty()) << out_a;
  EXPECT_EQ(state_a, between(out_b, "===state", "===end")) << out_a << "\n" << out_b;
  const std::string bytes_a = file_bytes(ram_a);
  EXPECT_EQ(bytes_a.size(), 20u * 1024u);
  EXPECT_TRUE(bytes_a == file_bytes(ram_b)) << "RAM differs";
  EXPECT_EQ(a.wait_exit(30000), 0) << a.output();
  EXPECT_EQ(b.wait_exit(30000), 0) << b.output();
}

INSTANTIATE_TEST_SUITE_P(Gdb, ReverseStepTest, ::testing::ValuesIn(kStepBacks),
                         boardtest::RowName());

struct Session {
  const char *name;
  const char *frames;
  std::vector<std::string> commands;
  std::vector<std::string> expect;  // in this order in gdb's output
};

void PrintTo(const Session &s, std::ostream *os) {
  *os << s.name;
}

const Session kSessions[] = {
    // Backwards, a write watchpoint stops at the instruction that wrote (a store, not run yet),
    // with the value it wrote as the old one: the second frame's write, the first's, the start-up's
    // clearing of
    // .bss, then the start of history.
    {"ReverseToModeWrittenByTwoFrames",
     kTwoScans,
     {"break HAL_CAN_RxFifo0MsgPendingCallback", "continue", "continue", "delete", "finish",
      "print Scan_Hor1_Ver2", "watch Scan_Hor1_Ver2", "reverse-continue", "print Scan_Hor1_Ver2",
      "print $xpsr & 0x1ff", "x/i $pc", "reverse-continue", "reverse-continue", "reverse-continue",
      "kill"},
     {"$1 = 2", "Hardware watchpoint 2: Scan_Hor1_Ver2", "Old value = 2", "New value = 1", "$2 = 1",
      "$3 = 36", ":\tstr", "Old value = 1", "New value = 0", "Old value = 0",
      "No more reverse-execution history."}},
    // reverse-finish out of the frame callback lands at its call in the interrupt handler.
    {"ReverseFinishOutOfReceiveCallback",
     kScan,
     {"break HAL_CAN_RxFifo0MsgPendingCallback", "continue", "delete", "next", "next",
      "reverse-finish", "info symbol $pc", "kill"},
     {"Breakpoint 1, HAL_CAN_RxFifo0MsgPendingCallback", "in HAL_CAN_IRQHandler",
      "HAL_CAN_RxFifo0MsgPendingCallback(hcan);", "USB_LP_CAN1_RX0_IRQHandler + "}},
    // With nothing before, reverse commands stop at the start of history: power-on.
    {"StartOfHistory",
     "",
     {"reverse-stepi", "monitor position", "break Control_Loop_Pass", "continue",
      "reverse-continue", "monitor position", "info symbol $pc", "kill"},
     {"No more reverse-execution history.", "instructions 0,", "Breakpoint 1, ",
      "No more reverse-execution history.", "instructions 0,", "Reset_Handler"}},
    // reverse-next and reverse-step by source line, and exec-direction reverse.
    {"ReverseLinesAndExecDirection",
     kScan,
     {"break Control_Loop_Pass", "continue", "continue", "next", "next", "next", "reverse-next",
      "reverse-step", "set exec-direction reverse", "stepi", "set exec-direction forward", "next",
      "kill"},
     {"Breakpoint 1, ", "Backword_Limit", "Forword_Limit"}},
};

class ReverseSessionTest : public ::testing::TestWithParam<Session> {};

TEST_P(ReverseSessionTest, GdbPrints) {
  const Session &s = GetParam();
  VboardProcess vb(boardtest::firmware_path(), frames_args(s.frames));
  ASSERT_NE(vb.port(), 0) << vb.output();
  const std::string out = run_reverse_gdb(vb.port(), s.commands);
  EXPECT_TRUE(in_order(out, s.expect)) << "\nboard:\n" << vb.output();
  EXPECT_EQ(vb.wait_exit(30000), 0) << vb.output();
}

INSTANTIATE_TEST_SUITE_P(Gdb, ReverseSessionTest, ::testing::ValuesIn(kSessions),
                         boardtest::RowName());

// The last of several hits of a hardware breakpoint before now is where reverse-continue stops.
TEST(ReverseBreakpointTest, StopsAtLastHitBeforeNow) {
  VboardProcess vb(boardtest::firmware_path(), frames_args(kScan));
  ASSERT_NE(vb.port(), 0) << vb.output();
  std::vector<std::string> cmds = {"hbreak Control_Loop_Pass"};
  for (int i = 0; i < 4; ++i) {
    cmds.push_back("continue");
    cmds.push_back("monitor position");
  }
  cmds.insert(cmds.end(), {"stepi 7", "reverse-continue", "monitor position", "reverse-continue",
                           "monitor position", "kill"});
  const std::string out = run_reverse_gdb(vb.port(), cmds);
  const std::vector<uint64_t> p = positions(out);
  ASSERT_EQ(p.size(), 6u) << out << "\nboard:\n" << vb.output();
  EXPECT_EQ(p[4], p[3]) << out;  // the fourth hit, the last before the steps
  EXPECT_EQ(p[5], p[2]) << out;
  EXPECT_EQ(vb.wait_exit(30000), 0) << vb.output();
}

// A memory write made after going back is history: the forward run from there acts on it (the
// jog's demand halved gives half the pulse rate), exactly as the same write made going forward
// only, while without it the run repeats the first timeline.
TEST(ReverseWriteTest, WriteInThePastMakesTheNewTimeline) {
  const std::vector<std::string> to_write = {"break main", "continue", "delete",
                                             "watch Rise_down_XX", "continue"};
  const std::vector<std::string> after = {"delete",          "break MsetHz_1",   "continue",
                                          "print _PWM_Hz_1", "monitor position", "kill"};
  auto session = [&](const std::vector<std::string> &middle) {
    VboardProcess vb(boardtest::firmware_path(), frames_args(kJog));
    std::vector<std::string> cmds = to_write;
    cmds.insert(cmds.end(), middle.begin(), middle.end());
    cmds.insert(cmds.end(), after.begin(), after.end());
    std::string out = run_reverse_gdb(vb.port(), cmds);
    EXPECT_EQ(vb.wait_exit(30000), 0) << vb.output();
    return out;
  };
  const std::string back_and_write =
      session({"reverse-stepi", "stepi", "set var Rise_down_XX = 60"});
  const std::string forward_write = session({"set var Rise_down_XX = 60"});
  const std::string back_only = session({"reverse-stepi", "reverse-stepi", "stepi", "stepi"});
  const std::string forward_only = session({});
  EXPECT_TRUE(in_order(back_and_write, {"New value = 120", "_PWM_Hz_1=600"}));
  EXPECT_TRUE(in_order(forward_write, {"New value = 120", "_PWM_Hz_1=600"}));
  EXPECT_TRUE(in_order(back_only, {"New value = 120", "_PWM_Hz_1=1200"}));
  EXPECT_EQ(positions(back_and_write), positions(forward_write));
  EXPECT_EQ(positions(back_only), positions(forward_only));
}

// The run's summary line by line, without what depends on the wall clock.
std::string summary_of(const std::string &output) {
  const size_t at = output.find("ran to ");
  return at == std::string::npos ? "" : output.substr(at);
}

// A session that went back and forth ends as one that only went forward: the same summary
// (counts, pulses, frames) and the same trace, edge for edge.
TEST(ReverseBackAndForthTest, EndsAsOneForwardRun) {
  auto session = [](const std::vector<std::string> &middle, const std::string &vcd) {
    VboardProcess vb(boardtest::firmware_path(),
                     {"--can", scratch_file("frames.log", kTwoScans), "--vcd", vcd});
    std::vector<std::string> cmds = {"break HAL_CAN_RxFifo0MsgPendingCallback", "continue",
                                     "continue"};
    cmds.insert(cmds.end(), middle.begin(), middle.end());
    for (const char *c : {"delete", "break Scan_Step", "ignore 2 20", "continue", "kill"})
      cmds.push_back(c);
    const std::string out = run_reverse_gdb(vb.port(), cmds);
    EXPECT_TRUE(in_order(out, {"Breakpoint 2 at ", "Breakpoint 2, Scan_Step"})) << out;
    EXPECT_EQ(vb.wait_exit(30000), 0) << vb.output();
    return summary_of(vb.output());
  };
  const std::string vcd_a = scratch_file("a.vcd", ""), vcd_b = scratch_file("b.vcd", "");
  // Back to the first frame's callback, a little before it and on to it again, then on to the
  // second frame's, where the timeline ended.
  const std::string a =
      session({"reverse-continue", "reverse-stepi 3", "stepi 2", "continue", "continue"}, vcd_a);
  const std::string b = session({}, vcd_b);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a, b);
  const std::string trace = file_bytes(vcd_b);
  EXPECT_NE(trace.find('#'), std::string::npos);
  EXPECT_TRUE(file_bytes(vcd_a) == trace) << "the traces differ";
}

// With --live the stub offers no reverse execution (gdb then refuses it itself), and a reverse
// packet sent anyway is answered with an error and the reason.
TEST(ReverseRefusedTest, LiveRunAnswersWhy) {
  VboardProcess vb(boardtest::firmware_path(), {"--live"});
  ASSERT_NE(vb.port(), 0) << vb.output();
  {
    RawClient c(vb.port());
    ASSERT_TRUE(c.connected());
    c.send_bytes(rsp::frame("qSupported"));
    const std::string sup = c.read_until("vContSupported+");
    EXPECT_EQ(sup.find("Reverse"), std::string::npos) << sup;
    c.send_bytes(rsp::frame("bc"));
    const std::string reply = c.read_until("$E01");
    EXPECT_NE(reply.find(rsp::to_hex("real time cannot run backwards")), std::string::npos)
        << reply;
  }
  const std::string out = run_reverse_gdb(vb.port(), {"reverse-stepi", "kill"});
  EXPECT_NE(out.find("does not support this command"), std::string::npos) << out;
}

// Ctrl-C sent while a reverse command runs: the command still ends with its stop, and the
// board answers as before.
TEST(ReverseRefusedTest, InterruptDuringReverse) {
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  RawClient c(vb.port());
  ASSERT_TRUE(c.connected());
  c.send_bytes(rsp::frame("Z0," + hex(symbol_addr("Control_Loop_Pass")) + ",2"));
  EXPECT_NE(c.read_until("$OK").find("$OK"), std::string::npos);
  c.send_bytes(rsp::frame("c"));
  EXPECT_NE(c.read_until("$T05").find("$T05"), std::string::npos);
  c.send_bytes(rsp::frame("bc") + "\x03");
  const std::string stop = c.read_until("$T05");
  EXPECT_NE(stop.find("replaylog:begin"), std::string::npos) << stop;
  c.send_bytes(rsp::frame("qRcmd," + rsp::to_hex("position")));
  EXPECT_NE(c.read_until("$OK").find(rsp::to_hex("instructions 0,")), std::string::npos);
}

// Ctrl-C stops a long reverse-continue where the replay has come to: a watchpoint on memory
// nothing writes, in a run that went on unwatched for hours of emulated time before the
// debugger attached. The board then answers as a stopped one, at a place of the timeline.
TEST(ReverseRefusedTest, InterruptStopsLongReverse) {
  VboardProcess vb(boardtest::firmware_path(), {"--gdb-run"});
  ASSERT_NE(vb.port(), 0) << vb.output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RawClient c(vb.port());
  ASSERT_TRUE(c.connected());
  c.send_bytes(rsp::frame("qRcmd," + rsp::to_hex("position")));
  const std::string before = c.read_until("$OK");
  c.send_bytes(rsp::frame("Z2,20004c00,4"));  // deep in the stack's free space
  EXPECT_NE(c.read_until("$OK").find("$OK"), std::string::npos);
  const auto t0 = Clock::now();
  c.send_bytes(rsp::frame("bc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  c.send_bytes("\x03");
  const std::string stop = c.read_until("$T");
  EXPECT_NE(stop.find("$T02"), std::string::npos) << stop;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 4.0);
  c.send_bytes(rsp::frame("qRcmd," + rsp::to_hex("position")));
  const std::string after = c.read_until("$OK");
  EXPECT_NE(after.find(rsp::to_hex("instructions ")), std::string::npos) << after;
  EXPECT_NE(after, before);
}

// A switch line typed on the board's standard input while the core is halted is history: the
// replay applies it at its place, so that going back and forward keeps the switch engaged.
TEST(ReverseInputTest, TypedSwitchIsReplayed) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  const std::string log = scratch_file("board.log", "");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    const int out = open(log.c_str(), O_WRONLY | O_TRUNC);
    dup2(out, 1);
    dup2(out, 2);
    execl(VBOARD_EXE, VBOARD_EXE, boardtest::firmware_path().c_str(), "--gdb", "0",
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    const std::string text = file_bytes(log);
    const size_t at = text.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port = static_cast<uint16_t>(std::stoi(text.substr(at + 23)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(port, 0) << file_bytes(log);
  // The line goes in while the debugger holds the core at the pass, before the steps.
  std::thread typist([fd = in[1]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const char line[] = "PB9 0\n";
    (void)!write(fd, line, sizeof line - 1);
  });
  const std::string out = run_reverse_gdb(
      port, {"break Control_Loop_Pass", "continue", "shell sleep 3", "delete", "stepi 3",
             "reverse-stepi 3", "stepi", "print/x *(unsigned *)0x40010c08 & 0x200", "kill"});
  typist.join();
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(in_order(out, {"Breakpoint 1, ", " = 0x0"})) << out << "\nboard:\n"
                                                           << file_bytes(log);
}

}  // namespace
}  // namespace gdbtest
