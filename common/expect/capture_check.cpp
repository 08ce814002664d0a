// Checking expectation lines against a capture: pins to channels, the time origin, and each
// line measured as the virtual board measures it, widened by a bench's tolerances.
#include "capture_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace expect {

namespace {

using Ps = int64_t;  // scenario time; a capture may start before power-on (negative)

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string &s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

ChannelMap::Entry map_entry(const std::string &channel, const std::string &pin,
                            const std::string &where) {
  ChannelMap::Entry e;
  e.channel = trim(channel);
  if (e.channel.empty()) throw CaptureError(where + ": no channel before '='");
  if (!parse_pin(trim(pin), &e.port, &e.pin))
    throw CaptureError(where + ": '" + trim(pin) + "' is not a pin PA0..PD15 (e.g. D0=PB6)");
  return e;
}

// One channel of the capture, in scenario time: the level at any instant, the rising edges in
// a window and the pulse rate as the virtual board reports it at an instant.
struct PinTrace {
  std::string channel;
  bool initial = false;
  std::vector<std::pair<Ps, bool>> edges;
  std::vector<Ps> rises;

  bool level_at(Ps t) const {
    const auto it =
        std::upper_bound(edges.begin(), edges.end(), t,
                         [](Ps v, const std::pair<Ps, bool> &e) { return v < e.first; });
    return it == edges.begin() ? initial : std::prev(it)->second;
  }
  // Rising edges in [a, b).
  uint64_t rises_in(Ps a, Ps b) const {
    if (b <= a) return 0;
    return static_cast<uint64_t>(std::lower_bound(rises.begin(), rises.end(), b) -
                                 std::lower_bound(rises.begin(), rises.end(), a));
  }
  // The last period between two rises up to t, 0 when pulsing stopped: no edge for two periods.
  Ps period_at(Ps t) const {
    const auto k = std::upper_bound(rises.begin(), rises.end(), t) - rises.begin();
    if (k < 2) return 0;
    const Ps period = rises[static_cast<size_t>(k - 1)] - rises[static_cast<size_t>(k - 2)];
    const auto e = std::upper_bound(edges.begin(), edges.end(), t,
                                    [](Ps v, const std::pair<Ps, bool> &x) { return v < x.first; });
    const Ps last_change = std::prev(e)->first;
    return t - last_change > 2 * period ? 0 : period;
  }
  double rate_at(Ps t) const {
    const Ps p = period_at(t);
    return p > 0 ? static_cast<double>(kPicosPerSecond) / static_cast<double>(p) : 0.0;
  }
  // The rises where pulsing starts, stops or settles at another rate: where a command took
  // effect, which a frame that comes late or early moves. A single missing pulse is none.
  std::vector<Ps> pace_changes() const {
    std::vector<Ps> c;
    const size_t n = rises.size();
    auto gap = [&](size_t k) { return rises[k + 1] - rises[k]; };  // the period after rise k
    for (size_t k = 0; k < n; ++k) {
      const Ps before = (k >= 1) ? gap(k - 1) : 0;
      const Ps after = (k + 1 < n) ? gap(k) : 0;
      const bool starts = k == 0 || after == 0 || before > 3 * after;
      const bool stops = (k + 1 == n) || (before > 0 && after > 3 * before);
      const bool steps = before > 0 && after > 0 && (k + 2 < n) &&
                         std::llabs(after - before) * 100 > before &&
                         std::llabs(gap(k + 1) - after) * 100 <= after;
      if (starts || stops || steps) c.push_back(rises[k]);
    }
    return c;
  }
  // The instants in [a, b] where the level or the rate can change.
  std::vector<Ps> changes_in(Ps a, Ps b) const {
    std::vector<Ps> t{a, b};
    for (const auto &e : edges) {
      if (e.first > b) break;
      const Ps p = period_at(e.first);
      if (e.first >= a) t.push_back(e.first);
      if (p > 0 && e.first + 2 * p + 1 >= a && e.first + 2 * p + 1 <= b)
        t.push_back(e.first + 2 * p + 1);
    }
    std::sort(t.begin(), t.end());
    return t;
  }
};

std::string channel_list(const Capture &c) {
  std::string s;
  for (const CaptureChannel &ch : c.channels) s += (s.empty() ? "" : ", ") + ch.name;
  return s;
}

// The capture channel that carries a pin: the map's, else one named after the pin ("PB6" or
// "PB6_X_step", as the virtual board's VCD names them).
const CaptureChannel &channel_for(const Capture &c, const ChannelMap &map, int port, int pin,
                                  const std::string &needed_by) {
  for (const ChannelMap::Entry &e : map.entries) {
    if (e.port == port && e.pin == pin) return *c.find(e.channel);
  }
  const std::string p = lower(pin_name(port, pin));
  for (const CaptureChannel &ch : c.channels) {
    const std::string n = lower(ch.name);
    if (n == p || n.rfind(p + "_", 0) == 0) return ch;
  }
  throw CaptureError("no capture channel carries " + pin_name(port, pin) + " (" + needed_by +
                     "): the channel map does not name it and no channel is named after it " +
                     "(the capture's channels: " + channel_list(c) + ")");
}

std::string what_pin(const Expectation &e) {
  using Kind = Expectation::Kind;
  if (e.kind == Kind::kLevel) return "line " + std::to_string(e.line);
  return std::string(1, e.axis) + (e.kind == Kind::kDirection ? " direction" : " step") +
         ", line " + std::to_string(e.line);
}

}  // namespace

