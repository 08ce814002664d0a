// The grammar of a scenario's expectation file: what the step, direction and start lines must
// show and whether the firmware may halt. Shared by the virtual board's own check and by the
// check of a logic-analyser capture, so both read a file the same way.
#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace expect {

using Picos = uint64_t;
constexpr Picos kPicosPerSecond = 1'000'000'000'000ull;

struct ParseError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "10s", "250ms", "1.5s", "20us", "100ns" as picoseconds, exactly. The unit is required.
Picos parse_time(const std::string &text);
// "<digits>[.<digits>]" times `unit` picoseconds, exactly (no floating point); finer than 1 ps
// is an error. `context` names the field in the message.
Picos decimal_picos(const std::string &num, Picos unit, const std::string &context);

// One line of an expectation file. Grammar (times with a unit, '#' starts a comment):
//   at T AXIS rate HZ [TOL]          AXIS X or Y; the pulse rate at T (0 = not pulsing)
//   at T AXIS direction WAY          X forward|backward, Y right|left
//   at T PIN high|low                PIN P<A-D><0-15>, e.g. PB14
//   between T1 T2 AXIS pulses N [TOL]  rising step edges in [T1, T2)
//   never halted
//   halted [in FUNCTION] [before T]
// TOL is '±N' or '+-N' (absolute) or '±N%' (of the expected value); without one a rate must be
// within 1 % and a count exact.
struct Expectation {
  enum class Kind { kRate, kDirection, kLevel, kPulses, kNeverHalted, kHalted };
  Kind kind = Kind::kRate;
  std::string text;  // the line as written, trimmed
  int line = 0;
  Picos at = 0;     // at T; between's T1
  Picos until = 0;  // between's T2; halted's "before" (0: any time)
  char axis = 'X';
  int port = 1;  // 0 = port A ... 3 = port D
  int pin = 0;
  bool level = false;  // kLevel: high; kDirection: the direction line's level
  double value = 0;    // rate or count
  double tol = 0;      // absolute
  std::string function;

  // The latest time the check needs the run to reach.
  Picos needs_until() const;
  // The pin a line watches: the axis's step or direction output, or its own pin (port, pin);
  // false for the halt lines, which watch no pin.
  bool watched_pin(int *port_out, int *pin_out) const;
};

// The controller's outputs the lines name by axis: step on PB6 (X) and PB7 (Y), direction on
// PB13 (X, high = forward) and PB15 (Y, high = right); PB14 is the drivers' start line.
constexpr int kStepPin[2] = {6, 7};
constexpr int kDirPin[2] = {13, 15};
constexpr int kStartPin = 14;

Expectation parse_expectation(const std::string &line);
// Every expectation of a file; errors name the line. Blank and comment lines are skipped.
std::vector<Expectation> read_expectations(std::istream &in, const std::string &name);

// "PB6" for (1, 6).
std::string pin_name(int port, int pin);
// "PB6" (any case) as (1, 6); false for anything else.
bool parse_pin(const std::string &text, int *port, int *pin);

}  // namespace expect
