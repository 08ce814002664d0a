// Processor faults enter the firmware's handlers as on silicon, with the fault status registers
// set; a fault the core cannot take locks it up; a debugger catches faults on their vectors and
// halts on BKPT; addresses the chip answers without a model read as 0.
#include <gtest/gtest.h>
#include <ostream>

#include "exceptions.h"
#include "row_name.h"
#include "test_bus.h"
#include "summary.h"
#include "vboard/board.h"
#include "vboard/debug_unit.h"

namespace vboard::testing {
namespace {

constexpr uint32_t kBus = kCfsrPreciserr | kCfsrBfarvalid;

struct FaultCase {
  const char *name;
  uint32_t mode;
  const char *insn;  // symbol of the faulting instruction (the stacked PC)
  uint32_t stacked;  // or its address, when no symbol names it
  const char *handler;
  int exception;
  uint32_t hfsr;
  uint32_t cfsr;
  uint32_t bfar;  // checked when CFSR.BFARVALID is set
};

void PrintTo(const FaultCase &row, std::ostream *os) {
  *os << row.name;
}

const FaultCase kFaults[] = {
    {"udf_escalates_to_hardfault", 1, "fault_insn", 0, "HardFault_Handler", kHardFault, kHfsrForced,
     kCfsrUndefinstr, 0},
    {"m4_only_instruction_is_undefined_on_m3", 2, "sadd16_insn", 0, "HardFault_Handler", kHardFault,
     kHfsrForced, kCfsrUndefinstr, 0},
    {"bkpt_without_debugger", 3, "bkpt_insn", 0, "HardFault_Handler", kHardFault, kHfsrDebugevt, 0,
     0},
    {"udf_with_usagefault_enabled", 8, "fault_insn", 0, "UsageFault_Handler", kUsageFault, 0,
     kCfsrUndefinstr, 0},
    {"read_where_nothing_answers", 4, "read_insn", 0, "HardFault_Handler", kHardFault, kHfsrForced,
     kBus, 0x60000004},
    {"write_where_nothing_answers", 5, "write_insn", 0, "HardFault_Handler", kHardFault,
     kHfsrForced, kBus, 0x60000008},
    {"write_to_flash_without_the_controller", 7, "flash_insn", 0, "HardFault_Handler", kHardFault,
     kHfsrForced, kBus, 0x08000100},
    {"read_with_busfault_enabled", 16, "read_insn", 0, "BusFault_Handler", kBusFault, 0, kBus,
     0x60000004},
    {"fetch_where_nothing_answers", 12, nullptr, 0x60000010, "HardFault_Handler", kHardFault,
     kHfsrForced, kCfsrIbuserr, 0},
    {"fetch_from_execute_never_space", 13, nullptr, 0x40000800, "HardFault_Handler", kHardFault,
     kHfsrForced, kCfsrIaccviol, 0},
    {"fetch_xn_with_memmanage_enabled", 20, nullptr, 0x40000800, "MemManage_Handler", kMemManage, 0,
     kCfsrIaccviol, 0},
    {"branch_without_thumb_bit", 14, "even_target", 0, "HardFault_Handler", kHardFault, kHfsrForced,
     kCfsrInvstate, 0},
    {"exc_return_the_nesting_forbids", 15, "invpc_insn", 0, "HardFault_Handler", kHardFault,
     kHfsrForced, kCfsrInvpc, 0},
};

class FaultTest : public CoreTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FaultEntersTheHandlerWithTheStatusRegistersSet) {
  const FaultCase &c = GetParam();
  boot("faults", {c.mode});
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  EXPECT_FALSE(cpu.locked_up());
  EXPECT_EQ(cpu.halt_info().function, c.handler);
  EXPECT_EQ(cpu.halt_info().exception, c.exception);
  EXPECT_EQ(result(2), c.insn ? sym(c.insn) : c.stacked) << "stacked PC";
  EXPECT_EQ(result(0), c.hfsr) << "HFSR";
  EXPECT_EQ(result(1), c.cfsr) << "CFSR";
  if (c.cfsr & kCfsrBfarvalid) {
    EXPECT_EQ(result(3), c.bfar) << "BFAR";
  }
}

INSTANTIATE_TEST_SUITE_P(Core, FaultTest, ::testing::ValuesIn(kFaults), test_support::RowName());

TEST_F(CoreTest, UndefinedInstructionCountsOnlyWhatRanBeforeIt) {
  boot("faults", {1});
  cpu.set_breakpoint(sym("HardFault_Handler"));
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kBreakpoint);
  // Reset_Handler up to `bx r1` (27), then do_udf: nop, b, movs, adds (4).
  EXPECT_EQ(cpu.instructions(), 31u);
}