ChannelMap parse_channel_map(const std::string &text) {
  ChannelMap m;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (trim(item).empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
      throw CaptureError("channel map '" + trim(item) + "': expected CHANNEL=PIN, e.g. D0=PB6");
    m.entries.push_back(
        map_entry(item.substr(0, eq), item.substr(eq + 1), "channel map '" + trim(item) + "'"));
  }
  return m;
}

ChannelMap read_channel_map(std::istream &in, const std::string &name) {
  ChannelMap m;
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    size_t sep = line.find('=');
    if (sep == std::string::npos) sep = line.find_first_of(" \t");
    if (sep == std::string::npos)
      throw CaptureError(name + ":" + std::to_string(n) + ": expected 'CHANNEL=PIN', e.g. D0=PB6");
    m.entries.push_back(
        map_entry(line.substr(0, sep), line.substr(sep + 1), name + ":" + std::to_string(n)));
  }
  return m;
}

double parse_clock_error(const std::string &text) {
  std::string t = trim(text);
  if (t.rfind("\xC2\xB1", 0) == 0 || t.rfind("+-", 0) == 0) t = t.substr(2);
  if (t.empty() || t.back() != '%')
    throw CaptureError("clock error '" + text + "' must be a share such as 1% or ±1%");
  t.pop_back();
  size_t used = 0;
  double v = -1;
  try {
    v = std::stod(t, &used);
  } catch (const std::exception &) {
    used = 0;
  }
  if (used != t.size() || !(v >= 0 && v <= 10))
    throw CaptureError("clock error '" + text + "' must be between 0% and 10%");
  return v / 100.0;
}

