// Checking a scenario's expectations against the board as the run goes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "expect.h"

namespace vboard::cli {

Checker::Checker(std::vector<Expectation> list) : list_(std::move(list)), results_(list_.size()) {}

std::vector<Picos> Checker::sample_times() const {
  std::vector<Picos> t;
  for (const Expectation &e : list_) {
    if (e.kind == Expectation::Kind::kRate || e.kind == Expectation::Kind::kDirection ||
        e.kind == Expectation::Kind::kLevel) {
      t.push_back(e.at);
    }
  }
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  return t;
}

void Checker::sample(const Board &board) {
  for (size_t i = 0; i < list_.size(); ++i) {
    const Expectation &e = list_[i];
    const bool sampled = e.kind == Expectation::Kind::kRate ||
                         e.kind == Expectation::Kind::kDirection ||
                         e.kind == Expectation::Kind::kLevel;
    if (sampled && results_[i].outcome == ::expect::Outcome::kNotReached && e.at <= board.now())
      check(i, board);
  }
}

void Checker::finish(const Board &board) {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (results_[i].outcome == ::expect::Outcome::kNotReached) check(i, board);
  }
}

void Checker::check(size_t i, const Board &b) {
  const Expectation &e = list_[i];
  ::expect::Observation o;
  o.at = b.now();
  int port = 0, pin = 0;
  if (e.watched_pin(&port, &pin)) {
    const auto p = static_cast<Port>(port);
    if (e.kind == Expectation::Kind::kRate) o.value = b.current_rate_hz(p, pin);
    if (e.kind == Expectation::Kind::kPulses)
      o.value = static_cast<double>(b.rising_edges(p, pin, e.at, e.until));
    o.level = b.pin(p, pin);
  } else {
    o.halted = b.halted();
    if (o.halted) {
      o.function = b.halt_info().function;
      o.halt_time = b.halt_time();
    }
  }
  results_[i] = ::expect::judge(e, o);
}

std::string Checker::report(const std::string &name) const {
  return ::expect::report(name, list_, results_);
}

bool Checker::all_met() const {
  return std::all_of(results_.begin(), results_.end(), [](const ::expect::Verdict &v) {
    return v.outcome == ::expect::Outcome::kMet;
  });
}

}  // namespace vboard::cli
