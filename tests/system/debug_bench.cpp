// vboard_bench, the debugger's part: what breakpoints and a watchpoint that are set but never
// hit cost a run (and that the run stays the same), and what a single step, a watchpoint's
// insert and remove, and a watchpoint hit that the debugger resumes from cost the core.
#include <chrono>
#include <cstdio>
#include <string>

#include "board_support.h"
#include "can_wire.h"
#include "vboard/board.h"

namespace {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool boot(Board &b) {
  b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
  b.run_for(ms(1));
  return b.pin(Port::B, kStart);
}

struct PointRun {
  double emulated_per_wall = 0;
  uint64_t instructions = 0, x_rises = 0, y_rises = 0;
  Picos end = 0;
};

// One run of `span` after the command frame, with two hardware breakpoints on handlers the
// firmware never reaches and a write watch on a RAM word nothing writes, or with none.
PointRun point_run(const std::string &elf, const CanFrame &cmd, Picos span, bool points) {
  Board b;
  b.load(elf);
  PointRun r;
  if (!boot(b)) return r;
  b.inject_can_frame(b.now(), cmd);
  b.run_for(ms(5));
  if (points) {
    b.cpu().add_breakpoint(b.symbol("Error_Handler"));
    b.cpu().add_breakpoint(b.symbol("HardFault_Handler"));
    b.cpu().add_watchpoint(b.symbol("_ebss"), 4, vboard::WatchKind::kWrite);
  }
  b.clear_edges();
  const Picos e0 = b.now();
  const auto t0 = std::chrono::steady_clock::now();
  // In slices of 1 ms, as the GDB server and the JTAG port run the core.
  while (b.now() < e0 + span) b.run_until(std::min(e0 + span, b.now() + ms(1)));
  r.emulated_per_wall = static_cast<double>(b.now() - e0) / 1e12 / since(t0);
  r.instructions = b.instructions();
  r.x_rises = b.rising_edges(Port::B, kXStep);
  r.y_rises = b.rising_edges(Port::B, kYStep);
  r.end = b.now();
  return r;
}

// Board at the first instruction of the control loop's pass, some passes into a jog.
bool at_pass(Board &b, const std::string &elf) {
  b.load(elf);
  if (!boot(b)) return false;
  b.inject_can_frame(b.now(), command_frame(Command{0, 0, 100, 0, 0}));
  b.run_for(ms(5));
  return b.run_to_function("Control_Loop_Pass", ms(5)) == vboard::StopReason::kBreakpoint;
}

}  // namespace

int bench_debug_points(const std::string &elf) {
  int failures = 0;
  auto check = [&failures](bool ok, const std::string &what) {
    if (!ok) {
      std::printf("FAIL: %s\n", what.c_str());
      ++failures;
    }
  };
  struct Row {
    const char *name;
    CanFrame cmd;
    Picos span;
  };
  const Row rows[] = {
      {"manual, X jogging at 1000/s", command_frame(Command{0, 0, 100, 0, 0}), ms(2000)},
      {"manual, at rest", command_frame(Command{0, 0, 0, 0, 0}), ms(2000)},
      {"horizontal scan", command_frame(Command{255, 1, 0, 0, 0}), ms(4000)},
  };
  std::printf("Debug points set, never hit (2 breakpoints + 1 write watch / none; 1 ms slices):\n");
  for (const Row &row : rows) {
    const PointRun with = point_run(elf, row.cmd, row.span, true);
    const PointRun without = point_run(elf, row.cmd, row.span, false);
    std::printf("  %-42s %8.1f / %8.1f emulated s per wall s (%.0f %%)\n", row.name,
                with.emulated_per_wall, without.emulated_per_wall,
                100.0 * with.emulated_per_wall / without.emulated_per_wall);
    check(with.instructions == without.instructions && with.end == without.end &&
              with.x_rises == without.x_rises && with.y_rises == without.y_rises,
          std::string(row.name) + ": the points set changed the run");
  }

  Board b;
  check(at_pass(b, elf), "reach the control loop's pass");
  std::printf("Debug operations on the core (wall time, the client's round trips not counted):\n");
  constexpr int kSteps = 500;
  auto t0 = std::chrono::steady_clock::now();
  const uint64_t i0 = b.instructions();
  for (int i = 0; i < kSteps; ++i) b.cpu().step(false);
  std::printf("  %-42s %8.1f us (%d steps, %llu instructions)\n", "single step",
              since(t0) / kSteps * 1e6, kSteps,
              static_cast<unsigned long long>(b.instructions() - i0));
  check(b.instructions() - i0 >= kSteps * 9 / 10, "each step retires an instruction");

  const uint32_t word = b.symbol("_ebss");
  constexpr int kChanges = 500;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kChanges; ++i) {
    b.cpu().add_watchpoint(word, 4, vboard::WatchKind::kWrite);
    b.run_for(us(20));
    b.cpu().remove_watchpoint(word, 4, vboard::WatchKind::kWrite);
  }
  std::printf("  %-42s %8.1f us (with 20 us of emulation between)\n", "watch insert, run, remove",
              since(t0) / kChanges * 1e6);

  // Every pass stores the end switch's level again, unchanged: each store stops the core.
  const uint32_t limit = b.symbol("Forword_Limit");
  b.cpu().add_watchpoint(limit, 4, vboard::WatchKind::kWrite);
  constexpr int kStops = 2000;
  int stops = 0;
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kStops; ++i) {
    if (b.run_for(ms(1)) == vboard::StopReason::kBreakpoint && b.cpu().last_stop().watch) ++stops;
  }
  std::printf("  %-42s %8.1f us (%d stops)\n", "watch hit resumed (word rewritten each pass)",
              since(t0) / kStops * 1e6, stops);
  check(stops == kStops, "every pass's store of the end switch level stops the core");
  b.cpu().remove_watchpoint(limit, 4, vboard::WatchKind::kWrite);
  return failures;
}
