// Processor faults enter the firmware's handlers as on silicon; accesses no model owns stop the
// run with an error naming the address and the instruction.
#include <gtest/gtest.h>
#include <ostream>

#include "exceptions.h"
#include "test_bus.h"
#include "row_name.h"

namespace vboard::testing {
namespace {

struct FaultCase {
  const char *name;
  uint32_t mode;
  const char *insn;  // symbol of the faulting instruction
  const char *handler;
  int exception;
  uint32_t hfsr;
  uint32_t cfsr;
};

void PrintTo(const FaultCase &row, std::ostream *os) {
  *os << row.name;
}

const FaultCase kFaults[] = {
    {"udf_escalates_to_hardfault", 1, "fault_insn", "HardFault_Handler", kHardFault, kHfsrForced,
     kCfsrUndefinstr},
    {"m4_only_instruction_is_undefined_on_m3", 2, "sadd16_insn", "HardFault_Handler", kHardFault,
     kHfsrForced, kCfsrUndefinstr},
    {"bkpt_without_debugger", 3, "bkpt_insn", "HardFault_Handler", kHardFault, kHfsrDebugevt, 0},
    {"udf_with_usagefault_enabled", 8, "fault_insn", "UsageFault_Handler", kUsageFault, 0,
     kCfsrUndefinstr},
};

class FaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FaultEntersTheHandlerWithTheFaultingPcStacked) {
  const FaultCase &c = GetParam();
  boot("faults", {c.mode});
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  EXPECT_EQ(cpu.halt_info().function, c.handler);
  EXPECT_EQ(cpu.halt_info().exception, c.exception);
  EXPECT_EQ(result(2), sym(c.insn)) << "stacked PC";
  if (c.exception == kHardFault) {
    EXPECT_EQ(result(0), c.hfsr) << "HFSR";
  }
  EXPECT_EQ(result(1), c.cfsr) << "CFSR";
}

INSTANTIATE_TEST_SUITE_P(Core, FaultTest, ::testing::ValuesIn(kFaults), test_support::RowName());

TEST_F(CoreTest, UndefinedInstructionCountsOnlyWhatRanBeforeIt) {
  boot("faults", {1});
  cpu.set_breakpoint(sym("HardFault_Handler"));
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kBreakpoint);
  // Reset_Handler up to `bx r1` (14), then do_udf: nop, b, movs, adds (4).
  EXPECT_EQ(cpu.instructions(), 18u);
}

TEST_F(CoreTest, SvcRunsItsHandlerAndReturns) {
  boot("faults", {9});
  cpu.run(ms(1));
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x0B, 0xFF}));
}

TEST_F(CoreTest, SvcWithInterruptsMaskedEscalatesToHardFault) {
  boot("faults", {10});
  cpu.run(ms(1));
  EXPECT_EQ(cpu.halt_info().exception, kHardFault);
  EXPECT_EQ(result(0), kHfsrForced);
}

struct AccessCase {
  const char *name;
  uint32_t mode;
  const char *insn;
  uint32_t address;
  const char *words;  // what the message must say
};

void PrintTo(const AccessCase &row, std::ostream *os) {
  *os << row.name;
}

const AccessCase kAccesses[] = {
    {"read_unmapped", 4, "read_insn", 0x40000404, "read of 4 byte(s) at 0x40000404"},
    {"write_unmapped", 5, "write_insn", 0x40000408, "write of 4 byte(s) at 0x40000408"},
    {"read_hole_in_mapped_page", 6, "hole_insn", 0x40000203, "read of 1 byte(s) at 0x40000203"},
    {"write_to_flash", 7, "flash_insn", 0x08000100, "write of 4 byte(s) at 0x08000100"},
};

class AccessTest : public CoreTest, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(AccessTest, StopsWithTheAddressAndTheInstruction) {
  const AccessCase &c = GetParam();
  boot("faults", {c.mode});
  try {
    cpu.run(ms(1));
    FAIL() << "no error";
  } catch (const RunError &e) {
    EXPECT_EQ(e.address, c.address);
    EXPECT_EQ(e.pc, sym(c.insn));
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    char pc[16];
    std::snprintf(pc, sizeof pc, "PC 0x%08X", sym(c.insn));
    EXPECT_NE(std::string(e.what()).find(pc), std::string::npos) << e.what();
  }
  EXPECT_THROW(cpu.run(ms(2)), RunError) << "an error is never resumed";
}

INSTANTIATE_TEST_SUITE_P(Core, AccessTest, ::testing::ValuesIn(kAccesses), test_support::RowName());

TEST_F(CoreTest, ModelErrorStopsTheRunNamingTheModelAndTheInstruction) {
  boot("faults", {11});
  try {
    cpu.run(ms(1));
    FAIL() << "no error";
  } catch (const RunError &e) {
    EXPECT_EQ(e.pc, sym("model_error_insn"));
    EXPECT_NE(std::string(e.what()).find("TESTDEV"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vboard::testing
