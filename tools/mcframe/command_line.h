// mcframe's command line: turns the integrator's words and numbers into one command frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mcframe/command_frame.h"

namespace mcframe {

// A value read from the command line, or why it was refused (naming the option and its range).
template <typename T>
struct Parsed {
  std::optional<T> value;
  std::string error;
};

// A whole decimal number within min..max, e.g. "--x" "-120" for -255..255.
Parsed<int> parse_integer(const std::string &option, const std::string &text, int min, int max,
                          const std::string &meaning);

// A scan leg with its unit, "2.5s" or "500ms", as a count of 50 ms steps (0..255). A leg that
// is not a whole number of steps is refused rather than rounded: the scan would run a different
// time than the integrator asked for.
Parsed<uint8_t> parse_leg(const std::string &option, const std::string &text);

// A log time stamp in seconds with up to six decimals ("12.5", "1436509052.249713"), in µs.
Parsed<uint64_t> parse_seconds(const std::string &option, const std::string &text);

// What one run of the tool is to do.
struct Request {
  bool help = false;
  CommandFields fields;
  std::vector<std::string> notes;  // hints on what the controller will make of the frame
  std::string log_path;            // empty: no log
  uint64_t at_us = 0;              // time stamp of the log line
  std::string send_iface;          // empty: do not send
};

struct ParseResult {
  Request request;
  std::string error;  // empty when the command line was accepted
  bool ok() const { return error.empty(); }
};

// Reads the arguments after the program name.
ParseResult parse_command_line(const std::vector<std::string> &args);

// The --help text.
const char *usage_text();

// What the controller will do with a manual jog of these demands, where that may surprise:
// a demand inside the dead band, a tie, or two demands of which only one can act.
std::vector<std::string> jog_notes(int x_demand, int y_demand);

}  // namespace mcframe
