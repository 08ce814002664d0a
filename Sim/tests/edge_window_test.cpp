// The edge window of a long run: the board drops old edge times but every count stays exact,
// and a question about dropped times is refused, never answered with a wrong number. Each case
// feeds the same edges to a board that keeps everything and one with a window and compares.
// The edges come from the end-switch input PB0, so no firmware image is needed.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "row_name.h"
#include "vboard/board.h"

namespace vboard {
namespace {

constexpr int kPin = 0;  // PB0

struct WindowCase {
  const char *name;
  Picos window;
  Picos first_period;  // between rising edges; each period is this plus step times its index
  Picos step;
  int pulses;
};

void PrintTo(const WindowCase &row, std::ostream *os) {
  *os << row.name;
}

const WindowCase kCases[] = {
    // 1200 pulses/s for 30 s against a 1 s window: most times dropped.
    {"SteadyFastPulses", ms(1000), us(833), 0, 36000},
    // Slowing down: the oldest edges are far apart, the newest keep the last few anyway.
    {"SlowingTrain", ms(50), us(100), us(10), 600},
    // Slower than the window itself: only the kept minimum remains to measure with.
    {"SlowerThanTheWindow", ms(1), ms(3), 0, 500},
};

class EdgeWindow : public ::testing::TestWithParam<WindowCase> {
 protected:
  void SetUp() override {
    const WindowCase &c = GetParam();
    bounded_.set_edge_window(c.window);
    for (Board *b : {&full_, &bounded_}) b->clear_edges();  // the switch's rise at power-up
    Picos t = ms(1);
    for (int i = 0; i < c.pulses; ++i) {
      edge(t, false);
      edge(t + us(20), true);
      rises_.push_back(t + us(20));
      t += c.first_period + c.step * static_cast<Picos>(i);
    }
    edge(t, false);
  }
  void edge(Picos t, bool level) {
    for (Board *b : {&full_, &bounded_}) {
      b->scheduler().advance_to(t);
      b->set_switch(kPin, level);
    }
  }
  uint64_t count(const Board &b, Picos from, Picos to) const {
    return b.rising_edges(Port::B, kPin, from, to);
  }

  Board full_, bounded_;
  std::vector<Picos> rises_;
};

TEST_P(EdgeWindow, CountsStayExactAndDroppedTimesAreRefused) {
  const WindowCase &c = GetParam();
  const PinHistory &h = bounded_.history(Port::B, kPin);
  ASSERT_GT(h.rises_dropped, 0u) << "the case must drop something";
  const auto n = static_cast<uint64_t>(c.pulses);

  EXPECT_EQ(bounded_.rising_edges(Port::B, kPin), n);
  EXPECT_EQ(h.falls, full_.history(Port::B, kPin).falls);
  EXPECT_EQ(h.first_rise, rises_.front());
  EXPECT_EQ(count(bounded_, 0, bounded_.now() + 1), n) << "the whole run is always known";

  // Over the kept times, the same answers as a board that keeps everything.
  for (Picos from : {h.kept_from, h.rises.front(), h.rises[h.rises.size() / 2]}) {
    EXPECT_EQ(count(bounded_, from, bounded_.now()), count(full_, from, full_.now()));
    EXPECT_EQ(count(bounded_, 0, from), count(full_, 0, from)) << "from the start up to " << from;
  }
  for (int k : {1, 2, 10, static_cast<int>(PinHistory::kMinKeptEdges) - 1}) {
    EXPECT_DOUBLE_EQ(bounded_.frequency_hz(Port::B, kPin, k), full_.frequency_hz(Port::B, kPin, k));
  }
  EXPECT_DOUBLE_EQ(bounded_.current_rate_hz(Port::B, kPin), full_.current_rate_hz(Port::B, kPin));

  // A span starting among the dropped times has no exact answer.
  const Picos dropped = rises_[h.rises_dropped / 2] + 1;
  EXPECT_THROW(count(bounded_, dropped, bounded_.now()), DroppedEdgesError);
  EXPECT_THROW(bounded_.frequency_hz(Port::B, kPin, static_cast<int>(h.rises.size())),
               DroppedEdgesError);
  EXPECT_EQ(count(full_, dropped, full_.now()), n - h.rises_dropped / 2 - 1) << "the reference";

  // Memory: at most two windows of edges plus the kept minimum.
  const Picos min_period = c.first_period;
  const size_t bound =
      2 * static_cast<size_t>(c.window / min_period) + 2 + PinHistory::kMinKeptEdges;
  EXPECT_LE(h.rises.size(), bound);
  EXPECT_LE(h.fall_times.size(), bound);
  // Every rising edge at or after kept_from is still there.
  size_t expect_kept = 0;
  for (Picos t : rises_) expect_kept += t >= h.kept_from;
  EXPECT_LE(expect_kept, h.rises.size());
  EXPECT_EQ(h.rises.back(), rises_.back());
}

INSTANTIATE_TEST_SUITE_P(Trains, EdgeWindow, ::testing::ValuesIn(kCases), test_support::RowName());

TEST(EdgeWindowOff, KeepsEveryTimeAndClearStartsAfresh) {
  Board b;
  b.clear_edges();
  for (int i = 0; i < 300; ++i) {
    b.scheduler().advance_to(ms(1) + ms(10) * static_cast<Picos>(i));
    b.set_switch(kPin, i % 2 == 1);
  }
  const PinHistory &h = b.history(Port::B, kPin);
  EXPECT_EQ(h.rises.size(), 150u);
  EXPECT_EQ(h.kept_from, 0u);
  EXPECT_EQ(b.rising_edges(Port::B, kPin, ms(1), ms(101)), 5u);
  b.set_edge_window(ms(5));
  b.clear_edges();
  EXPECT_EQ(b.rising_edges(Port::B, kPin), 0u);
  EXPECT_EQ(b.history(Port::B, kPin).rises_dropped, 0u);
}

}  // namespace
}  // namespace vboard
