// Formats what a person checking a run wants to see first.
#include "summary.h"

#include <cstdio>
#include <vector>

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
  const double rate = b.current_rate_hz(Port::B, step);
  // The two step outputs share one timer period: a channel that is not pulsing can still sit
  // high, which a driver sees differently from a low, idle line.
  char state[96];
  if (rate > 0) {
    std::snprintf(state, sizeof state, "rate %.1f Hz", rate);
  } else {
    const bool out = b.pin(Port::B, step);
    const Picos since = b.last_edge_time(Port::B, step);
    std::snprintf(state, sizeof state, "PB%d %s since %.3f s, no pulses", step,
                  out ? "held high" : "low", static_cast<double>(since) / 1e12);
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "%s axis (PB%d step, PB%d dir): %llu pulses, direction %s (PB%d %s), %s\n", axis,
                step, dir, static_cast<unsigned long long>(b.rising_edges(Port::B, step)),
                level ? set_way : reset_way, dir, level ? "high" : "low", state);
  return line;
}

// The frame as a candump line writes it: 010#0001780000000000, 010#R.
std::string frame_text(const CanFrame &f) {
  char b[48];
  int n = std::snprintf(b, sizeof b, f.extended ? "%08X#" : "%03X#", static_cast<unsigned>(f.id));
  if (f.remote) {
    std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "R");
  } else {
    for (int i = 0; i < (f.dlc > 8 ? 8 : f.dlc); ++i)
      n += std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "%02X", f.data[i]);
  }
  return b;
}

// Who took part in an attempt, in words.
std::string who(uint8_t w) {
  if (w == (kCanController | kCanOtherNode)) return "the controller and another node";
  if (w & kCanController) return "the controller";
  if (w & kCanOtherNode) return "another node";
  return "the sender";
}

// One kind of failed attempt: who acknowledged it and whose error flag spoiled it.
std::string failed_attempt(const CanAttemptKind &k) {
  std::string s;
  if (k.acked_by == kCanNobody && k.flag_by == kCanSender && !k.lost_arbitration) {
    s = "not acknowledged";
  } else {
    if (k.acked_by != kCanNobody) s = "acknowledged by " + who(k.acked_by) + " and ";
    s += "destroyed by " +
         (k.flag_by == kCanSender ? std::string("the sender's own") : who(k.flag_by) + "'s") +
         " error flag";
    if (k.lost_arbitration) s += " (the sender turned receiver on it as on a lost arbitration)";
  }
  if (k.received) s += ", received by the controller all the same";
  return s;
}

// A frame that did not go through at once, or went through without the controller, as the
// sender and the controller saw it.
std::string trouble_line(const CanFrameTrouble &t) {
  char head[96];
  std::snprintf(head, sizeof head, " at %.3f s: ", static_cast<double>(t.offered) / 1e12);
  std::string s = frame_text(t.frame) + head;
  std::vector<const CanAttemptKind *> failed;
  const CanAttemptKind *through = nullptr;
  for (const CanAttemptKind &k : t.kinds) {
    if (k.flag_by == kCanNobody)
      through = &k;
    else
      failed.push_back(&k);
  }
  for (size_t i = 0; i < failed.size(); ++i) {
    if (i) s += "; ";
    s += failed_attempt(*failed[i]);
    if (failed.size() > 1)
      s += failed[i]->count == 1 ? " once" : " " + std::to_string(failed[i]->count) + " times";
  }
  s += std::string(failed.empty() ? "" : ", ") + "sent " + std::to_string(t.attempts) +
       (t.attempts == 1 ? " time" : " times");
  if (t.sender_passive) s += ", the sender went error passive";
  if (t.bus_offs) {
    auto back = [](Picos at) { return at ? "rejoined at " + seconds(at) : "still off the bus"; };
    s += ", the sender went bus-off";
    if (t.bus_offs == 1) {
      s += " at " + seconds(t.first_bus_off) + " and " + back(t.first_rejoin);
    } else {
      s += " " + std::to_string(t.bus_offs) + " times (first at " + seconds(t.first_bus_off) +
           ", " + back(t.first_rejoin) + "; last at " + seconds(t.last_bus_off) + ", " +
           back(t.last_rejoin) + ")";
    }
  }
  if (t.sent) {
    s += ", through at " + seconds(t.sent_at);
    if (through && !(through->acked_by & kCanController))
      s += " (acknowledged by " + who(through->acked_by) + ")";
  } else {
    s += ", not through by the end of the run";
  }
  if (t.received == 0)
    s += ", never received by the controller";
  else if (t.received > 1)
    s += ", received by the controller " + std::to_string(t.received) + " times";
  return s + "\n";
}

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// Lockup: where the core stopped, the fault it could not take and where that came from.
std::string lockup_line(const Board &b, const HaltInfo &h) {
  std::string s = "firmware: locked up at " + hex8(h.pc) + " after a " + h.fault_name + " from " +
                  hex8(h.fault_pc) + (h.fault_function.empty() ? "" : " in " + h.fault_function) +
                  " (" + h.reason + "), " + seconds(b.halt_time());
  if (!b.halted()) s += "; a debugger's halt has ended the lockup since";
  return s + "; the board ran on to the end\n";
}

