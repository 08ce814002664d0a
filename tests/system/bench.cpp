// vboard_bench: figures of the real firmware image on the virtual board. The cost of one
// received frame, the frame-to-pin latency, the peak stack depth and the emulation speed.
// Prints them; exits non-zero only when the firmware misbehaves on the way, never on speed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "board_support.h"
#include "can_bits.h"
#include "can_tolerance.h"
#include "vboard/board.h"
#include "vboard/cycle_estimate.h"

namespace {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

constexpr double kCorePs = 31250.0;  // one cycle (one instruction) at 32 MHz
int failures = 0;

// Feeds every executed instruction of a board to a Cortex-M3 cycle estimate.
void estimate_cycles(Board &b, vboard::CycleEstimator &est) {
  b.cpu().on_instruction(
      [&est](const vboard::InstructionStep &s) { est.step(s.addr, s.code, s.avail, s.depth); });
}

// Estimated cycles of the exception that has just returned, its entry and exit included.
double handler_cycles(const vboard::CycleEstimator &est, const vboard::ExceptionRecord &r) {
  const uint64_t first = est.instructions() - r.instructions;
  return static_cast<double>(est.cycles() - est.cycles_at(first) + est.timing().exception_entry +
                             est.timing().exception_exit);
}

void check(bool ok, const std::string &what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

CanFrame command(uint8_t leg, uint8_t mode, int x, int y) {
  return command_frame(Command{leg, mode, x, y, 0});
}

struct Stats {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double min() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
  double max() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
  double mean() const {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / static_cast<double>(v.size());
  }
};

void print(const char *what, const Stats &s, const char *unit) {
  std::printf("  %-44s min %8.1f  mean %8.1f  max %8.1f %s (n=%zu)\n", what, s.min(), s.mean(),
              s.max(), unit, s.v.size());
}

// Boots to the control loop; false if the start line never rose.
bool boot(Board &b) {
  b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
  b.run_for(ms(1));
  return b.pin(Port::B, kStart);
}

Picos send(Board &b, const CanFrame &f, Picos settle) {
  const Picos end = b.inject_can_frame(b.now(), f);
  b.run_until(end + settle);
  return end;
}

// Instructions from entry of the CAN receive interrupt to its return, per frame kind.
void bench_frame_cost(const std::string &elf) {
  Board b;
  b.load(elf);
  check(boot(b), "boot (frame cost)");
  Stats cmd, foreign, cmd_cycles, foreign_cycles;
  Stats *current = &cmd, *current_cycles = &cmd_cycles;
  vboard::CycleEstimator est;
  estimate_cycles(b, est);
  const uint64_t counted0 = b.instructions();
  b.on_exception([&](const vboard::ExceptionRecord &r) {
    if (r.exception != kCanExc) return;
    current->add(static_cast<double>(r.instructions));
    current_cycles->add(handler_cycles(est, r));
  });
  for (int i = 0; i < 40; ++i) send(b, command(0, 0, (i % 2) ? 120 : -90, 0), ms(1));
  current = &foreign;
  current_cycles = &foreign_cycles;
  for (int i = 0; i < 10; ++i) {
    CanFrame f = command(0, 3, 0, 0);
    f.id = 0x11;
    send(b, f, ms(1));
  }
  check(cmd.v.size() == 40 && foreign.v.size() == 10, "one receive interrupt per frame");
  // The estimate follows the instructions Unicorn reports; a stray one at a stop or restart of
  // the emulation is noise, a systematic gap would make its windows meaningless.
  const double seen = static_cast<double>(est.instructions());
  const double counted = static_cast<double>(b.instructions() - counted0);
  check(seen > counted * 0.9999 && seen < counted * 1.0001,
        "the cycle estimate saw the instructions the board counted");
  check(b.global_i32("Rise_down_XX") == 120 && b.global_i32("Scan_Hor1_Ver2") == 0,
        "the last command frame is in force and foreign frames were dropped");
  std::printf("Receive interrupt (IRQ 20), entry to return:\n");
  print("command frame", cmd, "instr");
  print("foreign frame (read, released, dropped)", foreign, "instr");
  std::printf("  = %.2f us per command frame at 32 MHz, one cycle per instruction (the board)\n",
              cmd.mean() * kCorePs / 1e6);
  print("command frame, Cortex-M3 cycles (estimate)", cmd_cycles, "cyc");
  print("foreign frame, Cortex-M3 cycles (estimate)", foreign_cycles, "cyc");
  std::printf("  = %.2f us per command frame at 32 MHz on silicon (estimate)\n",
              cmd_cycles.mean() * kCorePs / 1e6);
}

// From the end of a frame as the firmware sees it, the instant the controller takes it into
// its receive FIFO (the last but one EOF bit, some bits before the frame leaves the wire), to
// the change of the direction line and to the first step edge.
void bench_latency(const std::string &elf) {
  Board b;
  b.load(elf);
  check(boot(b), "boot (latency)");
  Picos taken = 0, first_change = 0, first_step = 0;
  uint64_t instr_taken = 0, instr_change = 0, cycles_change = 0, est_at_take = 0;
  bool armed = false;
  vboard::CycleEstimator est;
  estimate_cycles(b, est);
  b.soc().on_can_receive([&](const CanFrame &, Picos t) {
    if (!armed || taken != 0) return;
    taken = t;
    instr_taken = b.instructions();
    est_at_take = est.instructions();
  });
  b.soc().on_pin_change([&](Port p, int pin, bool, Picos t) {
    if (!armed || taken == 0 || p != Port::B) return;
    if ((pin == kXDir || pin == kYDir) && first_change == 0) {
      first_change = t;
      instr_change = b.instructions();
      cycles_change = est.cycles() - est.cycles_at(est_at_take);
    }
    if ((pin == kXStep || pin == kYStep) && first_step == 0) first_step = t;
  });
  Stats change_us, change_instr, change_cycles, step_us;
  // X forward and backward in turn from rest, so every frame flips the direction line; the
  // frames land at a different phase of the loop each time.
  for (int i = 0; i < 20; ++i) {
    send(b, command(0, 0, 0, 0), ms(3) + us(37 * static_cast<uint64_t>(i)));
    taken = first_change = first_step = 0;
    const CanFrame f = command(0, 0, (i % 2) ? -100 : 100, 0);
    armed = true;
    const Picos end = b.inject_can_frame(b.now(), f);
    b.run_until(end + ms(3));
    armed = false;
    if (taken == 0 || first_change == 0 || first_step == 0) {
      check(false, "no direction change and step edge within 3 ms of a command frame taken");
      continue;
    }
    change_us.add(static_cast<double>(first_change - taken) / 1e6);
    change_instr.add(static_cast<double>(instr_change - instr_taken));
    change_cycles.add(static_cast<double>(cycles_change));
    step_us.add(static_cast<double>(first_step - taken) / 1e6);
  }
  std::printf("Frame end (taken into the receive FIFO) to pins, manual mode from rest:\n");
  print("to the direction line", change_us, "us");
  print("  instructions executed (counted)", change_instr, "instr");
  std::printf("  %-44s %8.0f instr at 32 MHz\n", "  mean latency in core cycles",
              change_us.mean() * 1e6 / kCorePs);
  print("  Cortex-M3 cycles (estimate, with exceptions)", change_cycles, "cyc");
  std::printf("  %-44s %8.1f us at 32 MHz\n", "  mean latency on silicon (estimate)",
              change_cycles.mean() * kCorePs / 1e6);
  // The first step edge also waits for the counter: a channel started while the counter stands
  // at or above its compare value goes high only at the next overflow.
  print("to the first step edge", step_us, "us");
}

// Paints the free RAM below the stack, then runs every mode and a burst of frames.
void bench_stack(const std::string &elf) {
  Board b;
  b.load(elf);
  b.paint_stack();
  check(boot(b), "boot (stack)");
  send(b, command(0, 0, 200, 0), ms(20));
  send(b, command(0, 0, 100, -200), ms(20));
  send(b, command(2, 1, 0, 0), ms(250));
  send(b, command(2, 2, 0, 0), ms(250));
  send(b, command(2, 7, 0, 0), ms(20));
  Picos at = b.now();
  for (int i = 0; i < 12; ++i) at = b.inject_can_frame(at, command(0, 0, 60 + 10 * i, 0));
  b.run_until(at + ms(5));
  // Frames arriving during a scan's wait, so the receive interrupt nests on that stack too.
  send(b, command(1, 1, 0, 0), ms(5));
  for (int i = 0; i < 6; ++i) send(b, command(1, 1, 0, 0), us(1500));
  b.run_for(ms(50));
  check(!b.halted(), "the firmware halted during the stack run");
  const uint32_t depth = b.peak_stack_depth();
  std::printf("Stack:\n  peak depth %u bytes (reserved for the stack: 1024)\n", depth);
  check(depth <= 1024, "stack deeper than its 1 KiB reservation");
}

double wall_seconds(const std::function<void()> &fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One speed run: boots, sends the command, then runs `span` of emulated time with the pass
// skip on or off.
struct SpeedRun {
  double emulated_per_wall = 0;
  double instr_per_wall = 0;     // instructions counted (repeated passes included) per wall s
  double executed_per_wall = 0;  // instructions Unicorn actually ran per wall s
  double repeated_share = 0;     // of the instructions counted
  double skipped_share = 0;      // of the emulated time, jumped over by HAL_Delay's skip-ahead
  uint64_t x_rises = 0, y_rises = 0;
};

SpeedRun speed_run(const std::string &elf, const CanFrame &cmd, Picos span, bool pass_skip) {
  Board b;
  b.load(elf);
  b.set_pass_skip(pass_skip);
  check(boot(b), "boot (speed)");
  send(b, cmd, ms(5));
  const uint64_t i0 = b.instructions();
  const uint64_t r0 = b.cpu().repeated_instructions();
  const Picos e0 = b.now();
  const Picos s0 = b.cpu().skipped();
  b.clear_edges();
  const double wall = wall_seconds([&] { b.run_for(span); });
  SpeedRun r;
  const double emu = static_cast<double>(b.now() - e0) / 1e12;
  const auto counted = static_cast<double>(b.instructions() - i0);
  const auto repeated = static_cast<double>(b.cpu().repeated_instructions() - r0);
  r.emulated_per_wall = emu / wall;
  r.instr_per_wall = counted / wall;
  r.executed_per_wall = (counted - repeated) / wall;
  r.repeated_share = counted > 0 ? repeated / counted : 0;
  r.skipped_share = static_cast<double>(b.cpu().skipped() - s0) / static_cast<double>(b.now() - e0);
  r.x_rises = b.rising_edges(Port::B, 6);
  r.y_rises = b.rising_edges(Port::B, 7);
  return r;
}

// Emulated seconds per wall-clock second in manual mode (jogging and at rest), stop-all and a
// scan, each with the pass skip and without it; the two runs of a row must agree on the pins.
void bench_speed(const std::string &elf) {
  struct Row {
    const char *name;
    CanFrame cmd;
    Picos span;
  };
  const Row rows[] = {
      {"manual, X jogging at 1000/s", command(0, 0, 100, 0), ms(1000)},
      {"manual, at rest", command(0, 0, 0, 0), ms(2000)},
      {"stop-all (mode 7)", command(0, 7, 0, 0), ms(2000)},
      {"horizontal scan (HAL_Delay skip-ahead on)", command(255, 1, 0, 0), ms(10000)},
  };
  std::printf("Emulation speed (pass skip on / off):\n");
  for (const Row &row : rows) {
    const SpeedRun on = speed_run(elf, row.cmd, row.span, true);
    const SpeedRun off = speed_run(elf, row.cmd, row.span, false);
    std::printf("  %-42s %8.1f / %6.2f emulated s per wall s\n", row.name, on.emulated_per_wall,
                off.emulated_per_wall);
    std::printf("  %-42s %8.1f / %6.1f M instr/s counted, %.1f / %.1f M executed\n", "",
                on.instr_per_wall / 1e6, off.instr_per_wall / 1e6, on.executed_per_wall / 1e6,
                off.executed_per_wall / 1e6);
    std::printf("  %-42s %7.2f %% of the instructions repeated, %.1f %% of the time skipped\n", "",
                100.0 * on.repeated_share, 100.0 * on.skipped_share);
    check(on.x_rises == off.x_rises && on.y_rises == off.y_rises,
          std::string(row.name) + ": the pass skip changed the step count");
  }
}

// Emulated seconds per wall second with the bus at full load: command frames back to back,
// each one received, stored and acted on by the firmware.
void bench_bus_load(const std::string &elf) {
  Board b;
  b.load(elf);
  check(boot(b), "boot (bus load)");
  const Picos e0 = b.now();
  uint64_t frames = 0;
  const double wall = wall_seconds([&] {
    Picos wire = b.now();
    const Picos end = e0 + ms(1000);
    while (wire < end) {
      const Picos chunk = std::min(wire + ms(10), end);
      while (wire < chunk) {
        wire = b.inject_can_frame(wire, command(0, 0, 60 + static_cast<int>(frames % 100), 0));
        ++frames;
      }
      b.run_until(wire);
    }
  });
  const double emu = static_cast<double>(b.now() - e0) / 1e12;
  std::printf("Full bus load (%llu command frames back to back):\n",
              static_cast<unsigned long long>(frames));
  std::printf("  %-42s %8.2f emulated s per wall s\n", "manual, every frame acted on", emu / wall);
  check(b.global_i32("Rise_down_XX") == 60 + static_cast<int>((frames - 1) % 100),
        "bus load: the last frame was not acted on");
}

// --- CAN bit timing tolerance

// The same frames on the whole board (the image's own set-up, the HSI off by hsi_error):
// true when the controller took every one.
bool board_takes_all(const std::string &elf, const std::vector<CanFrame> &frames,
                     double hsi_error) {
  Board b;
  b.load(elf);
  vboard::ClockFaults clocks;
  clocks.hsi_error = hsi_error;
  b.set_clock_faults(clocks);
  if (!boot(b)) return false;
  Picos wire = b.now();
  for (const CanFrame &f : frames) wire = b.inject_can_frame(wire, f);
  b.run_until(wire + ms(1));
  return b.soc().can_frames_received() == frames.size() && b.can_troubles().empty();
}

void print_found(const char *side, const std::vector<cantol::Found> &found) {
  std::printf("    %s:", side);
  for (const cantol::Found &f : found)
    std::printf(" %s (%+.3f %%)", cantol::frame_text(f.frame).c_str(), 100 * f.limit);
  std::printf("\n");
}

void bench_can_tolerance(const std::string &elf) {
  Board b;
  b.load(elf);
  check(boot(b), "boot (CAN tolerance)");
  vboard::Peripheral *can = b.soc().at(vboard::BxcanMap::kBase);
  const uint32_t btr = can ? can->read(vboard::BxcanMap::BTR, 4) : 0;
  const vboard::CanBitTiming t = vboard::CanBitTiming::from_btr(btr, 32e6);
  constexpr int kBudget = 300000;  // candidates scored per side and sender
  std::printf(
      "CAN bit timing tolerance (BTR 0x%08X: %d quanta of %.0f ns, BS1 %d, BS2 %d, SJW %d); each"
      " limit the first failure scanning out from 0 in 0.0002 %% steps, over the least tolerant"
      " of %d frames a side scored by their drift between resynchronising edges and of the"
      " known worst:\n",
      btr, t.quanta(), t.tq / 1000, t.bs1, t.bs2, t.sjw, kBudget);
  // The least tolerant frames of earlier searches (this one's with other seeds and budgets,
  // and an independent model's), so that a search that misses them cannot print a wider band.
  auto frames = [](std::initializer_list<const char *> texts) {
    std::vector<CanFrame> v;
    for (const char *t : texts) v.push_back(cantol::parse_frame(t));
    return v;
  };
  const std::vector<CanFrame> slow_known =
      frames({"03BF5E07#83C3C3CF879F0F0F", "1DF47952#7CE0F0F0C1E083F0", "17012670#7CC1C1E00F0FC1F8",
              "0FC#F00FE0E0F0E0F8", "214#C1FF0F3E7CF07C00", "01F#0A0F0F0F0F3E1E1F"});
  const std::vector<CanFrame> fast_known =
      frames({"22F#6E30933E5F", "2AD#15EA291BE0", "107C3061#E1E0", "098A088F#", "10F07DB7#",
              "0E1B9560#79015C09B24F9224", "1F0F83E0#87C1C3CF87C1", "783#E0F9F1F078"});
  const std::vector<CanFrame> slow_pool = cantol::search_pool(btr, -1, kBudget, 16, slow_known);
  const std::vector<CanFrame> fast_pool = cantol::search_pool(btr, 1, kBudget, 16, fast_known);
  for (double sender : {0.0, 0.005, -0.005}) {
    const auto slow = cantol::least_tolerant(slow_pool, btr, -1, sender, 3);
    const auto fast = cantol::least_tolerant(fast_pool, btr, 1, sender, 3);
    if (slow.empty() || fast.empty()) {
      check(false, "CAN tolerance: the search found no failing frame");
      return;
    }
    std::printf("  sender %+5.1f %%: first failures at %+.3f %% and %+.3f %% of HSI error\n",
                100 * sender, 100 * slow.front().limit, 100 * fast.front().limit);
    print_found("slow board, least tolerant", slow);
    print_found("fast board, least tolerant", fast);
    if (sender == 0.0) {
      // The frames that set the limits on the whole board: taken just inside, lost at them.
      const std::vector<CanFrame> worst = {slow.front().frame, fast.front().frame};
      const double lo = slow.front().limit, hi = fast.front().limit;
      const bool inside = board_takes_all(elf, {worst[0]}, lo + 2e-6) &&
                          board_takes_all(elf, {worst[1]}, hi - 2e-6);
      const bool at =
          !board_takes_all(elf, {worst[0]}, lo) && !board_takes_all(elf, {worst[1]}, hi);
      std::printf(
          "  %-16s the whole board takes each just inside its limit: %s, and loses it at the "
          "limit: %s\n",
          "", inside ? "yes" : "NO", at ? "yes" : "NO");
    }
  }
  // Per frame kind, with an exact sender.
  const struct {
    const char *kind;
    CanFrame frame;
  } kinds[] = {{"jog X at 120", command(0, 0, 120, 0)},
               {"stop", command(0, 3, 0, 0)},
               {"horizontal scan, 1 s legs", command(20, 1, 100, 100)}};
  for (const auto &k : kinds) {
    const double lo = cantol::first_failure(k.frame, btr, -1, 0, 1e-5, 0.1);
    const double hi = cantol::first_failure(k.frame, btr, 1, 0, 1e-5, 0.1);
    std::printf(
        "  %-26s %s: received from %+.2f %% to %+.2f %%, first failures at %+.3f / %+.3f %%\n",
        k.kind, cantol::frame_text(k.frame).c_str(), 100 * (lo + 1e-5), 100 * (hi - 1e-5), 100 * lo,
        100 * hi);
  }
  // The standard's limits for one node's oscillator: resynchronisation must make up the drift
  // over 10 bits between edges, and the sample point must stay in its segment over 13 bits
  // around an error flag. Two nodes may differ by twice that.
  const int nbt = t.quanta(), ps2 = t.bs2, ps1 = t.bs1;  // no propagation segment on this bus
  const double by_sjw = t.sjw / (2.0 * 10 * nbt);
  const double by_segments = std::min(ps1, ps2) / (2.0 * (13 * nbt - ps2));
  const double df = std::min(by_sjw, by_segments);
  std::printf(
      "  the standard's limits: df <= min(SJW/(2*10*NBT), min(PS1,PS2)/(2*(13*NBT-PS2)))"
      " = min(%.3f %%, %.3f %%) = %.3f %% per node, %.2f %% between two nodes\n",
      100 * by_sjw, 100 * by_segments, 100 * df, 200 * df);
}

}  // namespace

int bench_debug_points(const std::string &elf);  // debug_bench.cpp

int main() {
  const std::string elf = firmware_path();  // FIRMWARE_ELF in the environment: another image
  if (!std::filesystem::exists(elf)) {
    std::printf("FAIL: firmware image %s is missing: build it with the firmware preset\n",
                elf.c_str());
    return 1;
  }
  std::printf("vboard_bench on %s\n", elf.c_str());
  try {
    bench_frame_cost(elf);
    bench_latency(elf);
    bench_stack(elf);
    bench_speed(elf);
    bench_bus_load(elf);
    failures += bench_debug_points(elf);
    bench_can_tolerance(elf);
  } catch (const std::exception &e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
  std::printf("%s\n", failures ? "bench: FAILED" : "bench: ok");
  return failures ? 1 : 0;
}
