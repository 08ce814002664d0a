// The check of a scenario's expectations against a logic-analyser capture: a synthetic capture
// of one jog (X at 1000 pulses/s from 0.51 s to 1.51 s, its direction turning forward at 1 s)
// checked as captured, with one fault each, moved in time, renamed, with a bench's
// tolerances, and refused for input that cannot be checked.
#include "expect/capture_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>

#include "row_name.h"

namespace expect {
namespace {

constexpr Picos kMs = 1'000'000'000;

// One synthetic capture, as sigrok's VCD output writes it (1 us timescale, the stated rate).
struct Synthetic {
  Picos lead = 100 * kMs;          // capture time before the start line rises
  Picos rise_to_end = 2000 * kMs;  // how long the capture runs on after the rise
  double rate = 1000;              // X step pulses per second
  Picos motion_from = 510 * kMs, motion_to = 1510 * kMs;  // 10 ms after each command
  Picos forward_at = 1000 * kMs;                          // X direction low (backward) until then
  Picos missing_pulse = 0;  // a step pulse left out at about this time (0: none)
  bool start_rises = true, start_high = false;
  std::map<std::string, std::string> names{
      {"step", "PB6_X_step"}, {"dir", "PB13_X_dir"}, {"start", "PB14_start"}};
  bool extra_channels = false;

