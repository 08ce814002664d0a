// The verdict on one expectation line from what was measured, whatever measured it (the virtual
// board as it runs, or a logic-analyser capture afterwards), and the two reports of a check: the
// `expect:` lines a person reads and JUnit XML for a CI server.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "expectation.h"

namespace expect {

// What one line measured.
struct Observation {
  bool observable = true;  // false: the source cannot show this (a capture shows no halt)
  double value = 0;        // rate (pulses/s) or pulse count
  bool level = false;      // the direction line's or the pin's level
  Picos at = 0;            // when a sampled value was taken
  bool halted = false;
  std::string function;  // where it halted
  Picos halt_time = 0;
};

enum class Outcome { kNotReached, kMet, kFailed, kSkipped };

struct Verdict {
  Outcome outcome = Outcome::kNotReached;
  std::string measured;  // "rate 1200 Hz at 1.000000 s", "4799 pulses", "high", ...
};

// Met or failed by the line's own tolerance widened by `extra` (absolute, in the line's unit).
Verdict judge(const Expectation &e, const Observation &o, double extra = 0);

// "expect: ok   LINE (measured)", "expect: FAIL file:N: LINE: measured ...", "expect: skip LINE
// (why)", one line each, in file order.
std::string report(const std::string &name, const std::vector<Expectation> &list,
                   const std::vector<Verdict> &verdicts);

// A JUnit XML document: one test suite named `suite`, one test case per line (named by file,
// line number and text), the measured value in each failure's message.
void write_junit(std::ostream &out, const std::string &suite, const std::string &name,
                 const std::vector<Expectation> &list, const std::vector<Verdict> &verdicts);

// "1.000000 s"
std::string seconds(Picos t);

}  // namespace expect
