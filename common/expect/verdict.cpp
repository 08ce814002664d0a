// Verdicts on expectation lines and their text and JUnit reports.
#include "verdict.h"

#include <cmath>
#include <cstdio>

namespace expect {

namespace {

std::string fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", v);
  return b;
}

std::string xml_escaped(const std::string &s) {
  std::string o;
  for (char c : s) {
    switch (c) {
      case '&':
        o += "&amp;";
        break;
      case '<':
        o += "&lt;";
        break;
      case '>':
        o += "&gt;";
        break;
      case '"':
        o += "&quot;";
        break;
      default:
        o += c;
    }
  }
  return o;
}

}  // namespace

std::string seconds(Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s",
                static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
  return b;
}

Verdict judge(const Expectation &e, const Observation &o, double extra) {
  using Kind = Expectation::Kind;
  Verdict v;
  bool met = false;
  const bool halt_line = e.kind == Kind::kNeverHalted || e.kind == Kind::kHalted;
  if (!o.observable) {
    v.outcome = Outcome::kSkipped;
    v.measured =
        halt_line ? "a capture does not show whether the firmware halted" : "not observable here";
    return v;
  }
  switch (e.kind) {
    case Kind::kRate:
      met = std::fabs(o.value - e.value) <= e.tol + extra + 1e-9;
      v.measured = "rate " + fmt(o.value) + " Hz at " + seconds(o.at);
      break;
    case Kind::kDirection:
      met = o.level == e.level;
      v.measured = std::string("direction ") + (e.axis == 'X' ? (o.level ? "forward" : "backward")
                                                              : (o.level ? "right" : "left"));
      break;
    case Kind::kLevel:
      met = o.level == e.level;
      v.measured = o.level ? "high" : "low";
      break;
    case Kind::kPulses:
      met = std::fabs(o.value - e.value) <= e.tol + extra + 1e-9;
      v.measured = fmt(o.value) + " pulses";
      break;
    case Kind::kNeverHalted:
      met = !o.halted;
      v.measured = o.halted ? "halted in " + o.function + " at " + seconds(o.halt_time) : "running";
      break;
    case Kind::kHalted:
      if (!o.halted) {
        v.measured = "never halted";
      } else {
        met = (e.function.empty() || o.function == e.function) &&
              (e.until == 0 || o.halt_time < e.until);
        v.measured = "halted in " + (o.function.empty() ? std::string("?") : o.function) + " at " +
                     seconds(o.halt_time);
      }
      break;
  }
  v.outcome = met ? Outcome::kMet : Outcome::kFailed;
  return v;
}

std::string report(const std::string &name, const std::vector<Expectation> &list,
                   const std::vector<Verdict> &verdicts) {
  std::string s;
  for (size_t i = 0; i < list.size(); ++i) {
    const Verdict &v = verdicts[i];
    switch (v.outcome) {
      case Outcome::kMet:
        s += "expect: ok   " + list[i].text + " (" + v.measured + ")\n";
        break;
      case Outcome::kSkipped:
        s += "expect: skip " + list[i].text + " (" + v.measured + ")\n";
        break;
      default:
        s += "expect: FAIL " + name + ":" + std::to_string(list[i].line) + ": " + list[i].text +
             ": measured " +
             (v.outcome == Outcome::kFailed ? v.measured : "nothing (not reached)") + "\n";
    }
  }
  return s;
}

void write_junit(std::ostream &out, const std::string &suite, const std::string &name,
                 const std::vector<Expectation> &list, const std::vector<Verdict> &verdicts) {
  size_t failures = 0, skipped = 0;
  for (const Verdict &v : verdicts) {
    failures += v.outcome == Outcome::kFailed || v.outcome == Outcome::kNotReached;
    skipped += v.outcome == Outcome::kSkipped;
  }
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites>\n  <testsuite name=\""
      << xml_escaped(suite) << "\" tests=\"" << list.size() << "\" failures=\"" << failures
      << "\" errors=\"0\" skipped=\"" << skipped << "\">\n";
  for (size_t i = 0; i < list.size(); ++i) {
    const Verdict &v = verdicts[i];
    out << "    <testcase classname=\"" << xml_escaped(suite) << "\" name=\""
        << xml_escaped(name + ":" + std::to_string(list[i].line) + ": " + list[i].text) << "\"";
    switch (v.outcome) {
      case Outcome::kMet:
        out << "/>\n";
        break;
      case Outcome::kSkipped:
        out << ">\n      <skipped message=\"" << xml_escaped(v.measured)
            << "\"/>\n    </testcase>\n";
        break;
      default: {
        const std::string m =
            "measured " + (v.outcome == Outcome::kFailed ? v.measured : "nothing (not reached)");
        out << ">\n      <failure message=\"" << xml_escaped(m) << "\">" << xml_escaped(m)
            << "</failure>\n    </testcase>\n";
      }
    }
  }
  out << "  </testsuite>\n</testsuites>\n";
}

}  // namespace expect