TEST_F(CoreTest, BusFaultCountsOnlyWhatRanBeforeTheAccess) {
  boot("faults", {4});
  cpu.set_breakpoint(sym("HardFault_Handler"));
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kBreakpoint);
  // Reset_Handler (27), then do_read: movs, ldr, str, adds; the load did not retire.
  EXPECT_EQ(cpu.instructions(), 31u);
  EXPECT_EQ(logged(), (std::vector<uint32_t>{1})) << "the store before the load ran once";
}

// CCR's DIV_0_TRP and UNALIGN_TRP: with the trap set the instruction faults before it runs;
// without it the division gives 0 and the unaligned load reads its bytes.
struct TrapCase {
  const char *name;
  uint32_t mode, trap;
  const char *insn;
  uint32_t cfsr;    // 0: no fault
  uint32_t result;  // without the trap
};

void PrintTo(const TrapCase &row, std::ostream *os) {
  *os << row.name;
}

const TrapCase kTraps[] = {
    {"divide_by_zero_trapped", 21, 1, "div_insn", kCfsrDivbyzero, 0},
    {"divide_by_zero_gives_zero", 21, 0, nullptr, 0, 0},
    {"unaligned_load_trapped", 22, 1, "unaligned_insn", kCfsrUnaligned, 0},
    {"unaligned_load_reads_its_bytes", 22, 0, nullptr, 0, 0x44332211},
};

class TrapTest : public CoreTest, public ::testing::WithParamInterface<TrapCase> {};

TEST_P(TrapTest, CcrDecidesWhetherItFaults) {
  const TrapCase &c = GetParam();
  boot("faults", {c.mode, 0, c.trap});
  const uint32_t bytes[2] = {0x33221100u, 0x77665544u};
  cpu.write_mem(sym("results") + 24, bytes, sizeof bytes);
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  if (c.cfsr == 0) {
    EXPECT_EQ(cpu.halt_info().exception, 0) << "no fault";
    EXPECT_EQ(result(5), c.result);
    return;
  }
  EXPECT_EQ(cpu.halt_info().function, "HardFault_Handler");
  EXPECT_EQ(result(0), kHfsrForced);
  EXPECT_EQ(result(1), c.cfsr);
  EXPECT_EQ(result(2), sym(c.insn)) << "stacked PC";
}

INSTANTIATE_TEST_SUITE_P(Core, TrapTest, ::testing::ValuesIn(kTraps), test_support::RowName());

