// Candump lines and switch-event lines, with times parsed exactly (no floating point).
#include "inputs.h"

#include "expect/expectation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace vboard::cli {

namespace {

// The exact decimal parser is the expectations' own; its refusals become this file's.
template <class F>
Picos exact(F parse) {
  try {
    return parse();
  } catch (const expect::ParseError &e) {
    throw ParseError(e.what());
  }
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
  return exact([&] { return expect::parse_time(text); });
}

TimedFrame parse_candump_line(const std::string &line) {
  // Another log format (a Vector .asc file, a plain candump without -L) is named as a whole
  // rather than by whichever of its words comes out wrong first.
  static const char kCandumpLine[] =
      "not a candump log line: expected '(1.250000) can0 010#0001780000000000' (time in "
      "parentheses, interface, id#data, optionally R or T), as 'candump -L' and python-can's "
      ".log writer give; other formats, such as a Vector .asc file, are not read";
  std::istringstream in(line);
  std::string stamp, iface, frame, flag, extra;
  if (!(in >> stamp) || stamp.front() != '(') throw ParseError(kCandumpLine);
  if (!(in >> iface >> frame) || frame.find('#') == std::string::npos)
    throw ParseError(kCandumpLine);
  if (in >> flag && flag != "R" && flag != "T") {
    throw ParseError("unexpected '" + flag + "' after the frame (only a direction flag R or T)");
  }
  if (in >> extra) throw ParseError("unexpected '" + extra + "' after the direction flag");
  if (stamp.size() < 3 || stamp.back() != ')') {
    throw ParseError("timestamp '" + stamp + "' is not '(seconds)'");
  }
  TimedFrame out;
  out.iface = iface;
  // Whole seconds and fraction apart: an epoch stamp in picoseconds would not fit 64 bits.
  const std::string num = stamp.substr(1, stamp.size() - 2);
  const size_t dot = num.find('.');
  const std::string whole = num.substr(0, dot);
  if (whole.empty() || whole.size() > 12 ||
      !std::all_of(whole.begin(), whole.end(), [](unsigned char c) { return std::isdigit(c); })) {
    throw ParseError("timestamp '" + stamp + "' is not '(seconds)'");
  }
  out.stamp_s = std::stoull(whole);
  out.stamp_frac = dot == std::string::npos ? 0 : exact([&] {
    return expect::decimal_picos("0" + num.substr(dot), kPicosPerSecond, "timestamp");
  });
  if (dot != std::string::npos && dot + 1 == num.size())
    throw ParseError("timestamp '" + stamp + "' is not '(seconds)'");
  if (out.stamp_s <= kMaxRun / kPicosPerSecond)
    out.at = out.stamp_s * kPicosPerSecond + out.stamp_frac;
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
  // A '.' may only separate whole bytes: "11.22.33", never "0.0", ".00" or "00.".
  for (size_t i = 0, digits = 0; i < data.size(); ++i) {
    if (data[i] != '.') {
      ++digits;
      continue;
    }
    if (digits == 0 || digits % 2 != 0 || i + 1 == data.size() || data[i + 1] == '.') {
      throw ParseError("data '" + data + "' has a '.' that does not sit between two whole bytes");
    }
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
      frames.back().line = n;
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
  in >> when >> pin >> level;
  // Each field is checked in order, so the message names the first one that is wrong.
  try {
    out->at = parse_duration(when);
  } catch (const ParseError &) {
    throw ParseError("time '" + when +
                     "' is not a time with a unit (s, ms, us, ns); a line is '<time> <pin> "
                     "<level>', e.g. '1.5s PB9 0'");
  }
  if (pin.empty()) throw ParseError("no pin after the time '" + when + "'");
  std::string p = pin;
  std::transform(p.begin(), p.end(), p.begin(), [](unsigned char c) { return std::toupper(c); });
  out->can_rx = p == "CANRX" || p == "PA11";
  if (out->can_rx)
    out->pin = 11;
  else if (p == "PB0")
    out->pin = 0;
  else if (p == "PB1")
    out->pin = 1;
  else if (p == "PB8")
    out->pin = 8;
  else if (p == "PB9")
    out->pin = 9;
  else
    throw ParseError("pin '" + pin +
                     "' is not an end switch (PB0, PB1, PB8, PB9) nor the CAN receive line "
                     "(CANRX)");
  if (level.empty()) throw ParseError("no level after the pin '" + pin + "'");
  if (out->can_rx) {
    if (level == "dominant" || level == "0")
      out->level = false;
    else if (level == "released" || level == "recessive" || level == "1")
      out->level = true;
    else
      throw ParseError("level '" + level + "' of CANRX must be dominant/0 or released/recessive/1");
  } else if (level == "1" || level == "free") {
    out->level = true;
  } else if (level == "0" || level == "engaged") {
    out->level = false;
  } else {
    throw ParseError("level '" + level + "' must be 0/engaged or 1/free");
  }
  if (in >> extra) throw ParseError("unexpected '" + extra + "' after the level");
  return true;
}

std::vector<SwitchEvent> read_switch_events(std::istream &in, const std::string &name) {
  std::vector<SwitchEvent> events;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    try {
      SwitchEvent e;
      if (parse_switch_line(line, &e)) {
        e.line = n;
        events.push_back(e);
      }
    } catch (const ParseError &e) {
      throw ParseError(name + ":" + std::to_string(n) + ": " + e.what());
    }
  }
  return events;
}

std::vector<TimedFrame> select_frames(std::vector<TimedFrame> frames, const CanLogOptions &opt,
                                      const std::string &name, std::vector<std::string> *notes,
                                      bool *from_first_out) {
  if (from_first_out) *from_first_out = false;
  if (opt.offset && opt.time == CanTime::kAbsolute) {
    throw ParseError(
        "--can-offset places a log timed from its first frame: not with --can-time absolute");
  }
  std::set<std::string> names;
  for (const TimedFrame &f : frames) names.insert(f.iface);
  if (!opt.iface.empty()) {
    if (!frames.empty() && names.count(opt.iface) == 0) {
      std::string all;
      for (const std::string &n : names) all += (all.empty() ? "" : ", ") + n;
      throw ParseError(name + ": no frame on interface '" + opt.iface + "' (the log names " + all +
                       ")");
    }
    frames.erase(std::remove_if(frames.begin(), frames.end(),
                                [&](const TimedFrame &f) { return f.iface != opt.iface; }),
                 frames.end());
  } else if (names.size() > 1) {
    std::string all;
    for (const std::string &n : names) all += (all.empty() ? "" : ", ") + n;
    notes->push_back(name + ": frames of " + std::to_string(names.size()) + " interfaces (" + all +
                     ") all go on the one bus; --can-iface-name NAME keeps one");
  }
  if (frames.empty()) return frames;
  const auto earliest =
      std::min_element(frames.begin(), frames.end(), [](const TimedFrame &a, const TimedFrame &b) {
        return a.stamp_s != b.stamp_s ? a.stamp_s < b.stamp_s : a.stamp_frac < b.stamp_frac;
      });
  const uint64_t base_s = earliest->stamp_s;
  const Picos base_frac = earliest->stamp_frac;
  const uint64_t max_s = kMaxRun / kPicosPerSecond;
  bool from_first = opt.time == CanTime::kFirstFrame || opt.offset.has_value();
  if (opt.time == CanTime::kAuto) {
    for (const TimedFrame &f : frames) from_first = from_first || f.stamp_s > max_s;
  }
  for (TimedFrame &f : frames) {
    if (from_first) {
      const uint64_t ds = f.stamp_s - base_s;
      if (ds > max_s) {
        throw ParseError(name + ":" + std::to_string(f.line) + ": frame " + std::to_string(ds) +
                         " s after the log's first, beyond a day's run");
      }
      f.at = ds * kPicosPerSecond + f.stamp_frac - base_frac;
    } else if (f.stamp_s > max_s) {
      throw ParseError(name + ":" + std::to_string(f.line) + ": time stamp " +
                       std::to_string(f.stamp_s) +
                       " s is beyond a day's run; leave out --can-time absolute to time the log "
                       "from its first frame");
    }
  }
  if (from_first) {
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%llu.%06llu", static_cast<unsigned long long>(base_s),
                  static_cast<unsigned long long>(base_frac / 1'000'000ull));
    notes->push_back(name + ": timed from its first frame (stamp " + stamp + " s)" +
                     (opt.time == CanTime::kAuto && !opt.offset
                          ? "; --can-time absolute keeps the stamps"
                          : ""));
  }
  if (from_first_out) *from_first_out = from_first;
  return frames;
}

std::string read_input_file(const std::string &path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw ParseError(path + ": is a directory, not a file");
  std::ifstream f(path, std::ios::binary);
  if (!f) throw ParseError(path + ": cannot open (" + std::strerror(errno) + ")");
  std::ostringstream s;
  s << f.rdbuf();
  if (f.bad()) throw ParseError(path + ": cannot read");
  return s.str();
}

}  // namespace vboard::cli
