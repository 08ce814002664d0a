// Faults of the real image's core under Debian's gdb-multiarch: a few instructions written to
// SRAM and run there, then the fault status registers, the stacked PC, BKPT, the vector catch
// and lockup, each checked on what GDB printed.
#include <gtest/gtest.h>

#include "gdb_fixture.h"

namespace gdbtest {
namespace {

struct FaultSession {
  const char *name;
  const char *code;  // the word written to 0x20004000: Thumb half-words, low one first
  const char *r1;
  std::vector<std::string> commands;  // after the code is in place and PC points at it
  std::vector<std::string> expect;    // in this order in GDB's output
};

void PrintTo(const FaultSession &s, std::ostream *os) {
  *os << s.name;
}

// The fault status registers and the frame's PC: the frame sits at the top of the stack the
// reset left (0x20005000), its PC word 8 bytes below.
const std::vector<std::string> kReadBack = {
    "print/x *(unsigned*)0xE000ED28", "print/x *(unsigned*)0xE000ED2C",
    "print/x *(unsigned*)0xE000ED38", "print/x *(unsigned*)0x20004FF8"};

std::vector<std::string> with_read_back(std::vector<std::string> v) {
  v.insert(v.end(), kReadBack.begin(), kReadBack.end());
  v.push_back("kill");
  return v;
}

const FaultSession kSessions[] = {
    // ldr r0, [r1]; b .  with r1 where nothing answers: a precise BusFault, escalated.
    {"ReadWhereNothingAnswers",
     "0xE7FE6808",
     "0x60000000",
     with_read_back({"break HardFault_Handler", "continue"}),
     {"Breakpoint 1, ", "HardFault_Handler", " = 0x8200", " = 0x40000000", " = 0x60000000",
      " = 0x20004000"}},
    // str r0, [r1]
    {"WriteWhereNothingAnswers",
     "0xE7FE6008",
     "0x60000020",
     with_read_back({"break HardFault_Handler", "continue"}),
     {"Breakpoint 1, ", "HardFault_Handler", " = 0x8200", " = 0x40000000", " = 0x60000020",
      " = 0x20004000"}},
    // bx r1 into nothing: IBUSERR, the target stacked.
    {"FetchWhereNothingAnswers",
     "0xE7FE4708",
     "0x60000001",
     with_read_back({"break HardFault_Handler", "continue"}),
     {"Breakpoint 1, ", "HardFault_Handler", " = 0x100", " = 0x40000000", " = 0x60000000"}},
    // udf #0
    {"UndefinedInstruction",
     "0xE7FEDE00",
     "0",
     with_read_back({"break HardFault_Handler", "continue"}),
     {"Breakpoint 1, ", "HardFault_Handler", " = 0x10000", " = 0x40000000", " = 0x20004000"}},
    // DEMCR.VC_HARDERR: the core halts at the handler's first instruction, DFSR.VCATCH set.
    {"VectorCatchHardErr",
     "0xE7FE6808",
     "0x60000000",
     {"set *(unsigned*)0xE000EDFC = 0x01000400", "continue", "info symbol $pc",
      "print/x *(unsigned*)0xE000ED30 & 8", "print/x *(unsigned*)0x20004FF8", "kill"},
     {"SIGTRAP", "HardFault_Handler in section .text", " = 0x8", " = 0x20004000"}},
    // bkpt #0: a halt on the BKPT, and again on continuing from it; no HardFault.
    {"BkptHaltsAndHaltsAgain",
     "0xE7FEBE00",
     "0",
     {"continue", "print/x $pc", "continue", "print/x $pc", "print/x *(unsigned*)0xE000ED2C",
      "kill"},
     {"SIGTRAP", " = 0x20004000", "SIGTRAP", " = 0x20004000", " = 0x0"}},
    // cpsid f; udf: not even HardFault can run. The core locks up, PC reads 0xFFFFFFFE.
    {"FaultWithFaultmaskLocksUp",
     "0xDE00B671",
     "0",
     {"continue", "print/x $pc", "print/x *(unsigned*)0xE000ED28", "kill"},
     {"locked up: UsageFault in thread mode with FAULTMASK set", " = 0xfffffffe", " = 0x10000"}},
};

class GdbFaultTest : public ::testing::TestWithParam<FaultSession> {};

TEST_P(GdbFaultTest, GdbPrints) {
  const FaultSession &s = GetParam();
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  std::vector<std::string> cmds = {std::string("set *(unsigned*)0x20004000 = ") + s.code,
                                   std::string("set $r1 = ") + s.r1, "set $pc = 0x20004000"};
  cmds.insert(cmds.end(), s.commands.begin(), s.commands.end());
  const std::string out = run_gdb(vb.port(), cmds);
  EXPECT_TRUE(in_order(out, s.expect)) << "\nboard:\n" << vb.output();
  EXPECT_EQ(vb.wait_exit(10000), 0) << "the board lives on to the debugger's kill:\n"
                                    << vb.output();
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbFaultTest, ::testing::ValuesIn(kSessions), boardtest::RowName());

}  // namespace
}  // namespace gdbtest
