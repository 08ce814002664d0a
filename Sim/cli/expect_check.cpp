// Checking a scenario's expectations against the board as the run goes.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "expect.h"

namespace vboard::cli {

namespace {

constexpr int kStepPin[2] = {6, 7};  // X, Y
constexpr int kDirPin[2] = {13, 15};

std::string seconds(Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s",
                static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
  return b;
}

std::string fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

}  // namespace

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
    if (sampled && !results_[i].done && e.at <= board.now()) check(i, board);
  }
}

void Checker::finish(const Board &board) {
  for (size_t i = 0; i < list_.size(); ++i) {
    if (!results_[i].done) check(i, board);
  }
}

void Checker::check(size_t i, const Board &b) {
  const Expectation &e = list_[i];
  Result &r = results_[i];
  r.done = true;
  const int ax = e.axis == 'X' ? 0 : 1;
  switch (e.kind) {
    case Expectation::Kind::kRate: {
      const double hz = b.current_rate_hz(Port::B, kStepPin[ax]);
      r.met = std::fabs(hz - e.value) <= e.tol + 1e-9;
      r.measured = "rate " + fmt(hz) + " Hz at " + seconds(b.now());
      break;
    }
    case Expectation::Kind::kDirection: {
      const bool level = b.pin(Port::B, kDirPin[ax]);
      r.met = level == e.level;
      r.measured = std::string("direction ") +
                   (ax == 0 ? (level ? "forward" : "backward") : (level ? "right" : "left"));
      break;
    }
    case Expectation::Kind::kLevel: {
      const bool level = b.pin(e.port, e.pin);
      r.met = level == e.level;
      r.measured = level ? "high" : "low";
      break;
    }
    case Expectation::Kind::kPulses: {
      const auto n = static_cast<double>(b.rising_edges(Port::B, kStepPin[ax], e.at, e.until));
      r.met = std::fabs(n - e.value) <= e.tol + 1e-9;
      r.measured = fmt(n) + " pulses";
      break;
    }
    case Expectation::Kind::kNeverHalted:
      r.met = !b.halted();
      r.measured = b.halted()
                       ? "halted in " + b.halt_info().function + " at " + seconds(b.halt_time())
                       : "running";
      break;
    case Expectation::Kind::kHalted:
      if (!b.halted()) {
        r.met = false;
        r.measured = "never halted";
      } else {
        const std::string fn = b.halt_info().function;
        r.met =
            (e.function.empty() || fn == e.function) && (e.until == 0 || b.halt_time() < e.until);
        r.measured =
            "halted in " + (fn.empty() ? std::string("?") : fn) + " at " + seconds(b.halt_time());
      }
      break;
  }
}

std::string Checker::report(const std::string &name) const {
  std::string s;
  for (size_t i = 0; i < list_.size(); ++i) {
    const Result &r = results_[i];
    if (r.met) {
      s += "expect: ok   " + list_[i].text + " (" + r.measured + ")\n";
    } else {
      s += "expect: FAIL " + name + ":" + std::to_string(list_[i].line) + ": " + list_[i].text +
           ": measured " + (r.done ? r.measured : "nothing (not reached)") + "\n";
    }
  }
  return s;
}

bool Checker::all_met() const {
  return std::all_of(results_.begin(), results_.end(), [](const Result &r) { return r.met; });
}

}  // namespace vboard::cli
