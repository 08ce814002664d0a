// capture_check: a scenario's expectation file checked against a logic-analyser capture of a
// board's step, direction and start lines (a VCD, or a sigrok session read through
// sigrok-cli), with the same verdict lines as the virtual board's own `--expect` check.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "expect/capture_check.h"

namespace {

const char kUsage[] =
    "usage: capture_check CAPTURE --expect FILE [--map D0=PB6,D1=PB13,...] [--map-file FILE]\n"
    "                     [--start-rise T] [--clock-error X%] [--latency T] [--junit OUT.xml]\n"
    "                     [--sigrok-cli PATH]\n"
    "       capture_check --print-length --expect FILE\n"
    "\n"
    "CAPTURE is a VCD file (the virtual board's --vcd, PulseView's export, sigrok-cli -O vcd)\n"
    "or a sigrok session file (.sr), which sigrok-cli converts. Prints one 'expect:' line per\n"
    "expectation, as vboard --expect does.\n"
    "\n"
    "--map       which capture channel is which pin, e.g. D0=PB6,D1=PB13,D2=PB7,D3=PB15,D4=PB14;\n"
    "            a pin the map leaves out is looked for as a channel named after it (PB6 or\n"
    "            PB6_X_step, as the virtual board's VCD names them)\n"
    "--map-file  the same, one CHANNEL=PIN a line ('#' starts a comment); with --map, both\n"
    "--start-rise T  where the start line's (PB14) first rise in the capture lies in the\n"
    "            scenario's time (default 173us, when the virtual board's image raises it after\n"
    "            power-on): a capture started any time before power-up lines up\n"
    "--clock-error X%  a real board's clock error (its HSI: about 1%): a rate may be off by that\n"
    "            share more, a count by that share of it more, and an instant T by T * X%\n"
    "--latency T how late (or early) a frame may reach the board (a USB CAN adapter, the send\n"
    "            started after the reset): an 'at' line holds if it holds within T (plus the\n"
    "            clock's drift) of its time, a count may gain or lose the pulses that close\n"
    "            to either end of its window\n"
    "--junit     also write a JUnit XML report (one test case per expectation line)\n"
    "--sigrok-cli  the program that converts a session file (default: sigrok-cli on PATH)\n"
    "--print-length  prints, in seconds, how long a run the expectations need, and exits\n"
    "\n"
    "The analyser's sample time (from the capture) widens a rate by what one sample at each\n"
    "edge can change it. A capture cannot show a halt: 'never halted' and 'halted' lines are\n"
    "reported as skipped.\n"
    "\n"
    "Exit status: 0 every line met (or skipped), 1 a line failed, 2 bad arguments or a capture\n"
    "that cannot be checked (unreadable, a pin no channel carries, no start-line rise, shorter\n"
    "than the expectations).\n";

int bad(const std::string &msg) {
  std::fprintf(stderr, "capture_check: %s\n", msg.c_str());
  return 2;
}

std::string read_text(const std::string &path, const char *what) {
  std::ifstream f(path);
  std::ostringstream s;
  if (!f || !(s << f.rdbuf())) throw expect::CaptureError(path + ": cannot read the " + what);
  return s.str();
}

std::string base_name(const std::string &path) {
  std::string b = path.substr(path.find_last_of('/') + 1);
  const size_t dot = b.rfind('.');
  return dot == std::string::npos || dot == 0 ? b : b.substr(0, dot);
}

}  // namespace

int main(int argc, char **argv) {
  try {
    std::string capture, expect_file, map, map_file, junit, sigrok = "sigrok-cli";
    bool print_length = false;
    expect::CaptureCheckOptions opt;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw expect::CaptureError(a + " needs a value");
        return argv[++i];
      };
      if (a == "-h" || a == "--help") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--expect") {
        expect_file = value();
      } else if (a == "--map") {
        map += (map.empty() ? "" : ",") + value();
      } else if (a == "--map-file") {
        map_file = value();
      } else if (a == "--start-rise") {
        opt.start_rise = expect::parse_time(value());
      } else if (a == "--clock-error") {
        opt.bench.clock = expect::parse_clock_error(value());
      } else if (a == "--latency") {
        opt.bench.latency = expect::parse_time(value());
      } else if (a == "--junit") {
        junit = value();
      } else if (a == "--print-length") {
        print_length = true;
      } else if (a == "--sigrok-cli") {
        sigrok = value();
      } else if (!a.empty() && a[0] == '-') {
        return bad("unknown option " + a + " (see capture_check --help)");
      } else if (capture.empty()) {
        capture = a;
      } else {
        return bad("more than one capture: " + capture + ", " + a);
      }
    }
    if (expect_file.empty()) return bad("no --expect file given");
    std::istringstream ef(read_text(expect_file, "expectation file"));
    const auto list = expect::read_expectations(ef, expect_file);
    if (print_length) {
      expect::Picos need = 0;
      for (const auto &e : list) need = std::max(need, e.needs_until());
      std::printf("%.6f\n", static_cast<double>(need) / 1e12);
      return 0;
    }
    if (capture.empty()) return bad("no capture given (see capture_check --help)");
    opt.map = expect::parse_channel_map(map);
    if (!map_file.empty()) {
      std::istringstream mf(read_text(map_file, "channel map"));
      for (const auto &e : expect::read_channel_map(mf, map_file).entries)
        opt.map.entries.push_back(e);
    }
    const expect::Capture cap = expect::read_capture(capture, sigrok);
    const auto verdicts = expect::check_capture(cap, list, opt);
    std::fputs(expect::report(expect_file, list, verdicts).c_str(), stdout);
    if (!junit.empty()) {
      std::ofstream j(junit);
      expect::write_junit(j, base_name(expect_file), expect_file, list, verdicts);
      if (!j.flush()) return bad(junit + ": cannot write the JUnit report");
    }
    for (const auto &v : verdicts)
      if (v.outcome == expect::Outcome::kFailed || v.outcome == expect::Outcome::kNotReached)
        return 1;
    return 0;
  } catch (const std::exception &e) {
    return bad(e.what());
  }
}