TEST_F(CoreTest, ResetVectorWithoutThumbBitFaultsOnTheFirstInstruction) {
  boot("faults", {9});
  cpu.write_u32(kFlashBase + 4, sym("Reset_Handler"));  // bit 0 clear
  cpu.reset();
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  EXPECT_EQ(cpu.halt_info().function, "HardFault_Handler");
  EXPECT_EQ(result(1), kCfsrInvstate) << "CFSR";
  EXPECT_EQ(result(2), sym("Reset_Handler")) << "stacked PC";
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

struct LockupCase {
  const char *name;
  uint32_t mode, fault_in_handler;
  const char *from;  // the instruction the fault that could not be taken came from
  int fault;
  uint32_t cfsr;  // bits that must be set
};

void PrintTo(const LockupCase &row, std::ostream *os) {
  *os << row.name;
}

const LockupCase kLockups[] = {
    {"fault_in_hardfault", 1, 1, "hardfault_udf", kUsageFault, kCfsrUndefinstr},
    {"bus_fault_in_hardfault", 4, 1, "hardfault_udf", kUsageFault, kBus | kCfsrUndefinstr},
    {"stacking_outside_ram", 18, 0, "do_stack", kBusFault, kCfsrStkerr},
    {"fault_with_faultmask_set", 19, 0, "faultmask_insn", kUsageFault, kCfsrUndefinstr},
};

class LockupTest : public CoreTest, public ::testing::WithParamInterface<LockupCase> {};

TEST_P(LockupTest, CoreStopsFetchingUntilReset) {
  const LockupCase &c = GetParam();
  boot("faults", {c.mode, c.fault_in_handler});
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  EXPECT_TRUE(cpu.locked_up());
  const HaltInfo &h = cpu.halt_info();
  EXPECT_TRUE(h.lockup);
  EXPECT_EQ(h.pc, 0xFFFFFFFEu);
  EXPECT_EQ(cpu.reg(CoreReg::PC), 0xFFFFFFFEu);
  EXPECT_EQ(h.fault, c.fault);
  const uint32_t from = sym(c.from);
  EXPECT_GE(h.fault_pc, from);
  EXPECT_LE(h.fault_pc, from + 8) << "the fault's own instruction";
  EXPECT_EQ(cpu.exceptions().cfsr & c.cfsr, c.cfsr);
  uint32_t dhcsr = 0;
  ASSERT_TRUE(cpu.debug_read(DebugUnit::kDhcsr, reinterpret_cast<uint8_t *>(&dhcsr), 4));
  EXPECT_TRUE(dhcsr & DebugUnit::S_LOCKUP);
  // Time runs on for the peripherals; no instruction executes.
  const uint64_t n = cpu.instructions();
  EXPECT_EQ(cpu.run(ms(2)), StopReason::kHalted);
  EXPECT_EQ(cpu.instructions(), n);
  EXPECT_EQ(sched.now(), ms(2));
  // A reset leaves lockup: the image runs again from its reset vector.
  cpu.reset();
  EXPECT_FALSE(cpu.locked_up());
  bus.dev.log.clear();
  cpu.write_u32(sym("params"), 9);
  cpu.run(ms(3));
  EXPECT_EQ(logged(), (std::vector<uint32_t>{0x0B, 0xFF}));
}

INSTANTIATE_TEST_SUITE_P(Core, LockupTest, ::testing::ValuesIn(kLockups), test_support::RowName());

TEST_F(CoreTest, DebuggerHaltEndsLockupAndAResumeLocksUpAgain) {
  boot("faults", {1, 1});
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  ASSERT_TRUE(cpu.locked_up());
  DebugUnit &d = cpu.debug_unit();
  d.halt_request();
  EXPECT_FALSE(cpu.locked_up()) << "debug state ends lockup";
  EXPECT_EQ(cpu.reg(CoreReg::PC), 0xFFFFFFFEu);
  uint32_t dhcsr = 0;
  cpu.debug_read(DebugUnit::kDhcsr, reinterpret_cast<uint8_t *>(&dhcsr), 4);
  EXPECT_EQ(dhcsr & (DebugUnit::S_LOCKUP | DebugUnit::S_HALT), DebugUnit::S_HALT);
  d.resume();
  EXPECT_EQ(cpu.run(ms(2)), StopReason::kHalted);
  EXPECT_TRUE(cpu.locked_up()) << "the fetch at 0xFFFFFFFE faults in HardFault again";
}

// Halting debug on with DEMCR's catch bits: the fault is taken, then the core halts at the
// handler's first instruction with DFSR.VCATCH and the frame stacked.
struct CatchCase {
  const char *name;
  uint32_t mode, demcr;
  const char *handler;  // nullptr: not caught (the handler runs and spins)
  const char *insn;
};

void PrintTo(const CatchCase &row, std::ostream *os) {
  *os << row.name;
}

const CatchCase kCatches[] = {
    {"hard_err", 1, 1u << 10, "HardFault_Handler", "fault_insn"},
    {"stat_err_usagefault", 8, 1u << 7, "UsageFault_Handler", "fault_insn"},
    {"bus_err", 16, 1u << 8, "BusFault_Handler", "read_insn"},
    {"mm_err", 20, 1u << 4, "MemManage_Handler", nullptr},
    {"bus_err_escalated_is_a_hardfault", 4, 1u << 8, nullptr, "read_insn"},
    {"int_err_on_stacking", 18, 1u << 10, nullptr, nullptr},
};

class CatchTest : public CoreTest, public ::testing::WithParamInterface<CatchCase> {};

TEST_P(CatchTest, HaltsAtTheHandlersFirstInstruction) {
  const CatchCase &c = GetParam();
  boot("faults", {c.mode});
  DebugUnit &d = cpu.debug_unit();
  d.attach();
  d.write(DebugUnit::kDemcr, DebugUnit::TRCENA | c.demcr, 0xFFFFFFFFu);
  const StopReason r = cpu.run(ms(1));
  if (!c.handler) {
    EXPECT_EQ(r, StopReason::kHalted);
    EXPECT_FALSE(d.halted());
    return;
  }
  ASSERT_EQ(r, StopReason::kBreakpoint);
  EXPECT_TRUE(d.halted());
  EXPECT_EQ(cpu.reg(CoreReg::PC), sym(c.handler));
  EXPECT_TRUE(d.read(DebugUnit::kDfsr) & DebugUnit::DFSR_VCATCH);
  if (c.insn) {
    EXPECT_EQ(cpu.read_u32(cpu.reg(CoreReg::SP) + 24), sym(c.insn)) << "stacked PC";
  }
}

INSTANTIATE_TEST_SUITE_P(Core, CatchTest, ::testing::ValuesIn(kCatches), test_support::RowName());

TEST_F(CoreTest, BkptWithHaltingDebugHaltsOnItAndAgainOnResume) {
  boot("faults", {3});
  DebugUnit &d = cpu.debug_unit();
  d.attach();
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kBreakpoint);
  EXPECT_TRUE(d.halted());
  EXPECT_EQ(cpu.reg(CoreReg::PC), sym("bkpt_insn"));
  EXPECT_TRUE(d.read(DebugUnit::kDfsr) & DebugUnit::DFSR_BKPT);
  const uint64_t n = cpu.instructions();
  d.write(DebugUnit::kDfsr, DebugUnit::DFSR_BKPT, 0xFFFFFFFFu);
  d.resume();
  ASSERT_EQ(cpu.run(ms(2)), StopReason::kBreakpoint);
  EXPECT_EQ(cpu.reg(CoreReg::PC), sym("bkpt_insn"));
  EXPECT_EQ(cpu.instructions(), n) << "BKPT does not retire";
  EXPECT_EQ(cpu.exceptions().hfsr, 0u) << "no HardFault";
}

