// Parsers for what the `vboard` runner reads: durations, candump logs of CAN frames and the
// switch-event files that move the end switches.
#pragma once

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/scheduler.h"
#include "vboard/soc.h"

namespace vboard::cli {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest run the board takes: a day of emulated time.
constexpr Picos kMaxRun = 86'400ull * kPicosPerSecond;

// "10s", "250ms", "1.5s", "20us", "100ns" as picoseconds. The unit is required.
Picos parse_duration(const std::string &text);

struct TimedFrame {
  Picos at = 0;  // the stamp as emulated time (0 when the stamp is beyond kMaxRun)
  CanFrame frame;
  std::string iface;
  uint64_t stamp_s = 0;  // the stamp as written: whole seconds ...
  Picos stamp_frac = 0;  // ... and the fraction, in picoseconds
  int line = 0;          // line number in its file (0 for a single parsed line)
};

// One candump log line, "(1.250000) can0 010#0001780000000000", optionally followed by the
// direction flag that python-can's log writer adds, 'R' (received) or 'T' (transmitted). A
// 3-digit id is standard, an 8-digit id extended; "#R" (optionally "#R<dlc>") is a remote
// frame; fewer data bytes give a lower DLC; '.' is allowed between whole bytes.
TimedFrame parse_candump_line(const std::string &line);
// Every frame of a log, in file order; blank lines are skipped. Errors name the line.
std::vector<TimedFrame> read_candump(std::istream &in, const std::string &name);

// How the stamps of a log become emulated time. kAuto keeps stamps that fit a run (a log timed
// from its start) and times a log of absolute (epoch) stamps from its earliest frame;
// kFirstFrame always times it from its earliest frame; kAbsolute keeps every stamp.
enum class CanTime { kAuto, kFirstFrame, kAbsolute };

struct CanLogOptions {
  CanTime time = CanTime::kAuto;
  std::string iface;  // keep only this interface's frames; empty: all
  // Where the earliest frame of a log timed from its first frame goes (--can-offset); none:
  // once the controller listens. Given, it times any log from its first frame.
  std::optional<Picos> offset;
};

// Applies the interface filter and the time base; what a person should know about it (the
// time base chosen, several interfaces) is appended to *notes. A log timed from its first
// frame comes back with times relative to that frame (the earliest at 0 s) and *from_first
// set: the caller places it. Throws ParseError for an absolute stamp beyond kMaxRun, an
// interface that the log never names, or an offset with kAbsolute.
std::vector<TimedFrame> select_frames(std::vector<TimedFrame> frames, const CanLogOptions &opt,
                                      const std::string &name, std::vector<std::string> *notes,
                                      bool *from_first = nullptr);

struct SwitchEvent {
  Picos at = 0;
  int pin = 0;          // PB number: 0, 1, 8 or 9
  bool level = true;    // for the CAN receive line: true = released (recessive)
  bool can_rx = false;  // the CAN receive line (PA11) instead of a switch
  int line = 0;
};

// One line of a switch-event file, "1.5s PB9 0" (time with unit, pin, level 0/1 or
// engaged/free), or "0s CANRX dominant" / "9.5ms CANRX released" that holds the bus's receive
// line dominant (a shorted bus) and lets it go, with '#' starting a comment. Returns false for
// a blank or comment line.
bool parse_switch_line(const std::string &line, SwitchEvent *out);
std::vector<SwitchEvent> read_switch_events(std::istream &in, const std::string &name);

// The whole of an input file; throws ParseError naming it when it is a directory, missing or
// unreadable.
std::string read_input_file(const std::string &path);

}  // namespace vboard::cli
