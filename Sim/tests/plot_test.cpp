// The motion plot: position and rate per bin from known edge lists, the pins' sign conventions
// and switch spans as the recorder sees them on the firmware image, and an SVG a browser opens.
#include "command_bytes.h"
#include "plot.h"
#include "row_name.h"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace vboard::cli {
namespace {

// A regular pulse train: `count` rising edges `period` apart from `first`, each a `delta` step.
struct Train {
  Picos first, period;
  int count, delta;
};

std::vector<StepEdge> edges_of(const std::vector<Train> &trains) {
  std::vector<StepEdge> e;
  for (const Train &t : trains)
    for (int i = 0; i < t.count; ++i)
      e.push_back({t.first + static_cast<Picos>(i) * t.period, t.delta});
  return e;
}

struct BinCase {
  const char *name;
  std::vector<Train> trains;
  Picos end, bin;
  std::vector<int64_t> position;
  std::vector<double> rate;
};

void PrintTo(const BinCase &row, std::ostream *os) {
  *os << row.name;
}

const BinCase kBins[] = {
    {"no_edges", {}, ms(30), ms(10), {0, 0, 0}, {0, 0, 0}},
    // Edges at 0.5 .. 29.5 ms: the train fills the first bin from 0.5 ms, and it is still
    // running at the end of the run.
    {"steady_forward", {{us(500), ms(1), 30, +1}}, ms(30), ms(10), {10, 20, 30}, {950, 1000, 1000}},
    // The train runs on without a gap while the direction flips at 10 ms.
    {"reverses_midway",
     {{us(500), ms(1), 10, +1}, {us(10'500), ms(1), 10, -1}},
     ms(20),
     ms(10),
     {10, 0},
     {950, 1000}},
    {"backward_only", {{0, us(400), 25, -1}}, ms(10), ms(10), {-25}, {2500}},
    // One edge alone gives no interval, so no rate, but it is a step.
    {"single_edge", {{ms(3), ms(1), 1, -1}}, ms(20), ms(10), {-1, -1}, {0, 0}},
    // An edge on a bin boundary counts in the bin it starts; one at the end of the run counts.
    {"edge_on_boundary",
     {{ms(5), ms(5), 2, +1}, {ms(20), ms(1), 1, +1}},
     ms(20),
     ms(10),
     {1, 3},
     {100, 100}},
    // 25 ms: the last bin is 5 ms wide and its rate is taken over those 5 ms.
    {"short_last_bin", {{0, ms(1), 26, +1}}, ms(25), ms(10), {10, 20, 26}, {1000, 1000, 1000}},
    // One 30 ms interval spread over the four bins it touches: 1/30 ms = 33.3 pulses/s, and
    // the run ends before a second such interval would.
    {"long_gap",
     {{ms(1), ms(30), 2, +1}},
     ms(40),
     ms(10),
     {1, 1, 1, 2},
     {30, 1000.0 / 30, 1000.0 / 30, 1000.0 / 30}},
    // Six pulses 1 ms apart, then nothing: each pulse counts for its own period, 6 ms at
    // 1000/s in the first bin, and the axis has stopped after that.
    {"stops", {{0, ms(1), 6, +1}}, ms(30), ms(10), {6, 6, 6}, {600, 0, 0}},
    // The firmware's 999.7 pulses/s (a period of 3201 timer counts at 3.2 MHz).
    {"scan_rate",
     {{0, 1'000'312'500, 40, +1}},
     ms(30),
     ms(10),
     {10, 20, 30},
     {
         3'200'000.0 / 3201,
         3'200'000.0 / 3201,
         3'200'000.0 / 3201,
     }},
};

class Bins : public ::testing::TestWithParam<BinCase> {};

TEST_P(Bins, PositionAndRate) {
  const BinCase &c = GetParam();
  const std::vector<StepEdge> e = edges_of(c.trains);
  EXPECT_EQ(position_per_bin(e, c.end, c.bin), c.position);
  const std::vector<double> rate = rate_per_bin(e, c.end, c.bin);
  ASSERT_EQ(rate.size(), c.rate.size());
  for (size_t k = 0; k < rate.size(); ++k) EXPECT_NEAR(rate[k], c.rate[k], 1e-6) << "bin " << k;
}

INSTANTIATE_TEST_SUITE_P(Plot, Bins, ::testing::ValuesIn(kBins), test_support::RowName());

TEST(PlotBin, TenMillisecondsUpToTwentySecondsThenAtMostTwoThousandBins) {
  EXPECT_EQ(plot_bin(0), ms(10));
  EXPECT_EQ(plot_bin(20 * kPicosPerSecond), ms(10));
  EXPECT_EQ(plot_bin(20 * kPicosPerSecond + 1), ms(20));
  EXPECT_EQ(plot_bin(100 * kPicosPerSecond), ms(50));
}

TEST(PlotPath, SitsBesideTheVcd) {
  EXPECT_EQ(plot_path_beside("build/demo/trace.vcd"), "build/demo/trace.svg");
  EXPECT_EQ(plot_path_beside("trace"), "trace.svg");
}

// --- the recorder on the firmware image: which way is positive, and the switch spans.

struct JogCase {
  const char *name;
  uint8_t fwd, back, left, right;
  int x_delta, y_delta;  // the sign every recorded edge must carry; 0: no edges
};

void PrintTo(const JogCase &row, std::ostream *os) {
  *os << row.name;
}

const JogCase kJogs[] = {
    {"forward_is_plus_x", 120, 0, 0, 0, +1, 0},
    {"backward_is_minus_x", 0, 120, 0, 0, -1, 0},
    {"left_is_plus_y", 0, 0, 150, 0, 0, +1},
    {"right_is_minus_y", 0, 0, 0, 150, 0, -1},
};

class Recorder : public ::testing::TestWithParam<JogCase> {
 protected:
  void SetUp() override {
    if (!std::ifstream(VBOARD_FIRMWARE_ELF))
      GTEST_SKIP() << "no firmware image at " << VBOARD_FIRMWARE_ELF;
    board.load(VBOARD_FIRMWARE_ELF);
  }
  Board board;
};

void expect_all(const std::vector<StepEdge> &edges, int delta, const char *axis) {
  if (delta == 0) {
    EXPECT_TRUE(edges.empty()) << axis;
    return;
  }
  EXPECT_GT(edges.size(), 50u) << axis;
  for (const StepEdge &e : edges) ASSERT_EQ(e.delta, delta) << axis << " edge at " << e.t;
}

TEST_P(Recorder, JogStepsCarryTheAxisSign) {
  const JogCase &c = GetParam();
  MotionRecorder rec(board);
  board.inject_can_frame(ms(20),
                         testing::command_bytes({0, 0, c.fwd, c.back, c.left, c.right, 0, 0}));
  board.run_until(ms(150));
  const MotionTrace t = rec.trace();
  EXPECT_EQ(t.end, board.now());
  expect_all(t.x, c.x_delta, "X");
  expect_all(t.y, c.y_delta, "Y");
  EXPECT_EQ(t.x.size(), board.rising_edges(Port::B, 6));
  EXPECT_EQ(t.y.size(), board.rising_edges(Port::B, 7));
  ASSERT_TRUE(t.start_raised);
  EXPECT_EQ(t.start_rise, board.history(Port::B, 14).rises.front());
}

INSTANTIATE_TEST_SUITE_P(Plot, Recorder, ::testing::ValuesIn(kJogs), test_support::RowName());

TEST(RecorderSwitches, EngagedSpansCloseWhenFreedOrAtTheEnd) {
  if (!std::ifstream(VBOARD_FIRMWARE_ELF))
    GTEST_SKIP() << "no firmware image at " << VBOARD_FIRMWARE_ELF;
  Board board;
  board.load(VBOARD_FIRMWARE_ELF);
  MotionRecorder rec(board);
  board.set_switch_at(ms(10), 9, false);
  board.set_switch_at(ms(30), 9, true);
  board.set_switch_at(ms(40), 9, false);
  board.set_switch_at(ms(45), 9, true);
  board.set_switch_at(ms(50), 1, false);
  board.run_until(ms(60));
  const MotionTrace t = rec.trace();
  ASSERT_EQ(t.forward.size(), 2u);
  EXPECT_EQ(t.forward[0].from, ms(10));
  EXPECT_EQ(t.forward[0].to, ms(30));
  EXPECT_EQ(t.forward[1].from, ms(40));
  EXPECT_EQ(t.forward[1].to, ms(45));
  ASSERT_EQ(t.right.size(), 1u);
  EXPECT_EQ(t.right[0].from, ms(50));
  EXPECT_EQ(t.right[0].to, board.now()) << "still engaged at the end";
  EXPECT_TRUE(t.backward.empty());
  EXPECT_TRUE(t.left.empty());
}

// --- the SVG document

// Checks that every element opened is closed in order; returns what is wrong, "" if nothing.
std::string unbalanced(const std::string &svg) {
  std::vector<std::string> open;
  for (size_t i = svg.find('<'); i != std::string::npos; i = svg.find('<', i + 1)) {
    const size_t close = svg.find('>', i);
    if (close == std::string::npos) return "unterminated tag at " + std::to_string(i);
    const std::string tag = svg.substr(i + 1, close - i - 1);
    if (tag.find('<') != std::string::npos) return "'<' inside a tag at " + std::to_string(i);
    const bool closing = !tag.empty() && tag[0] == '/';
    const size_t name_from = closing ? 1 : 0;
    const std::string name =
        tag.substr(name_from, tag.find_first_of(" \n/", name_from) - name_from);
    if (name.empty()) return "tag without a name at " + std::to_string(i);
    if (closing) {
      if (open.empty() || open.back() != name) return "</" + name + "> closes nothing open";
      open.pop_back();
    } else if (tag.back() != '/') {
      open.push_back(name);
    }
    i = close;
  }
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// Both axes at the top jog rate for 20 s, direction changing every 0.3 s, with each switch
// engaged once: as many points and shapes as a 20 s run can give.
MotionTrace busy_trace() {
  MotionTrace t;
  t.end = 20 * kPicosPerSecond;
  const Picos period = kPicosPerSecond / 2550;
  for (Picos at = ms(5); at < t.end; at += period) {
    const int delta = (at / ms(300)) % 2 ? -1 : 1;
    t.x.push_back({at, delta});
    t.y.push_back({at + period / 3, -delta});
  }
  t.forward.push_back({ms(1000), ms(1500)});
  t.backward.push_back({ms(3000), ms(3002)});
  t.left.push_back({ms(5000), ms(6000)});
  t.right.push_back({ms(19'000), t.end});
  t.start_raised = true;
  t.start_rise = ms(3);
  return t;
}

TEST(PlotSvg, IsOneSelfContainedWellFormedDocument) {
  const std::string svg = motion_svg(busy_trace(), "run <A&B>", "frames: \"x.log\"");
  ASSERT_EQ(svg.rfind("<svg ", 0), 0u);
  EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n");
  EXPECT_EQ(unbalanced(svg), "");
  EXPECT_NE(svg.find("run &lt;A&amp;B&gt;"), std::string::npos);
  EXPECT_NE(svg.find("&quot;x.log&quot;"), std::string::npos);
  for (const char *label : {"time (s)", "steps, + forward", "steps, + left", "pulses/s",
                            "X axis position", "Y axis position", "X axis pulse rate",
                            "Y axis pulse rate", "start line PB14 rises at 0.003000 s"}) {
    EXPECT_NE(svg.find(label), std::string::npos) << label;
  }
  for (const char *outside : {"<script", "href", "url(", "@font-face", "<image"})
    EXPECT_EQ(svg.find(outside), std::string::npos) << outside;
  // Each engaged span shaded in the two panels of its axis.
  size_t shades = 0;
  for (size_t i = svg.find("fill-opacity=\"0.35\""); i != std::string::npos;
       i = svg.find("fill-opacity=\"0.35\"", i + 1))
    ++shades;
  EXPECT_EQ(shades, 8u);
}

TEST(PlotSvg, TwentySecondsAtFullRateStayWithinAFewHundredKilobytes) {
  const std::string svg = motion_svg(busy_trace(), "busy", "");
  EXPECT_LT(svg.size(), 300'000u);
  std::printf("[ figure ] plot of 20 s at 2550 pulses/s on both axes: %zu bytes\n", svg.size());
}

TEST(PlotSvg, AnIdleRunStillHasItsAxesAndTicks) {
  MotionTrace t;
  t.end = 2 * kPicosPerSecond;
  const std::string svg = motion_svg(t, "idle", "");
  EXPECT_EQ(unbalanced(svg), "");
  EXPECT_NE(svg.find("start line PB14 never rose"), std::string::npos);
  EXPECT_NE(svg.find(">2.0</text>"), std::string::npos) << "a tick at the end of the run";
  EXPECT_NE(svg.find("0 pulses, ends at +0 steps"), std::string::npos);
}

}  // namespace
}  // namespace vboard::cli
