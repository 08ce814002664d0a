// The `vboard` command as an integrator runs it: the logs their tools write, the inputs a real
// bus cannot produce, input past the end of the run, halts, warm resets and expectation files.
// Each row writes its input files into a fresh directory, runs the binary on the real image
// and looks at the exit status and what it printed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "board_support.h"

namespace boardtest {
namespace {

namespace fs = std::filesystem;

struct CliCase {
  const char *name;
  std::vector<std::pair<const char *, std::string>> files;  // name in the run's directory
  const char *args;  // after the image; "{dir}" is the run's directory
  int exit_status;
  std::vector<const char *> says;   // each must appear in stdout + stderr
  std::vector<const char *> never;  // none may appear
};

void PrintTo(const CliCase &row, std::ostream *os) {
  *os << row.name;
}

std::string many_frames(int n, int gap_us) {
  std::string s;
  char line[96];
  for (int i = 0; i < n; ++i) {
    std::snprintf(line, sizeof line, "(%d.%06d) can0 010#0000%02X0000000000\n",
                  (i * gap_us) / 1000000, (i * gap_us) % 1000000, i == n - 1 ? 0x78 : 0x3C);
    s += line;
  }
  return s;
}

// A run stops at the end of the instruction block that reaches its length, up to a
// microsecond past it depending on where the firmware's blocks fall, so a run's length is
// matched to five decimals.
const CliCase kCli[] = {
    // --- real captures
    {"direction_flags_of_python_can",
     {{"f.log",
       "(0.500000) vcan0 010#0000960000000000 R\n(1.000000) vcan0 010#00FF000000000000 T\n"},
      {"e.expect", "at 0.9s X rate 1500 ±1%\nat 1.5s X rate 0\n"}},
     "--can {dir}/f.log --expect {dir}/e.expect",
     0,
     {"expect: ok   at 0.9s X rate 1500", "CAN bus: 2 frames sent"},
     {}},
    {"epoch_stamps_timed_from_the_first_frame",
     {{"f.log",
       "(1700000000.500000) can0 123#00\n(1700000000.600000) can0 010#0000960000000000\n"
       "(1700000001.500000) can0 010#00FF000000000000\n"},
      {"e.expect", "at 0.9s X rate 1500 ±1%\nat 1.9s X rate 0\n"}},
     // the other node's frame goes first, once the controller listens; the spacing is kept
     "--can {dir}/f.log --expect {dir}/e.expect",
     0,
     {"timed from its first frame (stamp 1700000000.500000 s)", "its first frame at 0.000",
      "one frame after the start line rose", "ran to 2.000"},
     {"FAIL", "warning"}},
    {"capture_placed_by_offset",
     {{"f.log",
       "(1700000000.000000) can0 010#0000960000000000 R\n"
       "(1700000000.500000) can0 010#0000000000000000 R\n"},
      {"e.expect", "between 0s 3s X pulses 750 ±2\n"}},
     "--can {dir}/f.log --can-offset 2s --expect {dir}/e.expect",
     0,
     {"its first frame at 2.000000 s (--can-offset)", "ran to 3.50000"},
     {"FAIL", "warning"}},
    // Alone with the sender, the controller's missing acknowledgement makes the sender repeat
    // the jog until the controller takes it; with another node acknowledging it, it is lost.
    {"capture_placed_before_the_controller_listens_is_repeated",
     {{"f.log",
       "(1700000000.000000) can0 010#0000960000000000 R\n"
       "(1700000000.500000) can0 010#0000000000000000 R\n"}},
     "--can {dir}/f.log --can-offset 0s",
     0,
     {"warning: {dir}/f.log:1: the command frame (0x010) at 0.000000 s came before the "
      "controller listened",
      "the sender repeated it until the controller took it at 0.000",
      "010#0000960000000000 at 0.000 s: not acknowledged, sent 3 times",
      "X axis (PB6 step, PB13 dir): 749 pulses"},
     {"f.log:2", "never saw it"}},
    {"capture_placed_before_the_controller_listens_is_lost_to_another_node",
     {{"f.log",
       "(1700000000.000000) can0 010#0000960000000000 R\n"
       "(1700000000.500000) can0 010#0000000000000000 R\n"}},
     "--can {dir}/f.log --can-offset 0s --can-nodes 1",
     0,
     {"warning: {dir}/f.log:1: the command frame (0x010) at 0.000000 s came before the "
      "controller listened",
      "another node acknowledged it at 0.000000 s: the firmware never saw it",
      "X axis (PB6 step, PB13 dir): 0 pulses"},
     {"f.log:2"}},
    {"absolute_stamp_before_the_controller_listens_is_warned",
     {{"f.log", "(0.0001) can0 123#00\n(0.0001) can0 010#0000960000000000\n"}},
     "--can {dir}/f.log --for 50ms --can-nodes 2",
     0,
     {"warning: {dir}/f.log:2: the command frame (0x010) at 0.000100 s came before",
      "never saw it"},
     {"f.log:1:"}},
    {"vector_asc_file_is_named",
     {{"f.asc",
       "date Thu Jan 19 10:00:00.000 am 2023\nbase hex  timestamps absolute\n"
       "   0.010000 1  10              Rx   d 8 00 00 96 00 00 00 00 00\n"}},
     "--can {dir}/f.asc",
     2,
     {"f.asc:1: not a candump log line: expected '(1.250000) can0 010#0001780000000000'"},
     {"ran to", "unexpected '19'"}},
    {"epoch_stamps_kept_absolute_are_refused",
     {{"f.log", "(1700000000.500000) can0 010#0000960000000000\n"}},
     "--can {dir}/f.log --can-time absolute",
     2,
     {"f.log:1: time stamp 1700000000 s is beyond a day's run"},
     {"ran to"}},
    {"one_interface_of_several",
     {{"f.log", "(0.2) can0 010#0000960000000000\n(0.2) can1 010#0000780000000000\n"},
      {"e.expect", "at 0.8s X rate 1200 ±1%\n"}},
     "--can {dir}/f.log --can-iface-name can1 --expect {dir}/e.expect",
     0,
     {"CAN bus: 1 frames sent"},
     {"interfaces"}},
    {"several_interfaces_are_noted",
     {{"f.log", "(0.2) can0 010#0000960000000000\n(0.3) can1 010#0000780000000000\n"}},
     "--can {dir}/f.log",
     0,
     {"frames of 2 interfaces (can0, can1)"},
     {}},
    {"malformed_data_field",
     {{"f.log", "(0.1) can0 010#0.0\n"}},
     "--can {dir}/f.log",
     2,
     {"f.log:1: data '0.0' has a '.'"},
     {"ran to"}},
    {"switch_line_names_its_bad_field",
     {{"s.txt", "garbage line here now\n"}},
     "--switches {dir}/s.txt",
     2,
     {"s.txt:1: time 'garbage' is not a time"},
     {"after the level"}},
    {"can_log_is_a_directory", {}, "--can {dir}", 2, {"is a directory"}, {"ran to"}},
    {"switch_file_is_a_directory", {}, "--switches {dir}", 2, {"is a directory"}, {"ran to"}},
    {"missing_can_log", {}, "--can {dir}/none.log", 2, {"none.log: cannot open"}, {"ran to"}},
    {"image_is_a_directory", {}, "--image-dir-row", 2, {"is a directory"}, {"ran to"}},
    // --- a bus that behaves like one
    {"frames_faster_than_the_wire_queue",
     {{"f.log", many_frames(300, 100)}, {"e.expect", "never halted\nat 0.5s X rate 1200 ±1%\n"}},
     "--can {dir}/f.log --expect {dir}/e.expect",
     0,
     {"CAN bus: 300 frames sent, 299 waited for the bus", "firmware: running"},
     {"FAIL"}},
    {"stuck_bus_halts_the_start_up",
     {{"s.txt", "0s CANRX dominant\n"},
      {"e.expect", "halted in Error_Handler before 20ms\nat 0.5s PB14 low\n"}},
     "--switches {dir}/s.txt --for 1s --expect {dir}/e.expect",
     0,
     {"firmware: halted at 0.01", "in Error_Handler", "ran on to the end", "ran to 1.000000 s"},
     {"FAIL"}},
    {"stuck_bus_released_after_the_wait_still_halts",
     {{"s.txt", "0s CANRX dominant\n50ms CANRX released\n"}, {"e.expect", "never halted\n"}},
     "--switches {dir}/s.txt --expect {dir}/e.expect",
     1,
     {"expect: FAIL", "e.expect:1: never halted: measured halted in Error_Handler"},
     {}},
    {"default_run_ends_a_second_after_the_last_input",
     {{"f.log", "(2.5) can0 010#0000960000000000\n"}},
     "--can {dir}/f.log",
     0,
     {"ran to 3.50000"},
     {"warning"}},
    {"input_past_an_explicit_end_is_named",
     {{"f.log",
       "(0.2) can0 010#0000960000000000\n(2.5) can0 010#00FF000000000000\n"
       "(3) can0 010#00FF000000000000\n"},
      {"s.txt", "# free\n5s PB9 0\n"}},
     "--can {dir}/f.log --switches {dir}/s.txt --for 1s",
     0,
     {"warning: 2 CAN frame(s) past the end of the run never went out, the first",
      "f.log:2 at 2.500000 s", "warning: 1 switch event(s)", "s.txt:2 at 5.000000 s"},
     {}},
    {"frames_still_queued_at_the_end_are_named",
     {{"f.log", many_frames(300, 1)}},
     "--can {dir}/f.log --for 20ms",
     0,
     {"CAN frame(s) were still waiting for the bus at the end of the run"},
     {}},
    {"run_longer_than_a_day_is_refused", {}, "--for 86401s", 2, {"at most a day"}, {"ran to"}},
    // --- the command line's own refusals and forms
    {"option_without_its_value",
     {},
     "--for",
     2,
     {"vboard: --for needs a value\n(see vboard --help)"},
     {"ran to"}},
    {"unknown_option_is_named", {}, "--fro 1s", 2, {"vboard: unknown option --fro"}, {"ran to"}},
    {"second_image_is_refused",
     {},
     "other.elf --for 1ms",
     2,
     {"more than one firmware image:", ", other.elf"},
     {"ran to"}},
    {"elf_after_bare_gdb_is_an_image",
     {},
     "--gdb other.elf",
     2,
     {"more than one firmware image:", ", other.elf"},
     {"not [ADDR:]PORT"}},
    // Without --live the debugger's loop runs as fast as the host allows: its closing line
    // says so, with no real-time figures.
    {"debugger_session_without_live_is_not_called_live",
     {},
     "--gdb 0 --gdb-run --for 20ms",
     0,
     {"vboard: debugger session without --live, run as fast as the host allows: 0.020 s emulated",
      "times real time", "ended by time", "ran to 0.02000"},
     {"vboard: live:", "behind"}},
    {"help_answers_before_any_value_is_checked",
     {},
     "--for 0s --help",
     0,
     {"usage: vboard"},
     {"longer than 0"}},
    {"name_equals_value_form", {}, "--for=20ms --can-time=absolute", 0, {"ran to 0.02000"}, {}},
    {"last_value_counts", {}, "--for 1s --for 20ms", 0, {"ran to 0.02000"}, {}},
    {"every_value_is_checked",
     {},
     "--for 0s --for 1s",
     2,
     {"--for must be longer than 0"},
     {"ran to"}},
    {"every_reset_is_kept",
     {},
     "--reset-at 5s --reset-at 1s --for 3s",
     0,
     {"warning: --reset-at 5.000000 s is past the end"},
     {}},
    {"held_high_output_is_told_from_an_idle_one",
     {{"f.log", "(0.1) can0 010#0000640000000000\n(0.2) can0 010#00000000FF000000\n"}},
     "--can {dir}/f.log --for 1s",
     0,
     {"PB6 held high since 0.2", "rate 2"},
     {}},
    // --- warm reset and RAM
    {"start_line_rise_after_the_last_reset",
     {},
     "--reset-at 0.5s --reset-at 1s --for 1.5s",
     0,
     {"start line (PB14): high, raised at 1.000", "(after the reset at 1.00000"},
     {"raised at 0.000"}},
    {"warm_reset_restarts_at_rest",
     {{"f.log", "(0.2) can0 010#0000960000000000\n"},
      {"e.expect", "at 0.9s X rate 1500 ±1%\nat 1.5s X rate 0\nat 1.5s PB14 high\nnever halted\n"}},
     "--can {dir}/f.log --reset-at 1s --for 2s --expect {dir}/e.expect",
     0,
     {"expect: ok   at 1.5s X rate 0"},
     {"FAIL"}},
    {"random_ram_at_power_up",
     {{"e.expect", "never halted\nat 0.5s PB14 high\n"}},
     "--ram-seed 12345 --expect {dir}/e.expect",
     0,
     {"expect: ok   never halted"},
     {}},
    // --- the bus at the bit level
    {"frame_before_the_controller_listens_is_repeated",
     {{"f.log", "(0.0) can0 010#0000640000000000\n"}},
     "--can {dir}/f.log --for 100ms",
     0,
     {"CAN bus: 1 frames sent",
      "010#0000640000000000 at 0.000 s: not acknowledged, sent 3 times, through at 0.000524 s"},
     {"error passive"}},
    {"a_listening_node_acknowledges_what_the_controller_missed",
     {{"f.log", "(0.0) can0 010#0000640000000000\n"}},
     "--can {dir}/f.log --for 100ms --can-nodes 1",
     0,
     {"CAN bus: 1 frames sent"},
     {"not acknowledged"}},
    {"board_clock_too_far_off_for_the_bus",
     {{"f.log", "(0.05) can0 010#0000640000000000\n"}},
     "--can {dir}/f.log --for 100ms --hsi-error +5%",
     0,
     {"010#0000640000000000 at 0.050 s: destroyed by the controller's error flag 15 times; "
      "not acknowledged 175 times, sent 190 times",
      "the sender went error passive, not through by the end of the run, never received by the "
      "controller",
      "X axis (PB6 step, PB13 dir): 0 pulses"},
     {}},
    {"another_node_acknowledges_what_the_controllers_flags_destroyed",
     {{"f.log", "(0.05) can0 010#0000640000000000\n"}},
     "--can {dir}/f.log --for 100ms --can-nodes 1 --hsi-error +5%",
     0,
     {"CAN bus: 1 frames sent, 0 waited for the bus (longest wait 0.000 ms), the controller took "
      "0 into its FIFOs",
      "010#0000640000000000 at 0.050 s: destroyed by the controller's error flag, sent 16 times, "
      "through at 0.051410 s (acknowledged by another node), never received by the controller"},
     {"not acknowledged"}},
    {"clocks_off_alike_still_talk",
     {{"f.log", "(0.05) can0 010#0000640000000000\n"}},
     "--can {dir}/f.log --for 100ms --hsi-error=-3% --can-sender-error -3%",
     0,
     {"CAN bus: 1 frames sent"},
     {"not acknowledged"}},
    {"clock_error_out_of_range_is_refused",
     {},
     "--hsi-error 12%",
     2,
     {"--hsi-error needs a percentage from -10% to +10%, not '12'"},
     {"ran to"}},
    {"can_nodes_out_of_range_is_refused",
     {},
     "--can-nodes 31",
     2,
     {"--can-nodes needs a number from 0 to 30, not '31'"},
     {"ran to"}},
    // --- options that clash or need another
    {"record_can_onto_its_can_input_is_refused",
     {{"f.log", "(0.2) can0 010#0000960000000000\n(5.0) can0 010#00FF000000000000\n"}},
     "--live --for 100ms --can {dir}/f.log --record-can {dir}/./f.log",
     2,
     {"--record-can: '{dir}/./f.log' is the --can input, which the run reads"},
     {"ran to"}},
    {"vcd_onto_the_expect_input_is_refused",
     {{"e.expect", "at 0.1s X rate 0\n"}},
     "--for 1s --expect {dir}/e.expect --vcd {dir}/e.expect",
     2,
     {"--vcd: '{dir}/e.expect' is the --expect input"},
     {"ran to"}},
    {"plot_onto_the_vcd_is_refused",
     {},
     "--for 10ms --vcd {dir}/t.vcd --plot {dir}/t.vcd",
     2,
     {"--plot: '{dir}/t.vcd' is also --vcd's file"},
     {"ran to"}},
    {"vcd_can_without_vcd_is_refused",
     {},
     "--for 10ms --vcd-can",
     2,
     {"--vcd-can needs --vcd"},
     {"ran to"}},
    {"can_offset_without_can_is_refused",
     {},
     "--for 10ms --can-offset 1s",
     2,
     {"--can-offset needs --can"},
     {"ran to"}},
    {"plus_minus_clock_error_asks_for_a_sign",
     {},
     "--for 10ms --hsi-error \xC2\xB1"
     "2.3%",
     2,
     {"--hsi-error: '\xC2\xB1"
      "2.3%' needs a sign",
      "--hsi-error +2.3% or --hsi-error -2.3%"},
     {"ran to"}},
    {"for_without_a_unit_names_the_option",
     {},
     "--for 1",
     2,
     {"--for: duration '1' needs a unit"},
     {"ran to"}},
    {"reset_at_without_a_unit_names_the_option",
     {},
     "--for 1s --reset-at 1",
     2,
     {"--reset-at: duration '1' needs a unit"},
     {"ran to"}},
    {"can_offset_without_a_unit_names_the_option",
     {{"f.log", "(0.2) can0 010#0000960000000000\n"}},
     "--for 1s --can {dir}/f.log --can-offset 1",
     2,
     {"--can-offset: duration '1' needs a unit"},
     {"ran to"}},
    // --- expectations
    {"failing_expectation_names_its_line_and_value",
     {{"f.log", "(0.2) can0 010#0000960000000000\n"},
      {"e.expect", "# wrong on purpose\nat 0.9s X rate 1200 ±1%\nat 0.9s X direction forward\n"}},
     "--can {dir}/f.log --expect {dir}/e.expect",
     1,
     {"expect: FAIL", "e.expect:2: at 0.9s X rate 1200 ±1%: measured rate 1499",
      "expect: ok   at 0.9s X direction forward"},
     {}},
    {"malformed_expectation_stops_before_the_run",
     {{"e.expect", "never halted\nat 1s X speed 3\n"}},
     "--expect {dir}/e.expect",
     2,
     {"e.expect:2: after 'at 1s X' expected rate or direction, not 'speed'"},
     {"ran to"}},
    {"expectation_past_the_end_of_the_run",
     {{"e.expect", "at 3s X rate 0\n"}},
     "--expect {dir}/e.expect --for 1s",
     2,
     {"e.expect:1: 'at 3s X rate 0' looks at 3.000000 s, past the end of the run"},
     {"ran to"}},
    {"expectations_set_the_default_run",
     {{"e.expect", "at 3s X rate 0\n"}},
     "--expect {dir}/e.expect",
     0,
     {"ran to 3.0"},
     {}},
};

std::string shell_quote(const std::string &s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// A row's own directory: the process id keeps apart the same row run from two checkouts on
// one machine at once.
fs::path run_dir(const char *prefix, const char *row) {
  return fs::path(::testing::TempDir()) /
         (std::string(prefix) + row + "_" + std::to_string(static_cast<long>(getpid())));
}

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExitStatusAndMessages) {
  const CliCase &c = GetParam();
  const std::string elf = firmware_path();
  ASSERT_TRUE(fs::exists(elf)) << "firmware image " << elf << " is missing";
  const fs::path dir = run_dir("vboard_cli_", c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const auto &[name, text] : c.files) std::ofstream(dir / name) << text;

  std::string args = replace_all(c.args, "{dir}", dir.string());
  std::string image = shell_quote(elf);
  if (args == "--image-dir-row") {
    image = shell_quote(dir.string());
    args.clear();
  }
  const std::string cmd = shell_quote(VBOARD_CLI) + " " + image + " " + args + " 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << out;
  for (const char *s : c.says) {
    const std::string want = replace_all(s, "{dir}", dir.string());
    EXPECT_NE(out.find(want), std::string::npos) << "missing: " << want << "\n" << out;
  }
  for (const char *s : c.never)
    EXPECT_EQ(out.find(s), std::string::npos) << "unexpected: " << s << "\n" << out;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Vboard, CliTest, ::testing::ValuesIn(kCli), RowName());

// However a run ends, its trace and plot are there complete (the trace's last time stamp at
// the end of the run, the picture closed) or not there at all, with a message. `command` is a
// shell command line: {vboard} and {elf} are the binary and the image, {dir} the directory.
struct OutputCase {
  const char *name;
  const char *command;
  const char *says;     // in stdout + stderr
  bool written;         // t.vcd and t.svg complete; else neither exists
  uint64_t ends_at_ns;  // the trace's last time stamp at least this (when written)
};

void PrintTo(const OutputCase &row, std::ostream *os) {
  *os << row.name;
}

// Waits (bounded) until the run has created its trace, lets it run, then sends SIGTERM.
#define SIGNAL_AFTER_START(run, seconds)                                        \
  "(" run                                                                       \
  " & p=$!; n=0; while [ ! -e {dir}/t.vcd ] && [ $n -lt 200 ]; do sleep 0.05; " \
  "n=$((n+1)); done; sleep " seconds "; kill -TERM $p; wait $p; echo status=$?)"

const OutputCase kOutputs[] = {
    {"time", "{vboard} {elf} --for 200ms --vcd {dir}/t.vcd; echo status=$?", "status=0", true,
     200'000'000},
    {"halt",
     "printf '0s CANRX dominant\\n' > {dir}/s.txt; {vboard} {elf} --switches {dir}/s.txt "
     "--for 200ms --vcd {dir}/t.vcd; echo status=$?",
     "in Error_Handler", true, 200'000'000},
    {"front_end_cannot_start",
     "{vboard} {elf} --live --for 1s --can-iface nosuch0 --vcd {dir}/t.vcd; echo status=$?",
     "t.vcd and {dir}/t.svg not written", false, 0},
    {"signal_in_a_fixed_run",
     SIGNAL_AFTER_START("{vboard} {elf} --for 86400s --vcd {dir}/t.vcd", "0.2"),
     "stopped by a signal before the end: {dir}/t.vcd and {dir}/t.svg removed", false, 0},
    {"signal_in_a_live_run",
     SIGNAL_AFTER_START("{vboard} {elf} --live --for 60s --vcd {dir}/t.vcd", "0.6"),
     "ended by signal", true, 100'000'000},
    // The stuck-bus lines typed while live hold and release the receive line; no line typed
    // there ends the run.
    {"bus_lines_and_a_bad_line_on_stdin",
     "printf 'CANRX dominant\\nPA11 0\\nPB11 0\\nCANRX released\\n' | {vboard} {elf} --live "
     "--for 300ms --vcd {dir}/t.vcd; echo status=$?",
     "stdin: pin 'PB11' is not an end switch", true, 300'000'000},
};

class CliOutputs : public ::testing::TestWithParam<OutputCase> {};

TEST_P(CliOutputs, CompleteOrAbsent) {
  const OutputCase &c = GetParam();
  const fs::path dir = run_dir("vboard_out_", c.name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string cmd = replace_all(c.command, "{vboard}", shell_quote(VBOARD_CLI));
  cmd = replace_all(cmd, "{elf}", shell_quote(firmware_path()));
  cmd = "(" + replace_all(cmd, "{dir}", dir.string()) + ") 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  pclose(p);
  const std::string says = replace_all(c.says, "{dir}", dir.string());
  EXPECT_NE(out.find(says), std::string::npos) << "missing: " << says << "\n" << out;
  // On a pipe no status line is drawn, so no note needs a blank line to end one.
  EXPECT_EQ(out.find("\n\nvboard"), std::string::npos) << out;
  const fs::path vcd = dir / "t.vcd", svg = dir / "t.svg";
  if (!c.written) {
    EXPECT_FALSE(fs::exists(vcd)) << out;
    EXPECT_FALSE(fs::exists(svg)) << out;
  } else {
    EXPECT_NE(out.find("ran to"), std::string::npos) << "no summary\n" << out;
    std::ifstream v(vcd);
    std::string line, last_stamp;
    bool defined = false;
    while (std::getline(v, line)) {
      defined = defined || line.find("$enddefinitions") != std::string::npos;
      if (defined && !line.empty() && line[0] == '#') last_stamp = line.substr(1);
    }
    ASSERT_FALSE(last_stamp.empty()) << "a trace without a time after its header\n" << out;
    EXPECT_GE(std::stoull(last_stamp), c.ends_at_ns) << out;
    std::ifstream g(svg);
    const std::string picture((std::istreambuf_iterator<char>(g)),
                              std::istreambuf_iterator<char>());
    EXPECT_NE(picture.find("</svg>"), std::string::npos) << "the plot is not complete\n" << out;
  }
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Vboard, CliOutputs, ::testing::ValuesIn(kOutputs), RowName());

// A port already taken is the same mistake whichever server is asked for it: a bad argument
// (exit 2), with the way out.
struct PortCase {
  const char *name;
  const char *options;  // followed by the taken port
};

void PrintTo(const PortCase &row, std::ostream *os) {
  *os << row.name;
}

const PortCase kPorts[] = {
    {"http", "--live --for 1s --http 127.0.0.1:"},
    {"socketcand", "--live --for 1s --socketcand 127.0.0.1:"},
    {"gdb", "--for 1s --gdb 127.0.0.1:"},
    {"jtag", "--for 1s --jtag 127.0.0.1:"},
};

class CliPortInUse : public ::testing::TestWithParam<PortCase> {};

TEST_P(CliPortInUse, IsABadArgumentWithAHint) {
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr *>(&sa), &len), 0);
  const std::string cmd = shell_quote(VBOARD_CLI) + " " + shell_quote(firmware_path()) + " " +
                          GetParam().options + std::to_string(ntohs(sa.sin_port)) +
                          " </dev/null 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = pclose(p);
  close(taken);
  ASSERT_TRUE(WIFEXITED(status)) << out;
  EXPECT_EQ(WEXITSTATUS(status), 2) << out;
  EXPECT_NE(out.find("cannot listen on 127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("port 0 lets the system pick a free one"), std::string::npos) << out;
  EXPECT_EQ(out.find("ran to"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Vboard, CliPortInUse, ::testing::ValuesIn(kPorts), RowName());

}  // namespace
}  // namespace boardtest