// The option bytes, when they are not as the part ships or the last reset loaded otherwise:
// what flash holds now, and the protection in force.
std::string option_bytes_line(const OptionByteState &o) {
  if (o.factory && !o.pending) return "";
  char b[320];
  std::snprintf(b, sizeof b,
                "option bytes: RDP 0x%02X, USER 0x%02X, Data0 0x%02X, Data1 0x%02X, WRP 0x%08X "
                "(%s); read protection %s since the last reset%s%s\n",
                o.rdp, o.user, o.data0, o.data1, static_cast<unsigned>(o.wrp),
                o.factory ? "as shipped" : "as shipped: RDP 0xA5, the rest 0xFF",
                o.read_protected ? "on" : "off",
                o.complement_error ? ", which found a complement error (OPTERR)" : "",
                o.pending ? "; the bytes stored since load at the next reset" : "");
  return b;
}

}  // namespace

std::string unmodelled_line(const UnmodelledAccess &u) {
  return std::to_string(u.count) + " access(es) to addresses the chip answers but the board " +
         "does not model read as 0 and left writes out (RAZ/WI; --strict-bus stops the run " +
         "instead), the first a " + (u.write ? "write" : "read") + " of " +
         std::to_string(u.width) + " byte(s) at " + hex8(u.addr) + " (PC " + hex8(u.pc) +
         (u.function.empty() ? "" : " in " + u.function) + ")";
}

std::string run_summary(const Board &b, const std::vector<std::string> &notes) {
  std::string s =
      "ran to " + seconds(b.now()) + ", " + std::to_string(b.instructions()) + " instructions\n";
  s += axis_line(b, "X", 6, 13, "forward", "backward");
  s += axis_line(b, "Y", 7, 15, "right", "left");
  const PinHistory &start = b.history(Port::B, 14);
  s += std::string("start line (PB14): ") + (b.pin(Port::B, 14) ? "high" : "low");
  // The rise that counts is the one that ended the set-up after the chip's last reset.
  const bool reset = b.last_reset() > 0;
  if (start.rose_since_reset) {
    s += ", raised at " + seconds(start.rise_since_reset);
    if (reset) s += " (after the reset at " + seconds(b.last_reset()) + ")";
  } else if (reset && start.rise_count > 0) {
    s += ", not raised since the reset at " + seconds(b.last_reset());
  } else if (start.rise_count > 0) {
    s += ", raised at " + seconds(start.first_rise);
  }
  s += "\n";
  const CanBusStats bus = b.can_bus_stats();
  char busline[200];
  std::snprintf(busline, sizeof busline,
                "CAN bus: %llu frames sent, %llu waited for the bus (longest wait %.3f ms), "
                "the controller took %llu into its FIFOs\n",
                static_cast<unsigned long long>(bus.frames),
                static_cast<unsigned long long>(bus.waited),
                static_cast<double>(bus.longest_wait) / 1e9,
                static_cast<unsigned long long>(b.soc().can_frames_received()));
  s += busline;
  for (const CanFrameTrouble &t : b.can_troubles()) s += trouble_line(t);
  s += option_bytes_line(b.soc().option_bytes());
  const DebugHaltStats &d = b.debug_halts();
  if (d.halts > 0) {
    // A halt at a breakpoint does not stop the motors unless DBGMCU_CR says so.
    s += "debugger: the core was held halted for " + seconds(d.halted) + " in " +
         std::to_string(d.halts) + (d.halts == 1 ? " halt" : " halts") +
         ", time passing for the peripherals; TIM4 " +
         (d.tim4_stopped ? "stood (DBGMCU_CR.DBG_TIM4_STOP set)"
                         : "ran on (DBGMCU_CR.DBG_TIM4_STOP clear)") +
         ": " + std::to_string(d.x_pulses) + " X and " + std::to_string(d.y_pulses) +
         " Y pulses while halted\n";
  }
  if (b.halt_info().lockup) {
    s += lockup_line(b, b.halt_info());
  } else if (b.halted()) {
    const HaltInfo &h = b.halt_info();
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", h.pc);
    s += "firmware: halted at " + seconds(b.halt_time()) + ", at " + pc +
         (h.function.empty() ? "" : " in " + h.function) +
         (h.in_exception() ? " (in exception " + h.exception_name + ")" : " (thread mode)") + ": " +
         h.reason + "; the board ran on to the end\n";
  } else {
    s += "firmware: running\n";
  }
  if (b.cpu().unmodelled().count)
    s += "unmodelled: " + unmodelled_line(b.cpu().unmodelled()) + "\n";
  for (const std::string &n : notes) s += n + "\n";
  return s;
}

}  // namespace vboard::cli
