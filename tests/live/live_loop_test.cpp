// The live run loop against the front-end contract: a service that holds the core stops
// emulated time, hears of a halt once, can end the run; an unpaced run never waits; switch
// lines typed while live; the status line shows what the pins do.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "board_support.h"
#include "live.h"
#include "summary.h"

namespace {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary
using vboard::Service;
using vboard::StopReason;
using vboard::cli::LiveOptions;
using vboard::cli::run_live;

// A front-end with no descriptors that records what the loop told it and answers as set.
class FakeService : public Service {
 public:
  void add_fds(std::vector<pollfd> &) override {}
  void serve(const pollfd *, std::size_t) override {
    ++serves;
    if (on_serve) on_serve();
  }
  bool lets_run() const override { return running; }
  void on_stop(StopReason why) override { stops.push_back(why); }
  bool wants_exit() const override { return exit; }

  bool running = true;
  bool exit = false;
  int serves = 0;
  std::vector<StopReason> stops;
  std::function<void()> on_serve;
};

class LiveLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = load_board();
    ASSERT_NE(board, nullptr);
    board->run_until([&] { return board->pin(Port::B, kStart); }, ms(50), us(2));
  }
  LiveOptions unpaced(Picos span) const {
    LiveOptions o;
    o.paced = false;
    o.has_end = true;
    o.end = board->now() + span;
    o.notes = nullptr;
    return o;
  }
  std::unique_ptr<Board> board;
};

TEST_F(LiveLoopTest, HeldCoreLetsNoTimePassAndTheRunResumesWhereItStood) {
  FakeService s;
  s.running = false;
  const Picos held_at = board->now();
  s.on_serve = [&] {
    if (s.running) return;
    EXPECT_EQ(board->now(), held_at) << "emulated time moved while the service held the core";
    if (s.serves == 5) s.running = true;  // the debugger lets go
  };
  const auto r = run_live(*board, unpaced(ms(20)), {&s});
  EXPECT_EQ(r.ended_by, "time");
  EXPECT_GE(r.emulated, ms(20));
  EXPECT_GE(s.serves, 5);
}

TEST_F(LiveLoopTest, WantsExitEndsTheRunAtOnce) {
  FakeService s;
  s.on_serve = [&] { s.exit = s.serves >= 3; };
  const auto r = run_live(*board, unpaced(10 * vboard::kPicosPerSecond), {&s});
  EXPECT_EQ(r.ended_by, "service");
  EXPECT_LE(r.emulated, ms(5)) << "the run went on after the service asked to end it";
}

TEST_F(LiveLoopTest, HaltIsReportedOnceAndTimeRunsOnForThePeripherals) {
  FakeService s;
  s.on_serve = [&] {
    if (s.serves == 3) board->force_hardfault();
  };
  const auto r = run_live(*board, unpaced(ms(20)), {&s});
  ASSERT_TRUE(board->halted());
  ASSERT_EQ(s.stops.size(), 1u);
  EXPECT_EQ(s.stops[0], StopReason::kHalted);
  EXPECT_GE(r.emulated, ms(20));
}

TEST_F(LiveLoopTest, UnpacedRunNeverWaits) {
  FakeService s;
  const auto r = run_live(*board, unpaced(ms(200)), {&s});
  EXPECT_EQ(r.idle_s, 0.0);
  EXPECT_GE(r.emulated, ms(200));
}

// The live loop runs the board as one run of fixed length does: the same instructions, time,
// pulses and summary, with as many passes repeated.
struct ExactRow {
  const char *name;
  bool paced;
  Command command;
};

void PrintTo(const ExactRow &row, std::ostream *os) {
  *os << row.name;
}

const ExactRow kExactRows[] = {
    {"rest", true, Command{0, 3, 0, 0, 0}},
    {"jog_1200_hz", true, manual(120, 0)},
    {"horizontal_scan", true, scan(1, 4)},
    {"jog_unpaced", false, manual(-90, 140)},
};

class LiveExactnessTest : public ::testing::TestWithParam<ExactRow> {};

TEST_P(LiveExactnessTest, SameAsAPlainRunWithAsManyPassesRepeated) {
  const ExactRow &row = GetParam();
  std::unique_ptr<Board> plain = load_board(), live = load_board();
  ASSERT_TRUE(plain && live);
  for (Board *b : {plain.get(), live.get()}) {
    b->run_until(ms(5));
    b->inject_can_frame(ms(5), command_frame(row.command));
  }
  const Picos end = ms(400) + 123'456;
  plain->run_until(end);
  LiveOptions o;
  o.paced = row.paced;
  o.has_end = true;
  o.end = end;
  o.notes = nullptr;
  run_live(*live, o, {});
  EXPECT_EQ(live->instructions(), plain->instructions());
  EXPECT_EQ(live->now(), plain->now());
  EXPECT_EQ(live->history(Port::B, kXStep).rises, plain->history(Port::B, kXStep).rises);
  EXPECT_EQ(live->history(Port::B, kYStep).rises, plain->history(Port::B, kYStep).rises);
  EXPECT_EQ(vboard::cli::run_summary(*live), vboard::cli::run_summary(*plain));
  EXPECT_GE(live->cpu().repeated_instructions() * 100, plain->cpu().repeated_instructions() * 95);
}