  std::string vcd() const {
    // (time in scenario terms, code, level); the capture puts the rise at `lead`.
    std::vector<std::tuple<Picos, char, bool>> ev;
    const Picos period = static_cast<Picos>(1e12 / rate);
    bool dropped = false;
    for (Picos t = motion_from; t < motion_to; t += period) {
      if (missing_pulse && !dropped && t >= missing_pulse) {
        dropped = true;
        continue;
      }
      ev.emplace_back(t, '!', true);
      ev.emplace_back(t + period / 2, '!', false);
    }
    ev.emplace_back(forward_at, '"', true);
    if (start_rises && !start_high) ev.emplace_back(0, '#', true);
    if (extra_channels) ev.emplace_back(700 * kMs, '$', false);
    std::sort(ev.begin(), ev.end());
    std::ostringstream o;
    o << "$date today $end\n$version test $end\n$comment\n  Acquisition with 5/8 channels at 1 "
         "MHz\n$end\n$timescale 1 us $end\n$scope module libsigrok $end\n";
    o << "$var wire 1 ! " << names.at("step") << " $end\n$var wire 1 \" " << names.at("dir")
      << " $end\n$var wire 1 # " << names.at("start") << " $end\n";
    if (extra_channels) o << "$var wire 1 $ D7 $end\n$var wire 8 % bus $end\n";
    o << "$upscope $end\n$enddefinitions $end\n#0 0! 0\" " << (start_high ? '1' : '0') << "#";
    if (extra_channels) o << " 1$ b0 %";
    o << "\n";
    auto us = [](Picos t) { return t / 1'000'000; };
    for (const auto &[t, code, level] : ev)
      o << '#' << us(t + lead) << ' ' << level << code << '\n';
    o << '#' << us(lead + rise_to_end) << '\n';
    return o.str();
  }
  Capture capture() const {
    std::istringstream in(vcd());
    return read_vcd(in, "synthetic.vcd");
  }
};

const char kExpect[] =
    "never halted\n"
    "at 0.25s PB14 high\n"
    "at 0.75s X rate 1000 ±0.5%\n"
    "at 0.9s X direction backward\n"
    "at 1.1s X direction forward\n"
    "between 0.5s 1.6s X pulses 1000\n"
    "at 1.7s X rate 0\n";

std::vector<Expectation> lines() {
  std::istringstream in(kExpect);
  return read_expectations(in, "jog.expect");
}

CaptureCheckOptions at_rise() {
  CaptureCheckOptions o;
  o.start_rise = 0;
  return o;
}

std::string report_of(const Synthetic &s, const CaptureCheckOptions &o) {
  return report("jog.expect", lines(), check_capture(s.capture(), lines(), o));
}

// The lines (by number) that failed, and the report.
std::vector<int> failed_lines(const Synthetic &s, const CaptureCheckOptions &o) {
  const auto list = lines();
  const auto v = check_capture(s.capture(), list, o);
  std::vector<int> f;
  for (size_t i = 0; i < list.size(); ++i)
    if (v[i].outcome != Outcome::kMet && v[i].outcome != Outcome::kSkipped)
      f.push_back(list[i].line);
  return f;
}

TEST(CaptureCheck, AFaithfulCaptureMeetsEveryLineAndSkipsTheHalt) {
  const std::string r = report_of(Synthetic{}, at_rise());
  EXPECT_EQ(r,
            "expect: skip never halted (a capture does not show whether the firmware halted)\n"
            "expect: ok   at 0.25s PB14 high (high)\n"
            "expect: ok   at 0.75s X rate 1000 ±0.5% (rate 1000 Hz at 0.750000 s)\n"
            "expect: ok   at 0.9s X direction backward (direction backward)\n"
            "expect: ok   at 1.1s X direction forward (direction forward)\n"
            "expect: ok   between 0.5s 1.6s X pulses 1000 (1000 pulses)\n"
            "expect: ok   at 1.7s X rate 0 (rate 0 Hz at 1.700000 s)\n");
}

// Moved in time, renamed and mapped, with channels the lines do not use: the same report.
TEST(CaptureCheck, OriginNamesAndExtraChannelsDoNotChangeTheVerdicts) {
  const std::string plain = report_of(Synthetic{}, at_rise());
  Synthetic s;
  s.lead = 3'700 * kMs;
  s.names = {{"step", "D0"}, {"dir", "D1"}, {"start", "D4"}};
  s.extra_channels = true;
  CaptureCheckOptions o = at_rise();
  o.map = parse_channel_map("D0=PB6,D1=PB13, D4=pb14");
  EXPECT_EQ(report_of(s, o), plain);
  // The default origin puts the rise where the virtual board's image has it, 173 us in.
  CaptureCheckOptions d;
  d.map = o.map;
  EXPECT_EQ(report_of(s, d), plain);
}

struct FaultCase {
  const char *name;
  std::function<void(Synthetic *)> fault;
  CaptureCheckOptions options;
  std::vector<int> failing;  // line numbers
  const char *measured;      // in the first failing line's report
};

CaptureCheckOptions bench(double clock, Picos latency) {
  CaptureCheckOptions o = at_rise();
  o.bench.clock = clock;
  o.bench.latency = latency;
  return o;
}

const FaultCase kFaults[] = {
    {"missing_step_pulse",
     [](Synthetic *s) { s->missing_pulse = 800 * kMs; },
     at_rise(),
     {6},
     "measured 999 pulses"},
    {"late_direction_change",
     [](Synthetic *s) { s->forward_at = 1150 * kMs; },
     at_rise(),
     {5},
     "measured direction backward"},
    {"wrong_rate",
     [](Synthetic *s) { s->rate = 1100; },
     at_rise(),
     {3, 6},
     "measured rate 1100.11 Hz at 0.750000 s"},
    // A real board's clock 0.8 % fast: beyond the line's own ±0.5 %, within a bench's 1 %.
    {"clock_off_virtual_tolerance",
     [](Synthetic *s) { s->rate = 1008; },
     at_rise(),
     {3, 6},
     "measured rate 1008.06 Hz"},
    {"clock_off_bench_tolerance", [](Synthetic *s) { s->rate = 1008; }, bench(0.01, 0), {}, ""},
    // A frame 3 ms late: within a bench's 5 ms latency.
    {"latency_virtual_tolerance",
     [](Synthetic *s) { s->forward_at = 1103 * kMs; },
     at_rise(),
     {5},
     "measured direction backward"},
    {"latency_bench_tolerance",
     [](Synthetic *s) { s->forward_at = 1103 * kMs; },
     bench(0.01, 5 * kMs),
     {},
     ""},
    // Both commands 5 ms late: 5 pulses more in the window, which a bench's latency allows.
    {"late_commands_virtual_tolerance",
     [](Synthetic *s) {
       s->motion_from += 5 * kMs;
       s->motion_to += 10 * kMs;
     },
     at_rise(),
     {6},
     "measured 1005 pulses"},
    {"late_commands_bench_latency",
     [](Synthetic *s) {
       s->motion_from += 5 * kMs;
       s->motion_to += 10 * kMs;
     },
     bench(0, 10 * kMs),
     {},
     ""},
    // Still a fault on the bench: the turn 150 ms late, a missing pulse, the rate 10 % off.
    {"late_turn_with_bench_tolerance",
     [](Synthetic *s) { s->forward_at = 1150 * kMs; },
     bench(0.01, 5 * kMs),
     {5},
     "measured direction backward"},
    {"wrong_rate_with_bench_tolerance",
     [](Synthetic *s) { s->rate = 1100; },
     bench(0.01, 5 * kMs),
     {3, 6},
     "measured rate 1100.11 Hz"},
};

void PrintTo(const FaultCase &c, std::ostream *os) {
  *os << c.name;
}

class CaptureFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(CaptureFaults, FailOnTheLineThatCoversThem) {
  const FaultCase &c = GetParam();
  Synthetic s;
  c.fault(&s);
  EXPECT_EQ(failed_lines(s, c.options), c.failing);
  if (!c.failing.empty()) {
    const std::string r = report_of(s, c.options);
    const std::string head = "expect: FAIL jog.expect:" + std::to_string(c.failing[0]) + ": ";
    const size_t at = r.find(head);
    ASSERT_NE(at, std::string::npos) << r;
    EXPECT_NE(r.substr(at, r.find('\n', at) - at).find(c.measured), std::string::npos) << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureFaults, ::testing::ValuesIn(kFaults),
                         test_support::RowName());

struct RefusalCase {
  const char *name;
  std::function<void(Synthetic *, CaptureCheckOptions *)> setup;
  const char *error;  // part of the message
};

const RefusalCase kRefusals[] = {
    {"mapped_channel_missing",
     [](Synthetic *, CaptureCheckOptions *o) { o->map = parse_channel_map("D9=PB6"); },
     "the channel map names D9 (PB6), which the capture does not have"},
    {"pin_not_carried", [](Synthetic *s, CaptureCheckOptions *) { s->names["dir"] = "D1"; },
     "no capture channel carries PB13 (X direction, line 4)"},
    {"start_never_rises", [](Synthetic *s, CaptureCheckOptions *) { s->start_rises = false; },
     "never rises in the capture"},
    {"start_high_throughout", [](Synthetic *s, CaptureCheckOptions *) { s->start_high = true; },
     "is high from the capture's start"},
    {"shorter_than_the_lines",
     [](Synthetic *s, CaptureCheckOptions *) { s->rise_to_end = 1600 * kMs; },
     "the capture ends at 1.600000 s of the scenario, before line 7 ('at 1.7s X rate 0') "
     "needs: 1.700000 s"},
};

void PrintTo(const RefusalCase &c, std::ostream *os) {
  *os << c.name;
}

class CaptureRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(CaptureRefusals, NameWhyTheCaptureCannotBeChecked) {
  const RefusalCase &c = GetParam();
  Synthetic s;
  CaptureCheckOptions o = at_rise();
  c.setup(&s, &o);
  try {
    check_capture(s.capture(), lines(), o);
    FAIL() << "checked";
  } catch (const CaptureError &e) {
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureRefusals, ::testing::ValuesIn(kRefusals),
                         test_support::RowName());

struct ReadCase {
  const char *name;
  const char *text;
  const char *error;
};

const ReadCase kUnreadable[] = {
    {"not_a_vcd", "hello\n", "before $enddefinitions"},
    {"no_definitions", "$timescale 1ns $end\n", "not a VCD file"},
    {"bad_timestamp", "$timescale 1ns $end\n$var wire 1 a x $end\n$enddefinitions $end\n#1x\n",
     ":4: bad time stamp '#1x'"},
    {"time_backwards", "$timescale 1ns $end\n$var wire 1 a x $end\n$enddefinitions $end\n#5\n#4\n",
     "goes back in time"},
    {"no_one_bit_signal", "$timescale 1ns $end\n$var wire 8 a x $end\n$enddefinitions $end\n",
     "no one-bit signals"},
};

void PrintTo(const ReadCase &c, std::ostream *os) {
  *os << c.name;
}

class CaptureReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CaptureReader, RefusesWhatIsNotACapture) {
  std::istringstream in(GetParam().text);
  try {
    read_vcd(in, "x.vcd");
    FAIL() << "read";
  } catch (const CaptureError &e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(Capture, CaptureReader, ::testing::ValuesIn(kUnreadable),
                         test_support::RowName());

TEST(CaptureCheck, ChannelMapFileAndTextRefuseWhatIsNotAPin) {
  std::istringstream f("# the bench's analyser\nD0=PB6\nD1 PB13  # X direction\n\n");
  const ChannelMap m = read_channel_map(f, "bench.map");
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[1].channel, "D1");
  EXPECT_EQ(m.entries[1].pin, 13);
  EXPECT_THROW(parse_channel_map("D0=PB16"), CaptureError);
  EXPECT_THROW(parse_channel_map("D0"), CaptureError);
  std::istringstream bad("D0\n");
  EXPECT_THROW(read_channel_map(bad, "bench.map"), CaptureError);
  EXPECT_DOUBLE_EQ(parse_clock_error("±1.5%"), 0.015);
  EXPECT_THROW(parse_clock_error("1"), CaptureError);
  EXPECT_THROW(parse_clock_error("20%"), CaptureError);
}

TEST(CaptureCheck, JUnitHasOneCasePerLineAndTheMeasuredValueInEachFailure) {
  Synthetic s;
  s.missing_pulse = 800 * kMs;
  const auto list = lines();
  std::ostringstream x;
  write_junit(x, "jog", "jog.expect", list, check_capture(s.capture(), list, at_rise()));
  const std::string j = x.str();
  EXPECT_NE(j.find("<testsuite name=\"jog\" tests=\"7\" failures=\"1\" errors=\"0\" "
                   "skipped=\"1\">"),
            std::string::npos)
      << j;
  size_t cases = 0;
  for (size_t p = 0; (p = j.find("<testcase ", p)) != std::string::npos; ++p) ++cases;
  EXPECT_EQ(cases, 7u);
  EXPECT_NE(j.find("name=\"jog.expect:6: between 0.5s 1.6s X pulses 1000\">\n      <failure "
                   "message=\"measured 999 pulses\">"),
            std::string::npos)
      << j;
}

}  // namespace
}  // namespace expect
