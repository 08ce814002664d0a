// An expectation file checked against a capture of a board's pins: which capture channel is
// which pin, where the scenario's time starts (the start line's first rise), and the
// tolerances that a real board on a bench needs on top of a line's own.
#pragma once

#include <istream>
#include <string>
#include <utility>
#include <vector>

#include "capture.h"
#include "expectation.h"
#include "verdict.h"

namespace expect {

// Capture channel -> pin, as "D0=PB6,D1=PB13" on a command line or one "D0=PB6" (or "D0 PB6")
// a line in a map file ('#' starts a comment).
struct ChannelMap {
  struct Entry {
    std::string channel;
    int port = 1, pin = 0;
  };
  std::vector<Entry> entries;
};
ChannelMap parse_channel_map(const std::string &text);                   // CaptureError
ChannelMap read_channel_map(std::istream &in, const std::string &name);  // CaptureError

// What a real board adds to a run's uncertainty: its clock off by up to `clock` (a fraction: a
// rate by that share, a time T by T * clock) and its frames `latency` late or early (a USB CAN
// adapter, the gap between resetting the board and sending the first frame). The analyser's
// own sample time is taken from the capture.
struct BenchTolerance {
  double clock = 0;
  Picos latency = 0;
};
// "1%" or "±1%" as 0.01.
double parse_clock_error(const std::string &text);  // CaptureError

struct CaptureCheckOptions {
  ChannelMap map;
  // When the start line rises in the scenario's time: the virtual board's release image raises
  // it 173 us after power-on, so the capture's first rise is put there.
  Picos start_rise = 173'000'000;
  BenchTolerance bench;
};

// One verdict per line. Throws CaptureError for a pin a line needs that no channel carries, a
// mapped channel the capture lacks, a start line that never rises in the capture, or a capture
// that ends before a line's time.
std::vector<Verdict> check_capture(const Capture &capture, const std::vector<Expectation> &list,
                                   const CaptureCheckOptions &options);

}  // namespace expect
