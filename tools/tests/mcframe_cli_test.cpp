// The mcframe binary as an integrator runs it: what reaches stdout, stderr, the log and the exit
// status, and that a refused command leaves no trace.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "row_name.h"

namespace {

namespace fs = std::filesystem;

// Runs the built mcframe binary as a child process and checks its exit status, both output streams
// and the log file. Mcframe() puts the real log path in place of @LOG, forks, waits for the child
// and returns a ToolRun with the captured text. Each run overwrites the captured streams, but the
// log lasts for the whole test, which the appending test relies on. Accepted commands have tests
// of their own, while refusals are rows of one table run against a log seeded beforehand.
struct ToolRun {
  int status = -1;  // exit status, -1 when the tool did not exit normally
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so callers cannot tell a missing file
// from an empty one.
std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives every test an empty directory of its own for logs and captured output.
class McframeCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/mcframe-test-XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // directory.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // Only the path is set; the log does not exist until a test seeds it or the tool creates it.
    log_ = dir_ / "bus.log";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool with args ("@LOG" in one stands for this test's log file), stdin closed.
  ToolRun Mcframe(std::vector<std::string> args) {
    // args is a by-value copy, so the substitution leaves the caller's table alone. It works
    // inside a longer argument too: --log=@LOG keeps its prefix.
    for (std::string &arg : args) {
      const size_t at = arg.find("@LOG");
      if (at != std::string::npos) arg.replace(at, 4, log_.string());
    }
    const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      // Reading /dev/null gives end of file at once, so a tool that read its input could not hang
      // the test.
      const int in_fd = open("/dev/null", O_RDONLY);
      // Truncation matters when one test runs the tool twice: output of the first run must not
      // show up in the second.
      const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // Descriptors 0, 1 and 2 survive execv, which is how the tool comes to write into the two
      // capture files.
      dup2(in_fd, 0);
      dup2(out_fd, 1);
      dup2(err_fd, 2);
      // execv wants pointers to non-const char but does not modify the strings, hence the cast.
      std::vector<char *> argv{const_cast<char *>(MCFRAME_EXE)};
      // These point into the strings of args, which must not change between here and execv.
      for (std::string &arg : args) argv.push_back(arg.data());
      // execv finds the end of the list by this null pointer.
      argv.push_back(nullptr);
      execv(MCFRAME_EXE, argv.data());
      // Reached only when execv fails. _exit avoids running the exit handlers and flushing the
      // stdio buffers inherited from the test process, and 127 matches no status the tests expect.
      _exit(127);
    }
    ToolRun run;
    int wstatus = 0;
    // A failed fork or a child killed by a signal leaves status at -1, which also matches no
    // expected status.
    if (pid > 0 && waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) {
      run.status = WEXITSTATUS(wstatus);
    }
    // Read after the wait, when the child has finished writing.
    run.out = ReadFile(out);
    run.err = ReadFile(err);
    return run;
  }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // tool starts. Any earlier content is replaced.
  void SeedLog(const std::string &text) { std::ofstream(log_, std::ios::binary) << text; }

