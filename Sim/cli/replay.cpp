// The start of a replayed capture and the frames it lost to a controller that did not listen.
#include "replay.h"

#include <algorithm>
#include <cstdio>

namespace vboard::cli {
namespace {

constexpr std::size_t kNamedEarly = 3;
constexpr uint32_t kCommandId = 0x10;
constexpr int kStartPin = 14;  // PB14, the drivers' common start line

std::string secs(Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) / 1e12);
  return b;
}

}  // namespace

std::optional<Picos> start_line_rise(Board &probe, const std::vector<Picos> &resets, Picos limit) {
  std::vector<Picos> stops(resets);
  stops.push_back(limit);
  std::sort(stops.begin(), stops.end());
  const PinHistory &start = probe.history(Port::B, kStartPin);
  for (Picos stop : stops) {
    if (stop > limit) break;
    // Looked at every 10 us; the rise's own time is exact in the pin's history.
    for (int pass = 0; probe.now() < stop && !start.rose_since_reset && pass < 1000; ++pass) {
      probe.run_until([&start] { return start.rose_since_reset; }, stop - probe.now());
    }
    if (start.rose_since_reset) return start.rise_since_reset;
    if (stop < limit) probe.reset();
  }
  return std::nullopt;
}

Picos replay_start(Picos rise, const CanFrame &first) {
  return rise + Board::can_frame_span(first);
}

void EarlyCommands::offered(const Board &board, const TimedFrame &f) {
  const CanFrame &c = f.frame;
  if (c.extended || c.id != kCommandId || board.soc().can_listening()) return;
  if (early_.size() < kNamedEarly)
    early_.push_back({f.line, board.now()});
  else
    ++more_;
}

std::vector<std::string> EarlyCommands::warnings(const std::string &log) const {
  std::vector<std::string> out;
  for (const Early &e : early_) {
    out.push_back("warning: " + log + ":" + std::to_string(e.line) +
                  ": the command frame (0x010) at " + secs(e.at) +
                  " came before the controller listened (it takes part in the bus once its "
                  "set-up is done): nobody acknowledged it, and the sender repeats it until the "
                  "controller takes it (the CAN bus lines of the summary)");
  }
  if (more_) {
    out.push_back("warning: " + std::to_string(more_) +
                  " more command frame(s) came before the controller listened");
  }
  return out;
}

}  // namespace vboard::cli
