// A run cut into slices, as the GDB server and the live loop cut it, ends as one run does, also
// with a breakpoint, a watchpoint or an instruction observer that never fires: each is a code
// hook, and with any code hook installed Unicorn no longer puts PC back to the unexecuted block
// a stop at a block boundary leaves, so the next slice would start where PC was last written.
// The delay image calls, pushes and pops, so a slice resumed at the wrong place shows in the
// stack pointer, the log and the instruction count.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <utility>
#include <vector>

#include "row_name.h"
#include "test_bus.h"

namespace vboard::testing {
namespace {

enum class Point { kNone, kBreakpoint, kWatchpoint, kObserver };

struct SliceCase {
  const char *name;
  Point point;
  bool skip_ahead;  // jump over HAL_Delay's polling
};

const SliceCase kCases[] = {
    {"NothingSet", Point::kNone, true},
    {"Breakpoint", Point::kBreakpoint, true},
    {"Watchpoint", Point::kWatchpoint, true},
    {"InstructionObserver", Point::kObserver, true},
    {"BreakpointPollingExecuted", Point::kBreakpoint, false},
    {"WatchpointPollingExecuted", Point::kWatchpoint, false},
};

void PrintTo(const SliceCase &c, std::ostream *os) {
  *os << c.name;
}

struct Outcome {
  uint64_t instructions;
  std::vector<std::pair<Picos, uint32_t>> log;  // time since boot, value
  uint32_t pc, sp;
};

// The delay image for 15 ms of three 3 ms delays and the idle loop after them, in slices of
// `slice` (0: one run), with `point` set where nothing reaches it.
Outcome run(const SliceCase &c, Point point, Picos slice) {
  Scheduler sched;
  Cpu cpu(sched);
  TestBus bus(sched, cpu.irq_sink());
  cpu.attach(bus);
  const ElfImage img = ElfImage::load(image_path("delay"));
  cpu.load(img);
  cpu.reset();
  const Picos start = sched.now();
  cpu.write_u32(img.symbol("params")->value + 4, 3);
  const auto wait = img.symbol("HAL_Delay");
  cpu.set_wait_function(wait->value & ~1u, (wait->value & ~1u) + wait->size);
  cpu.set_skip_ahead(c.skip_ahead);
  // Erased flash at the top of the part, and a RAM word far below the stack and above .bss.
  if (point == Point::kBreakpoint) cpu.add_breakpoint(0x0800FFF0u);
  if (point == Point::kWatchpoint)
    cpu.add_watchpoint(img.symbol("uwTick")->value + 0x400, 4, WatchKind::kWrite);
  uint64_t observed = 0;
  if (point == Point::kObserver)
    cpu.on_instruction([&observed](const InstructionStep &) { ++observed; });
  const Picos end = start + ms(15);
  while (sched.now() < end) {
    EXPECT_EQ(cpu.run(slice ? std::min(end, sched.now() + slice) : end), StopReason::kTimeReached);
  }
  Outcome o{cpu.instructions(), {}, cpu.reg(CoreReg::PC), cpu.reg(CoreReg::SP)};
  for (const auto &e : bus.dev.log) o.log.emplace_back(e.time - start, e.value);
  if (point == Point::kObserver) {
    EXPECT_GT(observed, 0u);
  }
  return o;
}

class DebugSliceTest : public ::testing::TestWithParam<SliceCase> {};

TEST_P(DebugSliceTest, SlicedRunEndsAsOneRun) {
  const SliceCase &c = GetParam();
  const Outcome whole = run(c, Point::kNone, 0);
  const Outcome sliced = run(c, c.point, us(100));
  ASSERT_EQ(whole.log.size(), 6u);
  EXPECT_EQ(sliced.log, whole.log);
  EXPECT_EQ(sliced.instructions, whole.instructions);
  EXPECT_EQ(sliced.sp, whole.sp);
  EXPECT_EQ(sliced.pc, whole.pc);
}

INSTANTIATE_TEST_SUITE_P(Core, DebugSliceTest, ::testing::ValuesIn(kCases),
                         test_support::RowName());

}  // namespace
}  // namespace vboard::testing