std::vector<Verdict> check_capture(const Capture &cap, const std::vector<Expectation> &list,
                                   const CaptureCheckOptions &o) {
  for (const ChannelMap::Entry &e : o.map.entries) {
    if (!cap.find(e.channel))
      throw CaptureError("the channel map names " + e.channel + " (" + pin_name(e.port, e.pin) +
                         "), which the capture does not have (its channels: " + channel_list(cap) +
                         ")");
  }
  // Every pin a line watches, and the start line for the origin, before any verdict.
  std::map<std::pair<int, int>, PinTrace> traces;
  auto trace_of = [&](int port, int pin, const std::string &needed_by) -> PinTrace & {
    PinTrace &t = traces[{port, pin}];
    if (t.channel.empty()) {
      const CaptureChannel &ch = channel_for(cap, o.map, port, pin, needed_by);
      t.channel = ch.name;
      t.initial = ch.initial;
      for (const auto &e : ch.edges) t.edges.emplace_back(static_cast<Ps>(e.first), e.second);
    }
    return t;
  };
  PinTrace &start = trace_of(1, kStartPin, "the start line, the time origin");
  const auto rise = std::find_if(start.edges.begin(), start.edges.end(),
                                 [](const std::pair<Ps, bool> &e) { return e.second; });
  if (rise == start.edges.end()) {
    throw CaptureError(
        "the start line PB14 (channel " + start.channel + ") " +
        (start.initial ? "is high from the capture's start: start the capture before the board "
                         "powers up, so that its rise is seen"
                       : "never rises in the capture") +
        "; the scenario's time is counted from that rise");
  }
  const Ps shift = static_cast<Ps>(o.start_rise) - rise->first;
  for (const Expectation &e : list) {
    int port = 0, pin = 0;
    if (e.watched_pin(&port, &pin)) trace_of(port, pin, what_pin(e));
  }
  for (auto &[key, t] : traces) {
    for (auto &e : t.edges) {
      e.first += shift;
      if (e.second) t.rises.push_back(e.first);
    }
  }
  const Ps end = static_cast<Ps>(cap.end) + shift;
  const auto res = static_cast<Ps>(cap.resolution);
  for (const Expectation &e : list) {
    const bool halt_line =
        e.kind == Expectation::Kind::kNeverHalted || e.kind == Expectation::Kind::kHalted;
    if (!halt_line && static_cast<Ps>(e.needs_until()) > end + res) {
      throw CaptureError("the capture ends at " +
                         seconds(static_cast<Picos>(std::max<Ps>(end, 0))) +
                         " of the scenario, before line " + std::to_string(e.line) + " ('" +
                         e.text + "') needs: " + seconds(e.needs_until()));
    }
  }

  std::vector<Verdict> out;
  const double res_s = static_cast<double>(res) / static_cast<double>(kPicosPerSecond);
  for (const Expectation &e : list) {
    Observation ob;
    int port = 0, pin = 0;
    if (!e.watched_pin(&port, &pin)) {
      ob.observable = false;
      out.push_back(judge(e, ob));
      continue;
    }
    const PinTrace &t = traces.at({port, pin});
    const auto at = static_cast<Ps>(e.at);
    // How far a real board's timeline may sit from the scenario's at this instant.
    auto drift = [&](Ps when) {
      return static_cast<Ps>(o.bench.latency) +
             static_cast<Ps>(std::llround(o.bench.clock * static_cast<double>(when)));
    };
    if (e.kind == Expectation::Kind::kPulses) {
      const auto until = static_cast<Ps>(e.until);
      ob.value = static_cast<double>(t.rises_in(at, until));
      // A rise within the drift (or one sample) of either end may belong on the other side.
      const Ps d1 = drift(at) + res, d2 = drift(until) + res;
      double extra =
          o.bench.clock * e.value +
          static_cast<double>(t.rises_in(at - d1, at + d1) + t.rises_in(until - d2, until + d2));
      // A command's effect inside the window, moved by the latency, moves pulses in or out.
      if (o.bench.latency > 0) {
        for (Ps c : t.pace_changes()) {
          if (c <= at || c >= until) continue;
          const Ps d = drift(c) + res;
          extra += static_cast<double>(t.rises_in(c - d, c + d));
        }
      }
      Verdict v = judge(e, ob, extra);
      if (o.bench.clock > 0 || o.bench.latency > 0) {
        char b[64];
        std::snprintf(b, sizeof b, "; the bench allows ±%.6g more", extra);
        v.measured += b;
      }
      out.push_back(v);
      continue;
    }
    // A sampled line: at its instant, or with a bench's drift anywhere within it of there.
    auto observe = [&](Ps when) {
      Observation x;
      x.at = static_cast<Picos>(std::max<Ps>(when, 0));
      x.level = t.level_at(when);
      x.value = t.rate_at(when);
      return x;
    };
    auto extra_for = [&](const Observation &x) {
      return e.kind == Expectation::Kind::kRate
                 ? o.bench.clock * e.value + x.value * x.value * res_s
                 : 0.0;
    };
    ob = observe(at);
    Verdict v = judge(e, ob, extra_for(ob));
    const Ps d = drift(at);
    if (v.outcome == Outcome::kFailed && d > 0) {
      for (Ps c : t.changes_in(at - d, at + d)) {
        const Observation x = observe(c);
        Verdict w = judge(e, x, extra_for(x));
        if (w.outcome == Outcome::kMet) {
          v = w;
          break;
        }
      }
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace expect