  fs::path dir_, log_;
};

TEST_F(McframeCliTest, PrintsCansendArgumentByDefault) {
  const ToolRun run = Mcframe({"jog", "--x", "120", "--y", "0"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "010#0000780000000000\n");
  EXPECT_EQ(run.err, "");
}

// A note is advice, not an error: the status stays 0 and stdout holds just the frame, ready to be
// piped on.
TEST_F(McframeCliTest, NotesGoToStderrAndLeaveStdoutUsable) {
  const ToolRun run = Mcframe({"jog", "--x", "50"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "010#0000320000000000\n");
  EXPECT_NE(run.err.find("dead band"), std::string::npos) << run.err;
}

// The two runs also cover both ways of writing --log and both orders of --log and --at. The stamp
// is padded to six decimals, so 12.5 is logged as 12.500000.
TEST_F(McframeCliTest, AppendsCandumpLinesAfterExistingContent) {
  SeedLog("(0.000000) can0 010#0000000000000000\n");
  const ToolRun scan =
      Mcframe({"scan", "horizontal", "--leg", "2.5s", "--log", "@LOG", "--at", "12.5"});
  const ToolRun stop = Mcframe({"stop", "--at", "13", "--log=@LOG"});
  EXPECT_EQ(scan.status, 0) << scan.err;
  EXPECT_EQ(stop.status, 0) << stop.err;
  // Joined so that one comparison shows neither run printed a frame when logging.
  EXPECT_EQ(scan.out + stop.out, "");
  EXPECT_EQ(ReadFile(log_),
            "(0.000000) can0 010#0000000000000000\n"
            "(12.500000) can0 010#3201000000000000\n"
            "(13.000000) can0 010#00FF000000000000\n");
}

TEST_F(McframeCliTest, CreatesMissingLog) {
  const ToolRun run = Mcframe(
      {"raw", "--mode", "2", "--leg", "10", "--hz", "5", "--log", "@LOG", "--at", "0.000001"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(log_), "(0.000001) can0 010#0A02000000000500\n");
}

TEST_F(McframeCliTest, HelpDocumentsEveryCommandAndOption) {
  // Help must work alone, in its short form and after a command word, with the same full text each
  // time.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"jog", "--help"}}) {
    const ToolRun run = Mcframe(args);
    EXPECT_EQ(run.status, 0);
    for (const char *word : {"jog", "scan horizontal", "scan vertical", "stop", "raw", "--x", "--y",
                             "--leg", "--mode", "--hz", "--log", "--at", "--send", "255",
                             "dead band", "50 ms", "12.75 s", "cansend", "candump"}) {
      EXPECT_NE(run.out.find(word), std::string::npos) << "help lacks " << word;
    }
  }
}

struct RefusedCase {
  const char *name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> message;  // fragments the error must contain
  bool add_log = true;               // also ask for a log line, which must not appear
};
// Failures name the row rather than dumping its bytes.
void PrintTo(const RefusedCase &c, std::ostream *os) {
  *os << c.name;
}

// Status 2 marks a command line that is refused as written, and 1 a well-formed one that fails on
// the system, such as a missing interface or a log that cannot be opened. Rows turn add_log off
// when they bring their own --log or --at, or when extra arguments would alter the case, as with
// an option that must be last.
static const RefusedCase kRefusedCases[] = {
    {"no_command", {}, 2, {"no command", "jog, scan, stop or raw"}, false},
    {"unknown_command", {"move", "--x", "3"}, 2, {"unknown command 'move'"}},
    {"x_too_large", {"jog", "--x", "256"}, 2, {"--x", "out of range", "-255..255"}},
    {"x_too_small", {"jog", "--x", "-256"}, 2, {"--x", "-255..255", "backward"}},
    {"y_far_too_large", {"jog", "--y", "99999999999999"}, 2, {"--y", "-255..255"}},
    {"y_not_a_number", {"jog", "--y", "left"}, 2, {"--y", "not a whole number", "-255..255"}},
    {"y_decimal", {"jog", "--y", "1.5"}, 2, {"--y", "not a whole number"}},
    {"value_missing_at_end", {"jog", "--y", "3", "--x"}, 2, {"--x needs a value"}, false},
    {"value_missing_before_option", {"jog", "--x", "--y", "3"}, 2, {"--x needs a value"}},
    {"option_twice", {"jog", "--x", "1", "--x", "2"}, 2, {"--x is given twice"}},
    {"value_missing_before_equals_form", {"jog", "--x", "--y=3"}, 2, {"--x needs a value"}},
    {"empty_value_is_checked", {"jog", "--x="}, 2, {"--x: '' is not a whole number"}},
    {"option_twice_in_both_forms", {"jog", "--y=1", "--y", "2"}, 2, {"--y is given twice"}},
    {"option_of_another_command", {"jog", "--leg", "2s"}, 2, {"jog does not take --leg"}},
    {"stop_takes_no_demand", {"stop", "--x", "100"}, 2, {"stop does not take --x"}},
    {"unknown_option", {"jog", "--z", "1"}, 2, {"unknown option --z"}},
    {"stray_word", {"jog", "fast"}, 2, {"unexpected argument 'fast'"}},
    {"scan_without_direction", {"scan", "--leg", "1s"}, 2, {"horizontal or vertical"}},
    {"scan_bad_direction", {"scan", "diagonal", "--leg", "1s"}, 2, {"'diagonal'"}},
    {"scan_without_leg", {"scan", "horizontal"}, 2, {"missing --leg", "0..12.75 s"}},
    {"leg_without_unit", {"scan", "vertical", "--leg", "2.5"}, 2, {"--leg", "no unit"}},
    {"leg_bad_unit", {"scan", "vertical", "--leg", "3min"}, 2, {"--leg", "unknown unit 'min'"}},
    {"leg_not_a_step", {"scan", "vertical", "--leg", "2.53s"}, 2, {"--leg", "multiple of 50 ms"}},
    {"leg_too_long", {"scan", "horizontal", "--leg", "12.8s"}, 2, {"--leg", "0..12.75 s"}},
    {"leg_negative", {"scan", "horizontal", "--leg", "-50ms"}, 2, {"--leg", "out of range"}},
    {"raw_without_mode", {"raw", "--leg", "1", "--hz", "0"}, 2, {"missing --mode", "0..255"}},
    {"raw_without_hz", {"raw", "--mode", "0", "--leg", "1"}, 2, {"missing --hz", "0..255"}},
    {"raw_mode_too_large",
     {"raw", "--mode", "256", "--leg", "0", "--hz", "0"},
     2,
     {"--mode", "0..255"}},
    {"raw_leg_too_large",
     {"raw", "--mode", "1", "--leg", "256", "--hz", "0"},
     2,
     {"--leg", "50 ms steps", "0..255"}},
    {"raw_leg_with_unit",
     {"raw", "--mode", "1", "--leg", "2s", "--hz", "0"},
     2,
     {"--leg", "not a whole number"}},
    {"raw_hz_negative", {"raw", "--mode", "1", "--leg", "0", "--hz", "-1"}, 2, {"--hz", "0..255"}},
    {"raw_y_too_large",
     {"raw", "--mode", "0", "--leg", "0", "--hz", "0", "--y", "300"},
     2,
     {"--y", "-255..255"}},
    {"log_without_stamp", {"jog", "--log", "@LOG"}, 2, {"--log needs --at"}, false},
    {"stamp_without_log", {"jog", "--at", "1"}, 2, {"--at", "needs --log"}, false},
    {"stamp_too_fine",
     {"jog", "--log", "@LOG", "--at", "1.0000001"},
     2,
     {"--at", "6 decimals"},
     false},
    {"stamp_negative", {"jog", "--log", "@LOG", "--at", "-2"}, 2, {"--at", "'-2'"}, false},
    {"send_empty_name", {"stop", "--send="}, 2, {"--send needs a CAN interface"}},
    {"send_missing_interface",
     {"stop", "--send", "mcnosuch0"},
     1,
     {"interface 'mcnosuch0' does not exist"}},
    // Whether or not this kernel has SocketCAN, lo is no CAN bus and the error must say so.
    {"send_on_non_can_interface",
     {"jog", "--x", "100", "--send", "lo"},
     1,
     {"interface 'lo' is not a CAN interface"}},
    {"log_in_missing_directory",
     {"jog", "--x", "100", "--log", "/nonexistent-mcframe-dir/bus.log", "--at", "1"},
     1,
     {"log file '/nonexistent-mcframe-dir/bus.log'", "cannot open"},
     false},
};

// WithParamInterface adds only GetParam(). Deriving from TestWithParam instead would bring in a
// second ::testing::Test base beside the one in McframeCliTest.
class RefusedCommandTest : public McframeCliTest,
                           public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedCommandTest, NamesTheProblemAndEmitsNothing) {
  const RefusedCase &c = GetParam();
  const std::string seed = "(1.000000) can0 010#0000000000000000\n";
  // With content already present, the later comparison catches a truncated log as well as an added
  // line.
  SeedLog(seed);
  std::vector<std::string> args = c.args;
  // These extras are valid in themselves, so the complaint has to come from the row's own
  // arguments. For the --send rows they also require that a failed send leaves no log line.
  if (c.add_log) args.insert(args.end(), {"--log", "@LOG", "--at", "2"});
  const ToolRun run = Mcframe(args);
  EXPECT_EQ(run.status, c.status);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(log_), seed);
  // A prefix check: the message must begin with the tool's name.
  EXPECT_EQ(run.err.rfind("mcframe: ", 0), 0u) << run.err;
  for (const std::string &fragment : c.message) {
    EXPECT_NE(run.err.find(fragment), std::string::npos)
        << "missing '" << fragment << "' in " << run.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, RefusedCommandTest, ::testing::ValuesIn(kRefusedCases),
                         test_support::RowName());

}  // namespace
