// The pass skip is exact: every example scenario, a short soak per mode and a table of jog,
// stop and switch sequences give the same pin edges at the same times, the same instruction
// counts and the same summary with the skip as without it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "board_support.h"
#include "inputs.h"
#include "summary.h"
#include "vboard/board.h"

namespace {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

// What a run leaves that anyone could compare: the waveform file of the step, direction,
// start, LED and switch pins, every pin's rising edges and falls, the instruction count, the
// time reached and the `vboard` summary.
struct Outcome {
  std::string vcd;
  std::vector<std::vector<Picos>> rises;
  std::vector<uint64_t> falls;
  uint64_t instructions = 0;
  uint64_t repeated = 0;
  Picos now = 0;
  std::string summary;
};

using Drive = std::function<void(Board &)>;

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

Outcome run(const std::string &name, const Drive &drive, bool pass_skip, bool delay_skip) {
  Outcome o;
  std::unique_ptr<Board> b = load_board();
  if (!b) return o;
  b->set_pass_skip(pass_skip);
  b->set_skip_ahead(delay_skip);
  // CTest runs the rows as processes side by side, and rows of different tables share names
  // ("stop"): the process id keeps their traces apart.
  const std::string vcd = ::testing::TempDir() + "pass_skip_" + std::to_string(getpid()) + "_" +
                          name + (pass_skip ? "_on" : "_off") + ".vcd";
  b->start_vcd(vcd);
  drive(*b);
  b->stop_vcd();
  o.vcd = slurp(vcd);
  std::remove(vcd.c_str());
  for (Port p : {Port::A, Port::B, Port::C, Port::D}) {
    for (int pin = 0; pin < 16; ++pin) {
      o.rises.push_back(b->history(p, pin).rises);
      o.falls.push_back(b->history(p, pin).falls);
    }
  }
  o.instructions = b->instructions();
  o.repeated = b->cpu().repeated_instructions();
  o.now = b->now();
  o.summary = vboard::cli::run_summary(*b);
  return o;
}

// Everything two runs leave must be the same.
void expect_equal(const Outcome &on, const Outcome &off) {
  EXPECT_EQ(on.instructions, off.instructions);
  EXPECT_EQ(on.now, off.now);
  EXPECT_EQ(on.summary, off.summary);
  EXPECT_FALSE(off.vcd.empty());
  EXPECT_TRUE(on.vcd == off.vcd) << "the waveforms differ";
  for (size_t i = 0; i < on.rises.size(); ++i) {
    const std::string pin =
        std::string(1, static_cast<char>('A' + i / 16)) + std::to_string(i % 16);
    EXPECT_EQ(on.rises[i], off.rises[i]) << "rising edges of P" << pin;
    EXPECT_EQ(on.falls[i], off.falls[i]) << "falls of P" << pin;
  }
}

// Runs the same drive with the pass skip and without it and compares everything; with
// min_share, at least that share of the instructions must have been repeated.
void expect_same(const std::string &name, const Drive &drive, bool expect_repeats,
                 bool delay_skip = true, double min_share = 0) {
  const Outcome off = run(name, drive, false, delay_skip);
  const Outcome on = run(name, drive, true, delay_skip);
  EXPECT_EQ(off.repeated, 0u);
  if (expect_repeats) {
    EXPECT_GT(on.repeated, 0u) << "the skip never repeated a pass";
  }
  EXPECT_GE(static_cast<double>(on.repeated), min_share * static_cast<double>(on.instructions))
      << "too few passes repeated";
  expect_equal(on, off);
}

// --- the example scenarios, as `vboard` runs them

struct Example {
  const char *name;
  const char *dir;
  Picos duration;
};

void PrintTo(const Example &row, std::ostream *os) {
  *os << row.name;
}

const Example kExamples[] = {
    {"jog", "jog", ms(4000)},
    {"horizontal_scan", "horizontal-scan", ms(3000)},
    {"vertical_scan", "vertical-scan", ms(5000)},
    {"end_switch", "end-switch", ms(6000)},
    {"stop_all", "stop-all", ms(4500)},
    {"demo", "demo", ms(8000)},
};

class ExampleExactness : public ::testing::TestWithParam<Example> {};

TEST_P(ExampleExactness, SameWithAndWithoutTheSkip) {
  const Example &ex = GetParam();
  const std::string dir = std::string(EXAMPLES_DIR) + "/" + ex.dir;
  std::ifstream frames_in(dir + "/frames.log"), switches_in(dir + "/switches.txt");
  ASSERT_TRUE(frames_in && switches_in) << "missing scenario files in " << dir;
  const auto frames = vboard::cli::read_candump(frames_in, "frames.log");
  const auto events = vboard::cli::read_switch_events(switches_in, "switches.txt");
  const Drive drive = [&](Board &b) {
    for (const auto &f : frames) b.inject_can_frame(f.at, f.frame);
    for (const auto &e : events) b.set_switch_at(e.at, e.pin, e.level);
    b.run_until(ex.duration);
  };
  expect_same(ex.name, drive, true);
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleExactness, ::testing::ValuesIn(kExamples), RowName());

// --- jog, stop and switch sequences, some with HAL_Delay's skip-ahead off in both runs

struct Step {
  Picos at;
  enum Kind { kFrame, kSwitch, kRunTo } kind;
  Command cmd;
  int pin;
  bool free;
};

Step frame(Picos at, const Command &c) {
  return {at, Step::kFrame, c, 0, true};
}
Step sw(Picos at, int pin, bool free) {
  return {at, Step::kSwitch, {}, pin, free};
}
// Ends a run() there, as a test driving the board in pieces does.
Step cut(Picos at) {
  return {at, Step::kRunTo, {}, 0, true};
}

struct Sequence {
  const char *name;
  std::vector<Step> steps;
  Picos end;
  bool delay_skip;
  bool expect_repeats;
  double min_repeated = 0;  // share of the instructions, where the jog itself must repeat
};

void PrintTo(const Sequence &row, std::ostream *os) {
  *os << row.name;
}

const Sequence kSequences[] = {
    {"rest_only", {}, ms(300), true, true},
    {"jog_x_then_stop",
     {frame(ms(50), manual(120, 0)), frame(ms(250), Command{0, 3, 0, 0, 0})},
     ms(400),
     true,
     true},
    {"jog_reversals",
     {frame(ms(20), manual(100, 0)), frame(ms(90), manual(-100, 0)), frame(ms(160), manual(0, 90)),
      frame(ms(230), manual(0, -200)), frame(ms(300), manual(0, 0))},
     ms(400),
     true,
     true},
    {"jog_into_engaged_switch",
     {sw(ms(10), kLeft, false), frame(ms(30), manual(0, 150)), sw(ms(120), kLeft, true),
      sw(ms(200), kLeft, false), frame(ms(260), manual(0, 0))},
     ms(350),
     true,
     true},
    {"switches_toggling_at_rest",
     {sw(ms(20), kForward, false), sw(ms(21), kBackward, false), sw(ms(60), kForward, true),
      sw(ms(61), kBackward, true), sw(ms(90), kRight, false), sw(ms(140), kRight, true)},
     ms(200),
     true,
     true},
    {"stop_modes_and_back",
     {frame(ms(20), Command{0, 9, 0, 0, 0}), frame(ms(80), manual(200, 0)),
      frame(ms(130), Command{0, 255, 0, 0, 0}), frame(ms(200), manual(0, 0))},
     ms(300),
     true,
     true},
    {"runs_cut_into_pieces",
     {frame(ms(20), manual(80, 0)), cut(ms(33)), cut(ms(34)), frame(ms(60), manual(0, 0)),
      cut(ms(61)), cut(ms(101)), cut(ms(150))},
     ms(200),
     true,
     true},
    // Jogging passes read TIM4's running counter; they repeat between the timer's edges.
    {"jog_x_steadily", {frame(ms(5), manual(100, 0))}, ms(400), true, true, 0.8},
    {"jog_both_axes", {frame(ms(5), manual(150, -120))}, ms(300), true, true, 0.8},
    // Runs that end at every phase of the jogging pass (91 instructions, 2843.75 ns), seven
    // passes and 30 ns apart: the end of a run stops the pass after the repeated ones at a
    // block boundary, which the last whole pass before it may repeat to only if the counter's
    // register and flags have been rewritten by then.
    {"jog_cut_at_every_phase_of_a_pass",
     [] {
       std::vector<Step> steps = {frame(ms(5), manual(100, 0))};
       for (uint64_t i = 1; i <= 192; ++i) steps.push_back(cut(ms(30) + i * 19'936'250));
       return steps;
     }(),
     ms(40), true, true, 0.5},
    // Retuned to a shorter period at odd moments, while the counter may stand above the new
    // reload: the setter's compare goes the other way in that pass, which must run.
    {"jog_retuned_shorter_while_counting",
     {frame(ms(5), manual(12, 0)), frame(ms(60) + us(333), manual(250, 0)),
      frame(ms(90) + us(777), manual(15, 0)), frame(ms(150) + us(123), manual(240, 0)),
      frame(ms(151) + us(61), manual(7, 0)), frame(ms(200) + us(999), manual(255, 0))},
     ms(300),
     true,
     true,
     0.5},
    {"jog_retuned_with_delay_executed",
     {frame(ms(5), manual(0, 9)), frame(ms(40) + us(517), manual(0, -230)),
      frame(ms(41) + us(3), manual(0, 11)), frame(ms(90), manual(0, 200))},
     ms(150),
     false,
     true,
     0.5},
    {"scan_with_delay_executed",
     {frame(ms(20), scan(1, 2)), frame(ms(250), Command{0, 3, 0, 0, 0})},
     ms(320),
     false,
     true},
    {"end_switch_in_scan_delay_executed",
     {frame(ms(10), scan(2, 2)), sw(ms(60), kBackward, false), sw(ms(120), kBackward, true)},
     ms(250),
     false,
     true},
};

class SequenceExactness : public ::testing::TestWithParam<Sequence> {};

// The steps of a sequence; `tail` runs the board from the last one to the end.
Drive sequence_drive(const Sequence &seq, const std::function<void(Board &, Picos)> &tail) {
  return [&seq, tail](Board &b) {
    b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
    for (const Step &s : seq.steps) {
      switch (s.kind) {
        case Step::kFrame:
          b.inject_can_frame(s.at, command_frame(s.cmd));
          break;
        case Step::kSwitch:
          b.set_switch_at(s.at, s.pin, s.free);
          break;
        case Step::kRunTo:
          b.run_until(s.at);
          break;
      }
    }
    tail(b, seq.end);
  };
}

TEST_P(SequenceExactness, SameWithAndWithoutTheSkip) {
  const Sequence &seq = GetParam();
  const Drive drive = sequence_drive(seq, [](Board &b, Picos end) { b.run_until(end); });
  expect_same(seq.name, drive, seq.expect_repeats, seq.delay_skip, seq.min_repeated);
}

// The live loop's slices: up to a millisecond, ending off the cycle grid, each run going on to
// the first event at or after its end. The same as one run, with as many passes repeated.
TEST_P(SequenceExactness, SameInTheLiveLoopsSlices) {
  const Sequence &seq = GetParam();
  const Outcome whole =
      run(seq.name, sequence_drive(seq, [](Board &b, Picos end) { b.run_until(end); }), true,
          seq.delay_skip);
  const Outcome sliced = run(std::string(seq.name) + "_sliced",
                             sequence_drive(seq,
                                            [](Board &b, Picos end) {
                                              uint64_t x = 0x2545F4914F6CDD1Dull;
                                              while (b.now() < end) {
                                                x ^= x << 13;
                                                x ^= x >> 7;
                                                x ^= x << 17;
                                                const Picos from =
                                                    std::min(end, b.now() + us(200) + x % us(800));
                                                b.run_to_event(from, std::min(end, from + ms(1)));
                                              }
                                            }),
                             true, seq.delay_skip);
  expect_equal(sliced, whole);
  EXPECT_GE(sliced.repeated * 100, whole.repeated * 95)
      << "the slices cost the skip passes that one run repeats";
}

INSTANTIATE_TEST_SUITE_P(Sequences, SequenceExactness, ::testing::ValuesIn(kSequences), RowName());

// A run that stops on a condition stops at the same instruction either way.
TEST(PassSkipExactness, ConditionStopsAtTheSameInstruction) {
  const Drive drive = [](Board &b) {
    b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
    // At rest, checked once a millisecond: passes repeat between the checks.
    b.run_until([&] { return b.now() >= ms(30) + 777; }, ms(100), ms(1));
    b.inject_can_frame(ms(40), command_frame(manual(100, 0)));
    b.run_until([&] { return b.rising_edges(Port::B, kXStep) >= 5; }, ms(200), us(10));
    b.run_until([&] { return b.now() >= ms(47) + 123; }, ms(200), us(3));
  };
  expect_same("condition", drive, true);
}

// --- the soak modes, shortened: full bus load with frames the firmware must drop mixed in,
// end switches engaging now and then, driven in 50 ms pieces

class SoakExactness : public ::testing::TestWithParam<SoakMode> {};

TEST_P(SoakExactness, SameWithAndWithoutTheSkip) {
  const SoakMode &m = GetParam();
  const Drive drive = [&](Board &b) {
    std::mt19937 rng(m.seed);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
    Picos wire = b.now();
    const Picos end = wire + ms(1500);
    while (wire < end) {
      const Picos chunk_end = std::min(wire + ms(50), end);
      if (uniform(0, 2) == 0) {
        const int pin = kSwitches[uniform(0, 3)];
        const Picos t = wire + ms(static_cast<uint64_t>(uniform(1, 40)));
        b.set_switch_at(t, pin, false);
        b.set_switch_at(t + ms(static_cast<uint64_t>(uniform(1, 100))), pin, true);
      }
      while (wire < chunk_end) {
        CanFrame f;
        if (uniform(0, 4) >= 2) {
          Command c;
          c.mode = static_cast<uint8_t>(uniform(m.mode_lo, m.mode_hi));
          c.leg = static_cast<uint8_t>(uniform(1, 255));
          c.x = uniform(-255, 255);
          c.y = uniform(-255, 255);
          f = command_frame(c);
        } else {
          f.id = static_cast<uint32_t>(uniform(0x11, 0x7FF));
          f.dlc = 8;
          for (uint8_t &d : f.data) d = static_cast<uint8_t>(uniform(0, 255));
        }
        // Gaps between frames, so that some passes at rest or in stop mode can repeat.
        wire = b.inject_can_frame(wire, f) + us(static_cast<uint64_t>(uniform(0, 2000)));
      }
      b.run_until(wire);
    }
    b.run_for(ms(20));
  };
  expect_same(m.name, drive, false);
}

INSTANTIATE_TEST_SUITE_P(Soaks, SoakExactness, ::testing::ValuesIn(kSoakModes), RowName());

}  // namespace
