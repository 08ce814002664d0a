// Where a breakpoint or watchpoint stops the real image, and the steps after it, are the same
// with the pass skip on as with every instruction executed: a pass skipped over a point, an
// instruction counted twice or a watch stop at the end of its block instead of after the access
// would show as another instruction count, time, stopping function or register. An observer of
// every instruction tells which one made the watched access: the core halts right after it.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "board_support.h"
#include "row_name.h"

namespace boardtest {
namespace {

using vboard::StopReason;
using vboard::WatchKind;

constexpr uint32_t kTim4Cr1 = vboard::Tim4Map::kBase, kTim4Arr = vboard::Tim4Map::kBase + 0x2C;
constexpr uint32_t kIpsrMask = 0x1FFu;

struct StopCase {
  const char *name;
  const char *symbol;  // the point's symbol, or nullptr for addr
  uint32_t addr;
  bool watch;        // a write watch of the word (else a hardware breakpoint)
  Command first;     // 20 ms after power-on
  Command second;    // 100 ms after the point is set, 200 ms on
  const char *stop;  // the function the core stops in
  int exception;     // the exception it stops in (0: thread mode)
};

// The receive interrupt writes the command fields; the setters write TIM4's period, and the
// last channel's stop clears CEN with a store inside an IT block.
const StopCase kCases[] = {
    {"BreakOnReceiveInterrupt", "USB_LP_CAN1_RX0_IRQHandler", 0, false, manual(0, 0), manual(90, 0),
     "USB_LP_CAN1_RX0_IRQHandler", 36},
    {"WatchCommandField", "Scan_Hor1_Ver2", 0, true, manual(0, 0), scan(1, 20),
     "HAL_CAN_RxFifo0MsgPendingCallback.constprop.0", 36},
    {"WatchTimerPeriod", nullptr, kTim4Arr, true, manual(0, 0), manual(90, 0),
     "_ZL16Set_Channel_RatePhmt", 0},
    {"WatchCounterStopInItBlock", nullptr, kTim4Cr1, true, manual(90, 0), manual(0, 0),
     "_ZL16Set_Channel_RatePhmt", 0},
};

void PrintTo(const StopCase &c, std::ostream *os) {
  *os << c.name;
}

struct Outcome {
  StopReason reason = StopReason::kTimeReached;
  uint64_t instructions = 0;
  Picos time = 0;
  uint32_t pc = 0, sp = 0, xpsr = 0, value = 0, watched = 0;
  std::vector<uint32_t> steps;   // PC after each of the steps that follow
  std::vector<uint64_t> counts;  // and the instruction count
  uint32_t last_started = 0;     // with an observer: the last instruction it saw start
  uint32_t accessor = 0;         // that instruction at the stop
  bool operator==(const Outcome &o) const {
    return reason == o.reason && instructions == o.instructions && time == o.time && pc == o.pc &&
           sp == o.sp && xpsr == o.xpsr && value == o.value && watched == o.watched &&
           steps == o.steps && counts == o.counts;
  }
};

Outcome run(const StopCase &c, bool pass_skip, bool observe = false) {
  Outcome o;
  auto board = load_board();
  if (!board) return o;
  Board &b = *board;
  b.set_pass_skip(pass_skip);
  if (observe)
    b.cpu().on_instruction([&o](const vboard::InstructionStep &s) { o.last_started = s.addr; });
  b.inject_can_frame(ms(20), command_frame(c.first));
  b.run_until(ms(200));
  const uint32_t at = c.symbol ? b.symbol(c.symbol) : c.addr;
  if (c.watch)
    b.cpu().add_watchpoint(at, 4, WatchKind::kWrite);
  else
    b.cpu().add_breakpoint(at);
  b.inject_can_frame(ms(300), command_frame(c.second));
  o.reason = b.run_until(ms(600));
  o.instructions = b.instructions();
  o.time = b.now();
  o.pc = b.cpu().reg(vboard::CoreReg::PC);
  o.sp = b.cpu().reg(vboard::CoreReg::SP);
  o.xpsr = b.cpu().reg(vboard::CoreReg::XPSR);
  o.watched = b.cpu().last_stop().addr;
  o.accessor = o.last_started;
  b.cpu().debug_read(at, reinterpret_cast<uint8_t *>(&o.value), 4);
  for (int i = 0; i < 40; ++i) {
    b.cpu().step(false);
    o.steps.push_back(b.cpu().reg(vboard::CoreReg::PC));
    o.counts.push_back(b.instructions());
  }
  if (observe) b.cpu().on_instruction(nullptr);
  return o;
}

class DebugStopTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(DebugStopTest, StopsAsWithEveryInstructionExecuted) {
  const StopCase &c = GetParam();
  const Outcome skipped = run(c, true);
  const Outcome executed = run(c, false);
  Outcome observed = run(c, false, true);
  ASSERT_EQ(executed.reason, StopReason::kBreakpoint);
  EXPECT_GT(executed.time, ms(300)) << "stopped before the frame";
  auto board = load_board();
  ASSERT_NE(board, nullptr);
  EXPECT_EQ(board->cpu().image()->function_at(executed.pc), c.stop);
  EXPECT_EQ(static_cast<int>(executed.xpsr & kIpsrMask), c.exception);
  // (a step over an IT block retires the whole block)
  EXPECT_GE(executed.counts.back() - executed.instructions, 40u) << "a step retires an instruction";
  if (c.watch) {
    // The accessing instruction is the last one of its IT block in these rows, if in one.
    const uint32_t at = observed.accessor;
    uint16_t hw = 0;
    board->cpu().debug_read(at, reinterpret_cast<uint8_t *>(&hw), 2);
    const uint32_t length = (hw & 0xF800u) >= 0xE800u ? 4 : 2;
    EXPECT_EQ(observed.pc, at + length) << std::hex << "access at " << at;
  }
  observed.last_started = observed.accessor = 0;
  EXPECT_TRUE(observed == executed) << "with an observer of every instruction";
  EXPECT_TRUE(skipped == executed)
      << "pass skip: " << skipped.instructions << " instructions at " << skipped.time << " ps, PC "
      << std::hex << skipped.pc << "; executed: " << std::dec << executed.instructions << " at "
      << executed.time << " ps, PC " << std::hex << executed.pc;
}

INSTANTIATE_TEST_SUITE_P(System, DebugStopTest, ::testing::ValuesIn(kCases),
                         test_support::RowName());

}  // namespace
}  // namespace boardtest
