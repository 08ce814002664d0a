// Debugging the real image on the virtual board with Debian's gdb-multiarch: breakpoints,
// watchpoints, steps, resets and a load, each checked on what GDB printed.
#include <gtest/gtest.h>

#include "gdb_fixture.h"

namespace gdbtest {
namespace {

struct Session {
  const char *name;
  const char *frames;  // candump lines for --can, "" for none
  std::vector<std::string> commands;
  std::vector<std::string> expect;  // in this order in GDB's output
};

// A printed row is its name, not a dump of its bytes.
void PrintTo(const Session &s, std::ostream *os) {
  *os << s.name;
}

// A jog command (X forward, demand 120) and a horizontal scan, each 20 ms after power-on.
const char kJog[] = "(0.020000) can0 010#0000780000000000\n";
const char kScan[] = "(0.020000) can0 010#0A01000000000000\n";

const Session kSessions[] = {
    // A breakpoint that never stops, or stops at the wrong place, shows here: the first pass of
    // the control loop calls the X setter from main.
    {"BreakAtControlLoopPass",
     "",
     {"break MsetHz_1", "continue", "bt", "kill"},
     {"Breakpoint 1, ", " MsetHz_1 (", "#1 ", " in main ()"}},
    // Memory reads through the stub see what the receive interrupt decoded; time frozen while
    // halted must still let the frame arrive once the core runs.
    {"CommandFieldAfterFrame",
     kJog,
     {"break USB_LP_CAN1_RX0_IRQHandler", "continue", "delete", "break MsetHz_1", "continue",
      "print *(int*)&Rise_down_XX", "print *(int*)&Scan_Hor1_Ver2", "kill"},
     {"Breakpoint 1, ", "USB_LP_CAN1_RX0_IRQHandler", "Breakpoint 2, ", " = 120", " = 0"}},
    // A write watchpoint on RAM stops in the receive interrupt with the old and new mode. It
    // is set once the start-up has zeroed .bss: power-up RAM holds a pattern, as on silicon,
    // so the start-up's own clearing would stop it first.
    {"WatchModeFieldWrittenByReceiveInterrupt",
     kScan,
     {"break main", "continue", "delete", "watch *(int*)&Scan_Hor1_Ver2", "continue",
      "print $xpsr & 0x1ff", "kill"},
     // Exception 36 is IRQ 20, the receive interrupt, whichever function of it wrote the field.
     {"Hardware watchpoint 2", "Old value = 0", "New value = 1", " = 36"}},
    // The image's debug information: the command fields by their plain names, and stepping by
    // source line through the control loop's pass (a step by instruction would print an
    // address before each line).
    {"PlainNamesAndSourceLines",
     kScan,
     {"break main", "continue", "delete", "watch Scan_Hor1_Ver2", "continue", "delete",
      "print Scan_Hor1_Ver2", "break Control_Loop_Pass", "continue", "next", "next", "kill"},
     // The pass begins with the end switches' reads (its first line is the inlined read).
     {"Hardware watchpoint 2: Scan_Hor1_Ver2", "Old value = 0", "New value = 1", "$1 = 1",
      "Breakpoint 3, Control_Loop_Pass () at ", "\t  Forword_Limit = HAL_GPIO_ReadPin(GPIOB",
      "\t  Backword_Limit = HAL_GPIO_ReadPin(GPIOB"}},
    // A watchpoint on a peripheral register: the setter's write of TIM4's period.
    {"WatchTimerPeriodRegister",
     kJog,
     {"watch *(unsigned*)0x4000082C", "continue", "continue", "kill"},
     {"Hardware watchpoint 1", "Old value = 3199", "New value = ", ") at "}},
    // Stepping over the call of a setter returns to the caller (the stub's step and the
    // breakpoint GDB puts at the return address); a step that stopped inside would show
    // MsetHz_1 as the frame.
    {"StepOverSetter",
     "",
     {"break MsetHz_1", "continue", "delete", "tbreak *(($lr & ~1) - 4)", "monitor reset halt",
      "maintenance flush register-cache", "continue", "x/i $pc", "nexti", "info symbol $pc",
      "kill"},
     {"Breakpoint 1, ", "Temporary breakpoint 2", "<MsetHz_1(", "Control_Loop_Pass + ",
      "in section .text"}},
    // A pending tick stays pending over a step unless asked for: stepping the loop does not
    // fall into the SysTick handler each time.
    {"StepTakesPendingInterruptOnlyWhenAsked",
     "",
     {"break MsetHz_1", "continue", "set *(unsigned*)0xE000ED04 = 0x04000000", "stepi",
      "print/x $xpsr & 0x1ff", "monitor step-irq on", "stepi", "print/x $xpsr & 0x1ff",
      "info symbol $pc", "kill"},
     {"Breakpoint 1, ", " = 0x0", "takes pending interrupts", " = 0xf", "SysTick_Handler"}},
    // reset halt goes back to the reset handler's first instruction, and the image boots again.
    {"MonitorResetHalt",
     "",
     {"break MsetHz_1", "continue", "monitor reset halt", "maintenance flush register-cache",
      "info symbol $pc", "continue", "kill"},
     {"Breakpoint 1, ", "reset; the core is halted", "Reset_Handler in section", "Breakpoint 1, "}},
};

class GdbSessionTest : public ::testing::TestWithParam<Session> {};

TEST_P(GdbSessionTest, GdbPrints) {
  const Session &s = GetParam();
  std::vector<std::string> args;
  if (*s.frames != '\0') args = {"--can", scratch_file("frames.log", s.frames)};
  VboardProcess vb(boardtest::firmware_path(), args);
  ASSERT_NE(vb.port(), 0) << vb.output();
  const std::string out = run_gdb(vb.port(), s.commands);
  EXPECT_TRUE(in_order(out, s.expect)) << "\nboard:\n" << vb.output();
  EXPECT_EQ(vb.wait_exit(10000), 0) << "the debugger's kill must end the run:\n" << vb.output();
}

INSTANTIATE_TEST_SUITE_P(Gdb, GdbSessionTest, ::testing::ValuesIn(kSessions), boardtest::RowName());

// `load` programs another build into flash through the memory map's flash region, and that
// build then runs: its CAN bit timing (prescaler 16) is what the core set up.
TEST(GdbLoadTest, LoadedSecondBuildRuns) {
  const std::string second = variant_elf("can_prescaler");
  ASSERT_TRUE(std::filesystem::exists(second)) << second;
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  const std::string out =
      run_gdb(vb.port(),
              {"file " + second, "load", "monitor reset halt", "maintenance flush register-cache",
               "break MsetHz_1", "continue", "print/x *(unsigned*)0x4000641C", "kill"});
  EXPECT_TRUE(in_order(
      out, {"Loading section .isr_vector", "Transfer rate", "Breakpoint 1, ", " = 0x14000f"}))
      << "\nboard:\n"
      << vb.output();
  EXPECT_EQ(vb.wait_exit(10000), 0) << vb.output();
}

}  // namespace
}  // namespace gdbtest
