// Parsing of a scenario's expectations.
#include "expectation.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace expect {

namespace {

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

Picos time_field(const std::string &w) {
  try {
    return parse_time(w);
  } catch (const ParseError &) {
    throw ParseError("'" + w + "' is not a time with a unit (s, ms, us, ns)");
  }
}

double number_field(const std::string &w, const char *what) {
  size_t used = 0;
  double v = 0;
  try {
    v = std::stod(w, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used != w.size() || !std::isfinite(v) || v < 0) {
    throw ParseError(std::string(what) + " '" + w + "' is not a number of 0 or more");
  }
  return v;
}

char axis_field(const std::string &w) {
  if (w == "X" || w == "x") return 'X';
  if (w == "Y" || w == "y") return 'Y';
  throw ParseError("axis '" + w + "' must be X or Y");
}

// "±1%", "+-1%", "±2": the tolerance as an absolute amount around `value`.
double tolerance_field(const std::string &w, double value) {
  // '±' in UTF-8 and "+-" are both two bytes.
  if (w.rfind("\xC2\xB1", 0) != 0 && w.rfind("+-", 0) != 0)
    throw ParseError("tolerance '" + w + "' must start with '±' or '+-'");
  std::string t = w.substr(2);
  const bool percent = !t.empty() && t.back() == '%';
  if (percent) t.pop_back();
  const double n = number_field(t, "tolerance");
  return percent ? value * n / 100.0 : n;
}

}  // namespace

Picos decimal_picos(const std::string &num, Picos unit, const std::string &context) {
  const size_t dot = num.find('.');
  const std::string whole = num.substr(0, dot);
  const std::string frac = dot == std::string::npos ? "" : num.substr(dot + 1);
  auto digits = [](const std::string &s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  if ((whole.empty() && frac.empty()) || !digits(whole) || !digits(frac) ||
      (dot != std::string::npos && frac.empty())) {
    throw ParseError("bad number '" + num + "' in " + context);
  }
  if (whole.size() > 12) throw ParseError("number '" + num + "' too large in " + context);
  Picos v = whole.empty() ? 0 : std::stoull(whole) * unit;
  Picos scale = unit;
  for (char c : frac) {
    if (scale % 10 != 0) {
      if (c != '0') throw ParseError("'" + num + "' is finer than a picosecond in " + context);
      continue;
    }
    scale /= 10;
    v += static_cast<Picos>(c - '0') * scale;
  }
  return v;
}

Picos parse_time(const std::string &text) {
  const std::string t = trim(text);
  size_t u = t.size();
  while (u > 0 && std::isalpha(static_cast<unsigned char>(t[u - 1]))) --u;
  const std::string unit = t.substr(u);
  Picos scale;
  if (unit == "s")
    scale = kPicosPerSecond;
  else if (unit == "ms")
    scale = kPicosPerSecond / 1000;
  else if (unit == "us")
    scale = kPicosPerSecond / 1'000'000;
  else if (unit == "ns")
    scale = 1000;
  else
    throw ParseError("duration '" + text + "' needs a unit: s, ms, us or ns");
  return decimal_picos(t.substr(0, u), scale, "duration '" + text + "'");
}

std::string pin_name(int port, int pin) {
  return std::string("P") + static_cast<char>('A' + port) + std::to_string(pin);
}

bool parse_pin(const std::string &text, int *port, int *pin) {
  std::string p = text;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
  if (p.size() < 3 || p.size() > 4 || p[0] != 'P' || p[1] < 'A' || p[1] > 'D' ||
      !std::all_of(p.begin() + 2, p.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      std::stoi(p.substr(2)) > 15) {
    return false;
  }
  *port = p[1] - 'A';
  *pin = std::stoi(p.substr(2));
  return true;
}

bool Expectation::watched_pin(int *port_out, int *pin_out) const {
  const int ax = axis == 'X' ? 0 : 1;
  switch (kind) {
    case Kind::kRate:
    case Kind::kPulses:
      *port_out = 1;
      *pin_out = kStepPin[ax];
      return true;
    case Kind::kDirection:
      *port_out = 1;
      *pin_out = kDirPin[ax];
      return true;
    case Kind::kLevel:
      *port_out = port;
      *pin_out = pin;
      return true;
    default:
      return false;
  }
}

Picos Expectation::needs_until() const {
  switch (kind) {
    case Kind::kPulses:  // T2
    case Kind::kNeverHalted:
    case Kind::kHalted:  // "before" T
      return until;
    default:
      return at;
  }
}

Expectation parse_expectation(const std::string &raw) {
  Expectation e;
  e.text = trim(raw.substr(0, raw.find('#')));
  std::istringstream in(e.text);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  if (w.empty()) throw ParseError("empty expectation");
  auto need = [&](size_t n, const char *form) {
    if (w.size() < n) throw ParseError(std::string("too short: expected '") + form + "'");
  };
  auto none_after = [&](size_t n) {
    if (w.size() > n) throw ParseError("unexpected '" + w[n] + "' at the end");
  };
  if (w[0] == "at") {
    need(4, "at T AXIS rate HZ [±TOL] | at T AXIS direction WAY | at T PIN high|low");
    e.at = time_field(w[1]);
    if (w.size() == 4 && (w[3] == "high" || w[3] == "low")) {
      if (!parse_pin(w[2], &e.port, &e.pin))
        throw ParseError("pin '" + w[2] + "' is not PA0..PD15");
      e.kind = Expectation::Kind::kLevel;
      e.level = w[3] == "high";
      return e;
    }
    e.axis = axis_field(w[2]);
    if (w[3] == "rate") {
      need(5, "at T AXIS rate HZ [±TOL]");
      e.kind = Expectation::Kind::kRate;
      e.value = number_field(w[4], "rate");
      e.tol = w.size() > 5 ? tolerance_field(w[5], e.value) : e.value * 0.01;
      none_after(6);
    } else if (w[3] == "direction") {
      need(5, "at T AXIS direction WAY");
      e.kind = Expectation::Kind::kDirection;
      const std::string &way = w[4];
      if (e.axis == 'X' && (way == "forward" || way == "backward")) {
        e.level = way == "forward";
      } else if (e.axis == 'Y' && (way == "right" || way == "left")) {
        e.level = way == "right";
      } else {
        throw ParseError("direction '" + way + "' of " + e.axis + " must be " +
                         (e.axis == 'X' ? "forward or backward" : "right or left"));
      }
      none_after(5);
    } else {
      throw ParseError("after 'at " + w[1] + " " + w[2] + "' expected rate or direction, not '" +
                       w[3] + "'");
    }
    return e;
  }
  if (w[0] == "between") {
    need(6, "between T1 T2 AXIS pulses N [±TOL]");
    e.kind = Expectation::Kind::kPulses;
    e.at = time_field(w[1]);
    e.until = time_field(w[2]);
    if (e.until <= e.at) throw ParseError("'" + w[2] + "' does not come after '" + w[1] + "'");
    e.axis = axis_field(w[3]);
    if (w[4] != "pulses") throw ParseError("expected 'pulses', not '" + w[4] + "'");
    e.value = number_field(w[5], "count");
    e.tol = w.size() > 6 ? tolerance_field(w[6], e.value) : 0;
    none_after(7);
    return e;
  }
  if (w[0] == "never") {
    if (w.size() < 2 || w[1] != "halted") throw ParseError("expected 'never halted'");
    none_after(2);
    e.kind = Expectation::Kind::kNeverHalted;
    return e;
  }
  if (w[0] == "halted") {
    e.kind = Expectation::Kind::kHalted;
    size_t i = 1;
    if (i < w.size() && w[i] == "in") {
      if (i + 1 >= w.size()) throw ParseError("no function after 'in'");
      e.function = w[i + 1];
      i += 2;
    }
    if (i < w.size() && w[i] == "before") {
      if (i + 1 >= w.size()) throw ParseError("no time after 'before'");
      e.until = time_field(w[i + 1]);
      if (e.until == 0) throw ParseError("'before 0' can never be met");
      i += 2;
    }
    none_after(i);
    return e;
  }
  throw ParseError("unknown expectation '" + w[0] + "' (at, between, never halted, halted)");
}

std::vector<Expectation> read_expectations(std::istream &in, const std::string &name) {
  std::vector<Expectation> list;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (trim(line.substr(0, line.find('#'))).empty()) continue;
    try {
      list.push_back(parse_expectation(line));
      list.back().line = n;
    } catch (const ParseError &e) {
      throw ParseError(name + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  return list;
}

}  // namespace expect
