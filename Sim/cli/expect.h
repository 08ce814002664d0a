// What a scenario must show, stated in a file beside it and checked by the `vboard` runner: the
// rate, direction and pulse count of an axis, a pin's level, and whether and where the firmware
// halted.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "inputs.h"
#include "vboard/board.h"

namespace vboard::cli {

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
  Port port = Port::B;
  int pin = 0;
  bool level = false;  // kLevel: high; kDirection: the direction line's level
  double value = 0;    // rate or count
  double tol = 0;      // absolute
  std::string function;

  // The latest time the check needs the run to reach.
  Picos needs_until() const;
};

Expectation parse_expectation(const std::string &line);
// Every expectation of a file; errors name the line. Blank and comment lines are skipped.
std::vector<Expectation> read_expectations(std::istream &in, const std::string &name);

// Checks the expectations as the run goes: sample() at every instant that an "at" line names
// (Checker::sample_times() lists them), finish() at the end.
class Checker {
 public:
  explicit Checker(std::vector<Expectation> list);
  // The instants at which the run must stop for sample(), in order.
  std::vector<Picos> sample_times() const;
  void sample(const Board &board);  // takes every "at" line due at board.now()
  void finish(const Board &board);
  // "expect: ok   LINE (measured)" / "expect: FAIL file:N: LINE: measured ..." lines.
  std::string report(const std::string &name) const;
  bool all_met() const;

 private:
  struct Result {
    bool done = false;
    bool met = false;
    std::string measured;
  };
  void check(size_t i, const Board &board);
  std::vector<Expectation> list_;
  std::vector<Result> results_;
};

}  // namespace vboard::cli
