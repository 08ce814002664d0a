// Logic-analyser captures as edge lists per channel: a VCD file (the virtual board's own,
// PulseView's export, `sigrok-cli -O vcd`) or a sigrok session file, which sigrok-cli turns
// into a VCD first.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "expectation.h"

namespace expect {

// A capture that cannot be read or checked: the message says why.
struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CaptureChannel {
  std::string name;
  bool initial = false;                       // the level at the capture's first instant
  std::vector<std::pair<Picos, bool>> edges;  // (time, new level), in time order, changes only
};

struct Capture {
  std::vector<CaptureChannel> channels;
  Picos begin = 0;       // the first time stamp
  Picos end = 0;         // the last time stamp: the capture covers [begin, end]
  Picos resolution = 0;  // one sample (or the timescale's unit where no sample rate is stated)

  const CaptureChannel *find(const std::string &name) const;
};

// Reads one-bit signals of any scope; wider vectors are skipped, 'x' and 'z' read as low.
// Throws CaptureError naming the file and line.
Capture read_vcd(std::istream &in, const std::string &name);

// A file by its contents: a sigrok session (a ZIP archive, "PK" first) is converted with
// `sigrok_cli -i FILE -O vcd` (run without a shell), anything else is read as a VCD.
Capture read_capture(const std::string &path, const std::string &sigrok_cli = "sigrok-cli");

}  // namespace expect