// An address the chip answers without a model: reads 0, writes are dropped, the run goes on
// and the first access is kept; strict, it stops the run with the address and the
// instruction, as an access nothing answers does.
struct QuietCase {
  const char *name;
  uint32_t mode;
  const char *insn;
  uint32_t address;
  bool write;
  const char *words;
};

void PrintTo(const QuietCase &row, std::ostream *os) {
  *os << row.name;
}

const QuietCase kQuiet[] = {
    {"hole_in_a_mapped_page", 6, "hole_insn", 0x40000203, false, "read of 1 byte(s) at 0x40000203"},
    {"page_without_a_model", 17, "unmodelled_insn", 0x40000408, true,
     "write of 4 byte(s) at 0x40000408"},
};

class QuietTest : public CoreTest, public ::testing::WithParamInterface<QuietCase> {};

TEST_P(QuietTest, ReadsZeroAndNotesTheFirstAccess) {
  const QuietCase &c = GetParam();
  boot("faults", {c.mode});
  int told = 0;
  cpu.on_unmodelled([&told](const UnmodelledAccess &) { ++told; });
  ASSERT_EQ(cpu.run(ms(1)), StopReason::kHalted);
  EXPECT_EQ(cpu.halt_info().exception, 0) << "no fault";
  EXPECT_EQ(result(5), 0u) << "read as zero";
  EXPECT_EQ(cpu.unmodelled().count, 2u);
  EXPECT_EQ(cpu.unmodelled().addr, c.address);
  EXPECT_EQ(cpu.unmodelled().write, c.write);
  EXPECT_EQ(told, 1) << "told once";
}

