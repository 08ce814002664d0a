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
  const char *frame;   // the command frame, 20 ms after power-on
  const char *points;  // b, h: hardware breakpoints; w: write watch; r: read watch
};

// Modes: manual jog (X forward, demand 120), horizontal and vertical scans (legs of 500 ms), and
// stop. The breakpoints sit on Error_Handler and HardFault_Handler, which the firmware never
// reaches; the watchpoints on the first word of the free RAM above .bss, which nothing writes
// or reads. Breakpoints and write watches leave the pass skip on; a read watch on RAM needs
// the emulator's read hook and an instruction hook.
const IdleRun kRuns[] = {
    {"ManualJogBreakpoint", "010#0000780000000000", "b"},
    {"ManualJogWatchpoint", "010#0000780000000000", "w"},
    {"ManualJogAllPoints", "010#0000780000000000", "bhw"},
    {"HorizontalScanBreakpoint", "010#0A01000000000000", "b"},
    {"HorizontalScanWatchpoint", "010#0A01000000000000", "w"},
    {"HorizontalScanAllPoints", "010#0A01000000000000", "bhw"},
    {"VerticalScanBreakpoint", "010#0A02000000000000", "b"},
    {"VerticalScanWatchpoint", "010#0A02000000000000", "w"},
    {"VerticalScanReadWatch", "010#0A02000000000000", "r"},
    {"StopBreakpoint", "010#0003000000000000", "b"},
    {"StopWatchpoint", "010#0003000000000000", "w"},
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
  for (const char *p = r.points; *p; ++p) {
    const char *sym = *p == 'b' ? "Error_Handler" : *p == 'h' ? "HardFault_Handler" : "_ebss";
    const uint32_t at = symbol_addr(sym);
    ASSERT_NE(at, 0u) << sym;
    const char *z = *p == 'w' ? "Z2," : *p == 'r' ? "Z3," : "Z1,";
    const char *len = *p == 'b' || *p == 'h' ? ",2" : ",4";
    gdb.send_bytes(rsp::frame(z + hex(at) + len));
    EXPECT_NE(gdb.read_until("$OK").find("$OK"), std::string::npos) << *p;
  }
  gdb.send_bytes(rsp::frame("c"));
  // The run ends at 10 s of emulated time with the point still set; a loaded machine runs the
  // armed board at a few tens of millions of instructions a second.
  ASSERT_EQ(vb.wait_exit(100000), 0) << vb.output();
  EXPECT_EQ(summary_of(vb.output()), summary_of(plain));
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbIdlePointTest, ::testing::ValuesIn(kRuns), boardtest::RowName());

}  // namespace
}  // namespace gdbtest
