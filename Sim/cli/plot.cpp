// The plot's data: recording the pins during a run and reducing the edges to one point per bin.
// The drawing is in plot_svg.cpp.
#include "plot.h"

#include <algorithm>

namespace vboard::cli {

namespace {

// The pins of the axes table: X steps on PB6 with its direction on PB13 (set: forward), Y on
// PB7 with PB15 (set: right); the start line is PB14.
constexpr int kXStep = 6, kXDir = 13, kYStep = 7, kYDir = 15, kStart = 14;

struct SwitchPin {
  int pin;
  std::vector<Span> MotionTrace::*spans;
};
const SwitchPin kSwitches[] = {
    {9, &MotionTrace::forward},
    {0, &MotionTrace::backward},
    {8, &MotionTrace::left},
    {1, &MotionTrace::right},
};
constexpr size_t kSwitchCount = sizeof kSwitches / sizeof kSwitches[0];

size_t bin_count(Picos end, Picos bin) {
  return bin ? static_cast<size_t>((end + bin - 1) / bin) : 0;
}

}  // namespace

std::vector<int64_t> position_per_bin(const std::vector<StepEdge> &edges, Picos end, Picos bin) {
  std::vector<int64_t> out(bin_count(end, bin));
  int64_t pos = 0;
  size_t i = 0;
  for (size_t k = 0; k < out.size(); ++k) {
    const bool last = k + 1 == out.size();
    // An edge on a boundary starts the next bin; the last bin also takes an edge at `end`.
    const Picos bin_end = last ? end : (k + 1) * bin;
    while (i < edges.size() && (edges[i].t < bin_end || (last && edges[i].t == end)))
      pos += edges[i++].delta;
    out[k] = pos;
  }
  return out;
}

std::vector<double> rate_per_bin(const std::vector<StepEdge> &edges, Picos end, Picos bin) {
  const size_t n = bin_count(end, bin);
  std::vector<double> pulses(n, 0.0);  // the share of each interval that lies in each bin
  for (size_t i = 1; i <= edges.size() && edges.size() >= 2; ++i) {
    // Past the last edge the train is taken to run on for one more interval of the same
    // length: a train still running at the end of the run keeps its rate up to there.
    const bool tail = i == edges.size();
    const Picos a = edges[i - 1].t;
    const Picos length = tail ? a - edges[i - 2].t : edges[i].t - a;
    if (length == 0 || a >= end) continue;
    const Picos b = std::min(a + length, end);
    const double per_ps = 1.0 / static_cast<double>(length);
    for (size_t k = static_cast<size_t>(a / bin); k < n && k * bin < b; ++k) {
      const Picos lo = std::max<Picos>(a, k * bin);
      const Picos hi = std::min<Picos>(b, (k + 1) * bin);
      pulses[k] += static_cast<double>(hi - lo) * per_ps;
    }
  }
  std::vector<double> rate(n);
  for (size_t k = 0; k < n; ++k) {
    const Picos width = std::min<Picos>((k + 1) * bin, end) - k * bin;
    rate[k] = pulses[k] * static_cast<double>(kPicosPerSecond) / static_cast<double>(width);
  }
  return rate;
}

Picos plot_bin(Picos end) {
  constexpr Picos kStep = ms(10);
  constexpr Picos kMaxBins = 2000;
  const Picos wanted = (end + kMaxBins - 1) / kMaxBins;
  return std::max(kStep, (wanted + kStep - 1) / kStep * kStep);
}

std::string plot_path_beside(const std::string &vcd_path) {
  const std::string ext = ".vcd";
  if (vcd_path.size() > ext.size() &&
      vcd_path.compare(vcd_path.size() - ext.size(), ext.size(), ext) == 0)
    return vcd_path.substr(0, vcd_path.size() - ext.size()) + ".svg";
  return vcd_path + ".svg";
}

struct MotionRecorder::State {
  MotionTrace trace;
  bool x_dir = false, y_dir = false;
  bool engaged[kSwitchCount] = {};
  Picos engaged_since[kSwitchCount] = {};

  // The direction level at the moment of a step edge decides which way that step went.
  void on_pin(Port port, int pin, bool level, Picos t) {
    if (port != Port::B) return;
    if (pin == kXDir) {
      x_dir = level;
    } else if (pin == kYDir) {
      y_dir = level;
    } else if (pin == kXStep) {
      if (level) trace.x.push_back({t, x_dir ? 1 : -1});
    } else if (pin == kYStep) {
      if (level) trace.y.push_back({t, y_dir ? -1 : 1});
    } else if (pin == kStart) {
      if (level && !trace.start_raised) {
        trace.start_raised = true;
        trace.start_rise = t;
      }
    } else {
      for (size_t i = 0; i < kSwitchCount; ++i) {
        if (kSwitches[i].pin != pin || engaged[i] == !level) continue;
        if (!level) {
          engaged_since[i] = t;
        } else {
          (trace.*kSwitches[i].spans).push_back({engaged_since[i], t});
        }
        engaged[i] = !level;
      }
    }
  }
};

MotionRecorder::MotionRecorder(Board &board) : board_(board), state_(std::make_shared<State>()) {
  State &s = *state_;
  s.x_dir = board.pin(Port::B, kXDir);
  s.y_dir = board.pin(Port::B, kYDir);
  for (size_t i = 0; i < kSwitchCount; ++i) {
    s.engaged[i] = !board.pin(Port::B, kSwitches[i].pin);
    s.engaged_since[i] = board.now();
  }
  std::shared_ptr<State> shared = state_;
  board.soc().on_pin_change(
      [shared](Port port, int pin, bool level, Picos t) { shared->on_pin(port, pin, level, t); });
}

MotionTrace MotionRecorder::trace() const {
  MotionTrace t = state_->trace;
  t.end = board_.now();
  for (size_t i = 0; i < kSwitchCount; ++i) {
    if (state_->engaged[i]) (t.*kSwitches[i].spans).push_back({state_->engaged_since[i], t.end});
  }
  return t;
}

}  // namespace vboard::cli
