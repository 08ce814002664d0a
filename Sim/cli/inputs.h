// Parsers for what the `vboard` runner reads: durations, candump logs of CAN frames and the
// switch-event files that move the end switches.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/scheduler.h"
#include "vboard/soc.h"

namespace vboard::cli {

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "10s", "250ms", "1.5s", "20us", "100ns" as picoseconds. The unit is required.
Picos parse_duration(const std::string &text);

struct TimedFrame {
  Picos at = 0;
  CanFrame frame;
};

// One candump log line, "(1.250000) can0 010#0001780000000000": a 3-digit id is standard, an
// 8-digit id extended; "#R" (optionally "#R<dlc>") is a remote frame; fewer data bytes give a
// lower DLC; '.' between bytes is allowed.
TimedFrame parse_candump_line(const std::string &line);
// Every frame of a log, in file order; blank lines are skipped. Errors name the line.
std::vector<TimedFrame> read_candump(std::istream &in, const std::string &name);

struct SwitchEvent {
  Picos at = 0;
  int pin = 0;  // PB number: 0, 1, 8 or 9
  bool level = true;
};

// One line of a switch-event file, "1.5s PB9 0" (time with unit, pin, level 0/1 or
// engaged/free), with '#' starting a comment. Returns false for a blank or comment line.
bool parse_switch_line(const std::string &line, SwitchEvent *out);
std::vector<SwitchEvent> read_switch_events(std::istream &in, const std::string &name);

}  // namespace vboard::cli
