// What a scenario must show, stated in a file beside it and checked by the `vboard` runner: the
// rate, direction and pulse count of an axis, a pin's level, and whether and where the firmware
// halted. The grammar and the verdicts live in common/expect, shared with the check of a
// logic-analyser capture; this side samples the board as the run goes.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "expect/expectation.h"
#include "expect/verdict.h"
#include "inputs.h"
#include "vboard/board.h"

namespace vboard::cli {

using Expectation = ::expect::Expectation;

// The common grammar, its errors as the runner's ParseError (a bad argument, exit 2).
Expectation parse_expectation(const std::string &line);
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
  void check(size_t i, const Board &board);
  std::vector<Expectation> list_;
  std::vector<::expect::Verdict> results_;
};

}  // namespace vboard::cli
