// The `vboard` command as an integrator runs it: the logs their tools write, the inputs a real
// bus cannot produce, input past the end of the run, halts, warm resets and expectation files.
// Each row writes its input files into a fresh directory, runs the binary on the real image
// and looks at the exit status and what it printed.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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
     // the other node's frame at 0 s comes before the firmware listens
     "--can {dir}/f.log --expect {dir}/e.expect",
     0,
     {"timed from its first frame (stamp 1700000000.500000 s = 0 s", "ran to 2.00000"},
     {"FAIL"}},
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
     {"010#0000640000000000 at 0.050 s: not acknowledged, sent",
      "the sender went error passive, not through by the end of the run",
      "X axis (PB6 step, PB13 dir): 0 pulses"},
     {}},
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

class CliTest : public ::testing::TestWithParam<CliCase> {};

TEST_P(CliTest, ExitStatusAndMessages) {
  const CliCase &c = GetParam();
  const std::string elf = firmware_path();
  ASSERT_TRUE(fs::exists(elf)) << "firmware image " << elf << " is missing";
  const fs::path dir = fs::path(::testing::TempDir()) / (std::string("vboard_cli_") + c.name);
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
  for (const char *s : c.says)
    EXPECT_NE(out.find(s), std::string::npos) << "missing: " << s << "\n" << out;
  for (const char *s : c.never)
    EXPECT_EQ(out.find(s), std::string::npos) << "unexpected: " << s << "\n" << out;
  fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Vboard, CliTest, ::testing::ValuesIn(kCli), RowName());

}  // namespace
}  // namespace boardtest