INSTANTIATE_TEST_SUITE_P(Live, LiveExactnessTest, ::testing::ValuesIn(kExactRows), RowName{});

TEST_F(LiveLoopTest, PacedRunKeepsToTheWallClock) {
  LiveOptions o = unpaced(ms(300));
  o.paced = true;
  const auto r = run_live(*board, o, {});
  // Only a gross error fails: the machine is shared.
  EXPECT_GT(r.wall_s, 0.25);
  EXPECT_LT(r.wall_s, 1.0);
  EXPECT_GT(r.idle_s, 0.0);
}

struct SwitchRow {
  const char *name;
  const char *line;
  bool ok;
  int pin;
  bool level;
};

void PrintTo(const SwitchRow &row, std::ostream *os) {
  *os << row.name;
}

const SwitchRow kSwitchLines[] = {
    {"engage", "PB9 0", true, 9, false},
    {"free_word", "PB0 free", true, 0, true},
    {"engaged_word", "PB8 engaged", true, 8, false},
    {"extra_spaces", "  PB1   1 ", true, 1, true},
    {"not_a_switch", "PB6 0", false, 0, false},
    {"no_level", "PB9", false, 0, false},
    {"with_time", "1.5s PB9 0", false, 0, false},
    {"bad_level", "PB9 2", false, 0, false},
};

class LiveSwitchTest : public ::testing::TestWithParam<SwitchRow> {};

TEST_P(LiveSwitchTest, ReadsPinAndLevelWithoutATime) {
  const SwitchRow &r = GetParam();
  int pin = -1;
  bool level = false;
  std::string error;
  ASSERT_EQ(vboard::cli::parse_live_switch(r.line, &pin, &level, &error), r.ok) << error;
  if (r.ok) {
    EXPECT_EQ(pin, r.pin);
    EXPECT_EQ(level, r.level);
  } else {
    EXPECT_NE(error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Live, LiveSwitchTest, ::testing::ValuesIn(kSwitchLines), RowName{});

// A line typed on standard input while live: an end switch or the bus's receive line, applied
// at once; anything else is refused with a reason and changes nothing.
struct LiveLineRow {
  const char *name;
  const char *line;
  bool ok;
  Port port;  // the pin the line moves, and its level afterwards
  int pin;
  bool level;
};

void PrintTo(const LiveLineRow &row, std::ostream *os) {
  *os << row.name;
}

const LiveLineRow kLiveLines[] = {
    {"switch", "PB9 0", true, Port::B, 9, false},
    {"bus_dominant", "CANRX dominant", true, Port::A, 11, false},
    {"bus_by_pin", "PA11 0", true, Port::A, 11, false},
    {"bus_released_after_dominant", "CANRX dominant\nCANRX released", true, Port::A, 11, true},
    {"comment", "# PB9 0", true, Port::B, 9, true},
    {"not_an_input", "PB11 0", false, Port::B, 9, true},
    {"bad_bus_level", "CANRX maybe", false, Port::A, 11, true},
};

class LiveLineTest : public LiveLoopTest, public ::testing::WithParamInterface<LiveLineRow> {};

TEST_P(LiveLineTest, AppliesOrRefusesWithAReason) {
  const LiveLineRow &r = GetParam();
  std::istringstream lines(r.line);
  bool ok = true;
  std::string error;
  for (std::string l; std::getline(lines, l);) ok = vboard::cli::apply_live_line(*board, l, &error);
  EXPECT_EQ(ok, r.ok) << error;
  EXPECT_EQ(error.empty(), r.ok) << error;
  EXPECT_EQ(board->pin(r.port, r.pin), r.level);
  board->run_for(ms(5));  // the board runs on with it
  EXPECT_FALSE(board->halted());
}

INSTANTIATE_TEST_SUITE_P(Live, LiveLineTest, ::testing::ValuesIn(kLiveLines), RowName{});

TEST_F(LiveLoopTest, StatusLineShowsRateDirectionPositionSwitchesAndMode) {
  board->inject_can_frame(board->now(), command_frame(Command{0, 0, 120, 0, 0}));
  board->set_switch(8, false);
  board->run_for(ms(100));
  const std::string s = vboard::cli::status_text(*board, 117, -3, 0.0);
  EXPECT_NE(s.find("X forward    1200 Hz     +117"), std::string::npos) << s;
  EXPECT_NE(s.find("Y left       0 Hz       -3"), std::string::npos) << s;
  EXPECT_NE(s.find("PB8 ENGAGED"), std::string::npos) << s;
  EXPECT_NE(s.find("PB9 free"), std::string::npos) << s;
  EXPECT_NE(s.find("| manual |"), std::string::npos) << s;
  EXPECT_NE(s.find("real time"), std::string::npos) << s;
  EXPECT_NE(vboard::cli::status_text(*board, 0, 0, 0.3).find("BEHIND 300 ms"), std::string::npos);
}

}  // namespace