TEST_P(QuietTest, StrictBusStopsTheRun) {
  const QuietCase &c = GetParam();
  boot("faults", {c.mode});
  cpu.set_strict_bus(true);
  try {
    cpu.run(ms(1));
    FAIL() << "no error";
  } catch (const RunError &e) {
    EXPECT_EQ(e.address, c.address);
    EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
  }
  EXPECT_THROW(cpu.run(ms(2)), RunError) << "an error is never resumed";
}

INSTANTIATE_TEST_SUITE_P(Core, QuietTest, ::testing::ValuesIn(kQuiet), test_support::RowName());

TEST_F(CoreTest, StrictBusKeepsTheErrorForAnAccessNothingAnswers) {
  boot("faults", {4});
  cpu.set_strict_bus(true);
  try {
    cpu.run(ms(1));
    FAIL() << "no error";
  } catch (const RunError &e) {
    EXPECT_EQ(e.address, 0x60000004u);
    EXPECT_EQ(e.pc, sym("read_insn"));
    char pc[16];
    std::snprintf(pc, sizeof pc, "PC 0x%08X", sym("read_insn"));
    EXPECT_NE(std::string(e.what()).find(pc), std::string::npos) << e.what();
  }
}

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

namespace vboard::testing {
namespace {

// On the chip's own bus: the summary says how the run ended and what it read without a model.
struct SummaryCase {
  const char *name;
  uint32_t mode, fault_in_handler;
  const char *says;
};

void PrintTo(const SummaryCase &row, std::ostream *os) {
  *os << row.name;
}

const SummaryCase kSummaries[] = {
    // TIM3's registers (0x40000400) have no model on the board.
    {"unmodelled_register", 17, 0,
     "unmodelled: 2 access(es) to addresses the chip answers but the board does not model read "
     "as 0 and left writes out (RAZ/WI; --strict-bus stops the run instead), the first a write "
     "of 4 byte(s) at 0x40000408"},
    {"lockup", 1, 1, "firmware: locked up at 0xFFFFFFFE after a UsageFault from 0x"},
    {"bus_fault_halts_in_the_handler", 4, 0, "firmware: halted at "},
};

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryTest, SaysHowTheRunEnded) {
  const SummaryCase &c = GetParam();
  Board b;
  b.load(image_path("faults"));
  b.cpu().write_u32(b.symbol("params"), c.mode);
  b.cpu().write_u32(b.symbol("params") + 4, c.fault_in_handler);
  b.cpu().write_u32(b.symbol("params") + 8, 0);
  b.run_until(ms(5));
  const std::string s = cli::run_summary(b);
  EXPECT_NE(s.find(c.says), std::string::npos) << s;
}

INSTANTIATE_TEST_SUITE_P(Board, SummaryTest, ::testing::ValuesIn(kSummaries),
                         test_support::RowName());

}  // namespace
}  // namespace vboard::testing
