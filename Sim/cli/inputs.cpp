// Exact decimal time parsing (no floating point), candump lines and switch-event lines.
#include "inputs.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace vboard::cli {

namespace {

// "<digits>[.<digits>]" times `unit` picoseconds, exactly; finer than 1 ps is an error.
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

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Picos parse_duration(const std::string &text) {
  const std::string t = trim(text);
  size_t u = t.size();
  while (u > 0 && std::isalpha(static_cast<unsigned char>(t[u - 1]))) --u;
  const std::string unit = t.substr(u);
  Picos scale;
  if (unit == "s")
    scale = kPicosPerSecond;
  else if (unit == "ms")
    scale = ms(1);
  else if (unit == "us")
    scale = us(1);
  else if (unit == "ns")
    scale = 1000;
  else
    throw ParseError("duration '" + text + "' needs a unit: s, ms, us or ns");
  return decimal_picos(t.substr(0, u), scale, "duration '" + text + "'");
}

TimedFrame parse_candump_line(const std::string &line) {
  std::istringstream in(line);
  std::string stamp, iface, frame, extra;
  if (!(in >> stamp >> iface >> frame)) throw ParseError("expected '(time) interface id#data'");
  if (in >> extra) throw ParseError("unexpected '" + extra + "' after the frame");
  if (stamp.size() < 3 || stamp.front() != '(' || stamp.back() != ')') {
    throw ParseError("timestamp '" + stamp + "' is not '(seconds)'");
  }
  TimedFrame out;
  out.at = decimal_picos(stamp.substr(1, stamp.size() - 2), kPicosPerSecond, "timestamp");
  const size_t hash = frame.find('#');
  if (hash == std::string::npos) throw ParseError("frame '" + frame + "' has no '#'");
  const std::string id = frame.substr(0, hash);
  std::string data = frame.substr(hash + 1);
  if (!data.empty() && data[0] == '#') throw ParseError("CAN FD frames ('##') are not supported");
  if (id.size() != 3 && id.size() != 8) {
    throw ParseError("identifier '" + id + "' must have 3 (standard) or 8 (extended) hex digits");
  }
  uint32_t v = 0;
  for (char c : id) {
    const int d = hex_digit(c);
    if (d < 0) throw ParseError("identifier '" + id + "' is not hexadecimal");
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  CanFrame &f = out.frame;
  f.extended = id.size() == 8;
  if (v > (f.extended ? 0x1FFFFFFFu : 0x7FFu))
    throw ParseError("identifier '" + id + "' out of range");
  f.id = v;
  if (!data.empty() && (data[0] == 'R' || data[0] == 'r')) {
    f.remote = true;
    if (data.size() == 1) return out;
    if (data.size() != 2 || !std::isdigit(static_cast<unsigned char>(data[1])) || data[1] > '8') {
      throw ParseError("remote frame '" + data + "' must be R or R0..R8");
    }
    f.dlc = static_cast<uint8_t>(data[1] - '0');
    return out;
  }
  data.erase(std::remove(data.begin(), data.end(), '.'), data.end());
  if (data.size() % 2 != 0) throw ParseError("data '" + data + "' has an odd number of hex digits");
  if (data.size() > 16) throw ParseError("data '" + data + "' is longer than 8 bytes");
  for (size_t i = 0; i < data.size(); i += 2) {
    const int hi = hex_digit(data[i]), lo = hex_digit(data[i + 1]);
    if (hi < 0 || lo < 0) throw ParseError("data '" + data + "' is not hexadecimal");
    f.data[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  f.dlc = static_cast<uint8_t>(data.size() / 2);
  return out;
}

std::vector<TimedFrame> read_candump(std::istream &in, const std::string &name) {
  std::vector<TimedFrame> frames;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    if (trim(line).empty()) continue;
    try {
      frames.push_back(parse_candump_line(trim(line)));
    } catch (const ParseError &e) {
      throw ParseError(name + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  return frames;
}

bool parse_switch_line(const std::string &line, SwitchEvent *out) {
  const std::string body = trim(line.substr(0, line.find('#')));
  if (body.empty()) return false;
  std::istringstream in(body);
  std::string when, pin, level, extra;
  if (!(in >> when >> pin >> level))
    throw ParseError("expected '<time> <pin> <level>', e.g. '1.5s PB9 0'");
  if (in >> extra) throw ParseError("unexpected '" + extra + "' after the level");
  out->at = parse_duration(when);
  std::string p = pin;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
  if (p == "PB0")
    out->pin = 0;
  else if (p == "PB1")
    out->pin = 1;
  else if (p == "PB8")
    out->pin = 8;
  else if (p == "PB9")
    out->pin = 9;
  else
    throw ParseError("pin '" + pin + "' is not an end switch (PB0, PB1, PB8, PB9)");
  if (level == "1" || level == "free")
    out->level = true;
  else if (level == "0" || level == "engaged")
    out->level = false;
  else
    throw ParseError("level '" + level + "' must be 0/engaged or 1/free");
  return true;
}

std::vector<SwitchEvent> read_switch_events(std::istream &in, const std::string &name) {
  std::vector<SwitchEvent> events;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    try {
      SwitchEvent e;
      if (parse_switch_line(line, &e)) events.push_back(e);
    } catch (const ParseError &e) {
      throw ParseError(name + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  return events;
}

}  // namespace vboard::cli
