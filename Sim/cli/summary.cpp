// Formats what a person checking a run wants to see first.
#include "summary.h"

#include <cstdio>

namespace vboard::cli {

namespace {

std::string seconds(Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s",
                static_cast<double>(t) / static_cast<double>(kPicosPerSecond));
  return b;
}

// `set_way` and `reset_way` name the travel each level of the direction line means.
std::string axis_line(const Board &b, const char *axis, int step, int dir, const char *set_way,
                      const char *reset_way) {
  const bool level = b.pin(Port::B, dir);
  char line[192];
  std::snprintf(
      line, sizeof line,
      "%s axis (PB%d step, PB%d dir): %llu pulses, direction %s (PB%d %s), rate %.1f Hz\n", axis,
      step, dir, static_cast<unsigned long long>(b.rising_edges(Port::B, step)),
      level ? set_way : reset_way, dir, level ? "high" : "low", b.current_rate_hz(Port::B, step));
  return line;
}

}  // namespace

std::string run_summary(const Board &b) {
  std::string s =
      "ran to " + seconds(b.now()) + ", " + std::to_string(b.instructions()) + " instructions\n";
  s += axis_line(b, "X", 6, 13, "forward", "backward");
  s += axis_line(b, "Y", 7, 15, "right", "left");
  const PinHistory &start = b.history(Port::B, 14);
  s += std::string("start line (PB14): ") + (b.pin(Port::B, 14) ? "high" : "low");
  if (!start.rises.empty()) s += ", raised at " + seconds(start.rises.front());
  s += "\n";
  if (b.halted()) {
    const HaltInfo &h = b.halt_info();
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", h.pc);
    s += std::string("firmware: halted at ") + pc +
         (h.function.empty() ? "" : " in " + h.function) +
         (h.in_exception() ? " (in exception " + h.exception_name + ")" : " (thread mode)") + ": " +
         h.reason + "\n";
  } else {
    s += "firmware: running\n";
  }
  return s;
}

}  // namespace vboard::cli
