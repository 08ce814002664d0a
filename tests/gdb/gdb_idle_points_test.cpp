// A breakpoint or watchpoint that is set and never reached must leave the run as it is without
// a debugger: the same pins, summary and instruction count over ten seconds of each mode.
// Setting one installs a code hook in the core, which changes how the emulator reports PC when
// the board stops at a block boundary, and the GDB server runs the core in 1 ms slices, which
// stop there a thousand times a second: a fault in either shows as a different count, a trap
// or a model error.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>

#include "gdb_fixture.h"
#include "rsp/rsp_packet.h"

namespace gdbtest {
namespace {

struct IdleRun {
  const char *name;
  const char *frame;  // the command frame, 20 ms after power-on
  char point;         // Z packet type: '1' hardware breakpoint, '2' write watchpoint
};

// Modes: manual jog (X forward, demand 120), horizontal and vertical scans (legs of 500 ms), and
// stop. The breakpoint sits on Error_Handler, which the firmware never reaches; the watchpoint
// on the first word of the free RAM above .bss, which nothing writes.
const IdleRun kRuns[] = {
    {"ManualJogBreakpoint", "010#0000780000000000", '1'},
    {"ManualJogWatchpoint", "010#0000780000000000", '2'},
    {"HorizontalScanBreakpoint", "010#0A01000000000000", '1'},
    {"HorizontalScanWatchpoint", "010#0A01000000000000", '2'},
    {"VerticalScanBreakpoint", "010#0A02000000000000", '1'},
    {"VerticalScanWatchpoint", "010#0A02000000000000", '2'},
    {"StopBreakpoint", "010#0003000000000000", '1'},
    {"StopWatchpoint", "010#0003000000000000", '2'},
};

// A row prints as its name in test output, not as bytes.
void PrintTo(const IdleRun &r, std::ostream *os) {
  *os << r.name;
}

// What vboard printed on standard output: the summary, without the board's notes.
std::string summary_of(const std::string &out) {
  std::istringstream in(out);
  std::string line, kept;
  while (std::getline(in, line)) {
    if (line.rfind("vboard: ", 0) != 0) kept += line + "\n";
  }
  return kept;
}

class GdbIdlePointTest : public ::testing::TestWithParam<IdleRun> {};

TEST_P(GdbIdlePointTest, RunIsAsWithoutDebugger) {
  const IdleRun &r = GetParam();
  const std::string frames =
      scratch_file("frames.log", std::string("(0.020000) can0 ") + r.frame + "\n");
  int status = -1;
  const std::string plain =
      run_command(std::string("timeout 100 ") + VBOARD_EXE + " " + boardtest::firmware_path() +
                      " --can " + frames + " --for 10s 2>/dev/null",
                  &status);
  ASSERT_EQ(status, 0) << plain;
  ASSERT_NE(plain.find("ran to 10.000000 s"), std::string::npos) << plain;

  VboardProcess vb(boardtest::firmware_path(), {"--can", frames, "--for", "10s"});
  ASSERT_NE(vb.port(), 0) << vb.output();
  RawClient gdb(vb.port());
  ASSERT_TRUE(gdb.connected());
  const uint32_t at = r.point == '1' ? symbol_addr("Error_Handler") : symbol_addr("_ebss");
  ASSERT_NE(at, 0u);
  gdb.send_bytes(
      rsp::frame(std::string("Z") + r.point + "," + hex(at) + "," + (r.point == '1' ? "2" : "4")));
  EXPECT_NE(gdb.read_until("$OK").find("$OK"), std::string::npos);
  gdb.send_bytes(rsp::frame("c"));
  // The run ends at 10 s of emulated time with the point still set; a loaded machine runs the
  // armed board at a few tens of millions of instructions a second.
  ASSERT_EQ(vb.wait_exit(100000), 0) << vb.output();
  EXPECT_EQ(summary_of(vb.output()), summary_of(plain));
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbIdlePointTest, ::testing::ValuesIn(kRuns), boardtest::RowName());

}  // namespace
}  // namespace gdbtest
