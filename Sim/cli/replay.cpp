// The start of a replayed capture and the frames it lost to a controller that did not listen.
#include "replay.h"

#include <algorithm>
#include <cstdio>

namespace vboard::cli {
namespace {

// Early frames that get a warning of their own; with five in the list, three are spelled out and
// one last line counts the other 2.
constexpr std::size_t kNamedEarly = 3;
constexpr uint32_t kCommandId = 0x10;
constexpr int kStartPin = 14;  // PB14, the drivers' common start line

std::string secs(Picos t) {
  char b[32];
  // Picoseconds to seconds: 2,500,000,000 gives "0.002500 s".
  std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) / 1e12);
  return b;
}

}  // namespace

// Runs the probe from one stop to the next in time order, resetting it at each stop before
// `limit`, and returns the first rise it finds. No rise by `limit` gives nullopt.
std::optional<Picos> start_line_rise(Board &probe, const std::vector<Picos> &resets, Picos limit) {
  std::vector<Picos> stops(resets);
  // `limit` is a stop too, so the stretch after the last reset is also run.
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

namespace {

// All eight data bytes are compared whatever the dlc, so bytes beyond it must match too.
bool same_frame(const CanFrame &a, const CanFrame &b) {
  return a.id == b.id && a.extended == b.extended && a.remote == b.remote && a.dlc == b.dlc &&
         std::equal(a.data, a.data + 8, b.data);
}

}  // namespace

EarlyCommands::EarlyCommands(Board &board) {
  // The callback holds only a weak reference: once the list is gone, it does nothing.
  const std::weak_ptr<std::vector<Early>> early = early_;
  board.on_can_frame([&board, early](const CanFrame &f, Picos start, Picos) {
    const auto list = early.lock();
    if (!list) return;
    for (Early &e : *list) {
      // Identical frames are told apart by order alone: each one that goes through settles the
      // oldest open entry, hence the return below.
      if (e.through || !same_frame(e.frame, f)) continue;
      e.through = true;
      e.through_at = start;
      e.seen = board.soc().can_listening();
      return;
    }
  });
}

void EarlyCommands::offered(const Board &board, const TimedFrame &f) {
  const CanFrame &c = f.frame;
  // Only standard-format command frames offered while the controller is not listening are kept.
  if (c.extended || c.id != kCommandId || board.soc().can_listening()) return;
  early_->push_back({f.line, c, board.now()});
}

std::vector<std::string> EarlyCommands::warnings(const std::string &log) const {
  std::vector<std::string> out;
  uint64_t more = 0;
  for (const Early &e : *early_) {
    if (out.size() == kNamedEarly) {
      ++more;
      continue;
    }
    const std::string head = "warning: " + log + ":" + std::to_string(e.line) +
                             ": the command frame (0x010) at " + secs(e.offered) +
                             " came before the controller listened (it takes part in the bus "
                             "once its set-up is done)";
    // `seen` means something only once `through` is set, so this case comes first.
    if (!e.through) {
      out.push_back(head + " and had not gone through by the end");
    } else if (e.seen) {
      out.push_back(head +
                    "; unacknowledged, the sender repeated it until the controller took "
                    "it at " +
                    secs(e.through_at));
    } else {
      out.push_back(head + "; another node acknowledged it at " + secs(e.through_at) +
                    ": the firmware never saw it");
    }
  }
  if (more) {
    out.push_back("warning: " + std::to_string(more) +
                  " more command frame(s) came before the controller listened");
  }
  return out;
}

}  // namespace vboard::cli
