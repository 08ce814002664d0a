// The live run loop: slices of emulation paced against a monotonic clock, with poll() on the
// front-ends' descriptors and standard input in between.
#include "live.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "inputs.h"
#include "vboard/axis_positions.h"

namespace vboard::cli {
namespace {

using WallClock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) {
  g_stop = 1;
}

// Emulated time runs in slices of at most this much between two looks at the descriptors: a
// frame from a client waits at most one slice (about half a millisecond of wall time at twice
// real-time speed) before it is on the bus.
constexpr Picos kSlice = ms(1);
// A slice is run once at least this much emulated time is due, so that the loop does not spin
// on slivers of a microsecond.
constexpr Picos kMinDue = us(200);
// In step with the wall clock and with nothing to serve, the loop sleeps this long at most
// between two runs. A wake-up costs more than the emulation it catches up with (the caches
// have gone cold): paid ten times a second, not once a slice.
constexpr Picos kMaxWait = ms(100);
// After a client's frame has left the wire the loop keeps in step this much longer: the firmware
// takes the frame in its receive interrupt and the next control-loop pass acts on it.
constexpr Picos kFrameAftermath = ms(20);
// Falling further behind than this is reported; back within kCaughtUp ends the episode.
constexpr Picos kBehindNote = ms(50);
constexpr Picos kCaughtUp = ms(5);
// Past this the board cannot catch up in any useful time (the host was suspended, say): it
// says so and counts real time afresh from where it stands.
constexpr Picos kResync = 2 * kPicosPerSecond;
constexpr auto kStatusEvery = std::chrono::milliseconds(250);
constexpr std::size_t kMaxSwitchLine = 256;
// A live bench may run for days: the board keeps the times of the last 10 s of edges (about
// 400 KB per step pin at most at 1200 pulses/s), plenty for the rates the status line, the web
// bench and the closing summary show; the edge counts stay exact.
constexpr Picos kEdgeWindow = 10 * kPicosPerSecond;

double seconds_of(Picos p) {
  return static_cast<double>(p) / static_cast<double>(kPicosPerSecond);
}

Picos picos_of(WallClock::duration d) {
  return static_cast<Picos>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) *
         1000u;
}

// Standard input as switch lines: what has arrived of the current line.
struct StdinLines {
  bool open = true;
  bool overlong = false;
  std::string line;
};

// The blank line that ends a status line drawn on the same terminal before a note; on a file
// or a pipe a note is a plain line.
const char *note_lead(const std::FILE *status, std::FILE *notes) {
  return status && notes && isatty(fileno(notes)) ? "\n" : "";
}

void apply_stdin_line(Board &board, const std::string &line, const std::FILE *status,
                      std::FILE *notes) {
  std::string error;
  if (!apply_live_line(board, line, &error) && notes)
    std::fprintf(notes, "%svboard: stdin: %s\n", note_lead(status, notes), error.c_str());
}

void read_stdin(Board &board, StdinLines &in, const std::FILE *status, std::FILE *notes) {
  char buf[512];
  const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) {
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) in.open = false;
    return;
  }
  for (ssize_t i = 0; i < n; ++i) {
    const char c = buf[i];
    if (c == '\n') {
      if (in.overlong) {
        if (notes)
          std::fprintf(notes, "%svboard: stdin: line longer than %zu characters ignored\n",
                       note_lead(status, notes), kMaxSwitchLine);
      } else {
        apply_stdin_line(board, in.line, status, notes);
      }
      in.line.clear();
      in.overlong = false;
    } else if (!in.overlong) {
      in.line += c;
      if (in.line.size() > kMaxSwitchLine) {
        in.overlong = true;
        in.line.clear();
      }
    }
  }
}

}  // namespace

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in poll() ends at once
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A client that vanished must cost a failed send, not the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() {
  return g_stop != 0;
}

void request_stop() {
  g_stop = 1;
}

bool parse_live_switch(const std::string &line, int *pin, bool *level, std::string *error) {
  SwitchEvent e;
  try {
    if (!parse_switch_line("0s " + line, &e)) {
      *error = "empty switch line";
      return false;
    }
  } catch (const ParseError &err) {
    *error = std::string(err.what()) + " (a switch line is 'PB9 0' or 'PB9 free')";
    return false;
  }
  *pin = e.pin;
  *level = e.level;
  return true;
}

bool apply_live_line(Board &board, const std::string &line, std::string *error) {
  const std::string body = line.substr(0, line.find('#'));
  if (body.find_first_not_of(" \t\r") == std::string::npos) return true;  // blank or a comment
  SwitchEvent e;
  try {
    (void)parse_switch_line("0s " + body, &e);
  } catch (const ParseError &err) {
    *error = std::string(err.what()) + " (a line is 'PB9 0', 'PB9 free' or 'CANRX dominant')";
    return false;
  }
  if (e.can_rx)
    board.set_can_rx_dominant(!e.level);
  else
    board.set_switch(e.pin, e.level);
  return true;
}

std::string status_text(const Board &board, int64_t x_position, int64_t y_position,
                        double behind_s) {
  const char *mode = "?";
  try {
    switch (board.global_i32("Scan_Hor1_Ver2")) {
      case 0:
        mode = "manual";
        break;
      case 1:
        mode = "h-scan";
        break;
      case 2:
        mode = "v-scan";
        break;
      default:
        mode = "stop";
    }
  } catch (const std::exception &) {
    // An image without the symbol: the mode stays unknown.
  }
  if (board.halted()) mode = "HALTED";
  if (board.debug_halted()) mode = "DEBUG HALT";
  auto sw = [&](int pin) { return board.pin(Port::B, pin) ? "free" : "ENGAGED"; };
  char timing[48];
  if (behind_s > seconds_of(kBehindNote)) {
    std::snprintf(timing, sizeof timing, "BEHIND %.0f ms", behind_s * 1000.0);
  } else {
    std::snprintf(timing, sizeof timing, "real time");
  }
  char s[256];
  std::snprintf(s, sizeof s,
                "%9.3f s | X %-8s %6.0f Hz %+8lld | Y %-5s %6.0f Hz %+8lld | PB9 %s PB0 %s PB8 %s "
                "PB1 %s | %s | %s",
                seconds_of(board.now()), board.pin(Port::B, 13) ? "forward" : "backward",
                board.current_rate_hz(Port::B, 6), static_cast<long long>(x_position),
                board.pin(Port::B, 15) ? "right" : "left", board.current_rate_hz(Port::B, 7),
                static_cast<long long>(y_position), sw(9), sw(0), sw(8), sw(1), mode, timing);
  return s;
}

std::string report_text(const LiveReport &r) {
  char s[256];
  const double idle = r.wall_s > 0 ? 100.0 * r.idle_s / r.wall_s : 0.0;
  const double ratio = r.wall_s > 0 ? seconds_of(r.emulated) / r.wall_s : 0.0;
  if (!r.paced) {
    // Without --live only a debugger keeps the loop (and waits are its halts): neither real
    // time nor falling behind it applies.
    std::snprintf(s, sizeof s,
                  "debugger session without --live, run as fast as the host allows: %.3f s "
                  "emulated in %.3f s wall (%.4g times real time), the core held by the "
                  "debugger %.1f %% of the wall time; ended by %s",
                  seconds_of(r.emulated), r.wall_s, ratio, idle, r.ended_by.c_str());
    return s;
  }
  std::snprintf(s, sizeof s,
                "live: %.3f s emulated in %.3f s wall (ratio %.4f), idle %.1f %% of the wall "
                "time, at most %.1f ms behind, %d episode(s) behind; ended by %s",
                seconds_of(r.emulated), r.wall_s, ratio, idle, r.max_behind_s * 1000.0,
                r.behind_episodes, r.ended_by.c_str());
  return s;
}

LiveReport run_live(Board &board, const LiveOptions &o, const std::vector<Service *> &services) {
  LiveReport rep;
  rep.paced = o.paced;
  board.set_edge_window(kEdgeWindow);
  const Picos emu_start = board.now();
  const auto wall_start = WallClock::now();
  const AxisPositions pos(board);
  StdinLines in;
  in.open = o.stdin_switches;

  // Real time is counted from the last synchronisation: the start, a debugger letting the core
  // run again, a resynchronisation after falling hopelessly behind.
  auto sync_wall = wall_start;
  Picos sync_emu = emu_start;
  bool held = false;
  bool behind = false;
  Picos episode_worst = 0;
  bool was_halted = board.halted();
  auto next_status = wall_start;
  // After a wait, emulated time first catches up with the wall clock as it stood on waking, in
  // one run, and only then does anyone see the board: a frame that woke the loop enters the
  // bus at the emulated time of its arrival, and the status line and the snapshots show the
  // present.
  bool settling = false;
  Picos settle_to = 0;
  std::vector<pollfd> fds;
  std::vector<std::size_t> first;
  std::size_t stdin_at = 0;

  // Waits on every descriptor for at most `timeout_ns` (0: just looks).
  auto poll_all = [&](int64_t timeout_ns) {
    fds.clear();
    first.clear();
    for (Service *s : services) {
      first.push_back(fds.size());
      s->add_fds(fds);
    }
    stdin_at = fds.size();
    if (in.open) fds.push_back({STDIN_FILENO, POLLIN, 0});
    timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000),
                static_cast<long>(timeout_ns % 1'000'000'000)};
    const auto before = WallClock::now();
    const int n = ppoll(fds.data(), fds.size(), &ts, nullptr);
    if (timeout_ns > 0) {
      rep.idle_s += std::chrono::duration<double>(WallClock::now() - before).count();
    }
    if (n < 0) {
      if (errno != EINTR) throw std::runtime_error("poll failed");
      for (pollfd &p : fds) p.revents = 0;
    }
  };
  // Waits as poll_all() does, then serves every descriptor.
  auto serve_all = [&](int64_t timeout_ns) {
    poll_all(timeout_ns);
    for (std::size_t i = 0; i < services.size(); ++i) {
      const std::size_t end = i + 1 < services.size() ? first[i + 1] : stdin_at;
      services[i]->serve(fds.data() + first[i], end - first[i]);
    }
    if (in.open && (fds[stdin_at].revents & (POLLIN | POLLHUP | POLLERR))) {
      read_stdin(board, in, o.status, o.notes);
    }
  };
  auto emulated_at = [&](WallClock::time_point t) { return sync_emu + picos_of(t - sync_wall); };

  for (;;) {
    if (stop_requested()) {
      rep.ended_by = "signal";
      break;
    }
    if (std::any_of(services.begin(), services.end(),
                    [](const Service *s) { return s->wants_exit(); })) {
      rep.ended_by = "service";
      break;
    }
    if (o.has_end && board.now() >= o.end) {
      rep.ended_by = "time";
      break;
    }
    const auto wall_now = WallClock::now();
    if (o.status && !settling && wall_now >= next_status) {
      const Picos target = emulated_at(wall_now);
      const Picos lag = o.paced && !held && target > board.now() ? target - board.now() : 0;
      std::fprintf(o.status, "\r%s\033[K",
                   status_text(board, pos.x(), pos.y(), seconds_of(lag)).c_str());
      std::fflush(o.status);
      next_status = wall_now + kStatusEvery;
    }
    if (!std::all_of(services.begin(), services.end(),
                     [](const Service *s) { return s->lets_run(); })) {
      // Held by a debugger (a halt, or the reset line). In step with the wall clock, time
      // passes for the peripherals as on silicon: the core stands, TIM4 keeps pulsing unless
      // DBGMCU_CR stops it, frames keep arriving. Without pacing emulated time stands still
      // until the debugger lets go.
      if (!held) {
        held = true;
        sync_wall = WallClock::now();
        sync_emu = board.now();
      }
      settling = false;
      serve_all(o.paced ? 10'000'000 : 50'000'000);
      const bool still_held = !std::all_of(services.begin(), services.end(),
                                           [](const Service *s) { return s->lets_run(); });
      if (o.paced && still_held) {
        Picos to = emulated_at(WallClock::now());
        if (o.has_end) to = std::min(to, o.end);
        board.pass_halted_time(to);
      }
      continue;
    }
    if (held) {
      held = false;
      board.end_halted_time();
      if (!o.paced) {
        sync_wall = WallClock::now();
        sync_emu = board.now();
      }
    }

    Picos slice_end = board.now() + kSlice;
    if (o.paced) {
      const Picos target = emulated_at(WallClock::now());
      const Picos due = target > board.now() ? target - board.now() : 0;
      if (due > kResync) {
        if (o.notes) {
          std::fprintf(o.notes,
                       "%svboard: %.2f s behind real time, too far to catch up: real time is "
                       "counted afresh from here (emulated time now trails the wall clock by "
                       "that much)\n",
                       note_lead(o.status, o.notes), seconds_of(due));
        }
        rep.max_behind_s = std::max(rep.max_behind_s, seconds_of(due));
        sync_wall = WallClock::now();
        sync_emu = board.now();
        settling = false;
        continue;
      }
      // What a wait left due is no lag: only what remains once the board has caught up with
      // the moment it woke.
      if (!settling) {
        if (due > kBehindNote && !behind) {
          behind = true;
          episode_worst = due;
          ++rep.behind_episodes;
          if (o.notes) {
            std::fprintf(o.notes,
                         "%svboard: falling behind real time: emulated time trails the wall "
                         "clock by %.0f ms\n",
                         note_lead(o.status, o.notes), seconds_of(due) * 1000.0);
          }
        }
        if (behind) {
          episode_worst = std::max(episode_worst, due);
          if (due < kCaughtUp) {
            behind = false;
            if (o.notes) {
              std::fprintf(o.notes,
                           "%svboard: back in step with real time (at most %.0f ms behind)\n",
                           note_lead(o.status, o.notes), seconds_of(episode_worst) * 1000.0);
            }
          }
        }
        rep.max_behind_s = std::max(rep.max_behind_s, seconds_of(due));
      }
      if (due < kMinDue) {
        if (settling) {
          // Caught up with the wake-up: now the descriptors that woke the loop are served.
          settling = false;
          serve_all(0);
          continue;
        }
        // In step with the wall clock: nothing to emulate until time comes due, a descriptor
        // is ready, the status line is due or the run ends. Emulated time then catches up in
        // one run before anything is served.
        const Picos ahead = board.now() > target ? board.now() - target : 0;
        const bool frames_near = o.frames_until && board.now() < o.frames_until() + kFrameAftermath;
        Picos wait = frames_near ? 0 : kMaxWait;
        if (o.has_end) wait = std::min(wait, o.end > target ? o.end - target : Picos{0});
        if (o.status) {
          const auto to_status = next_status - WallClock::now();
          wait = std::min(wait, to_status.count() > 0 ? picos_of(to_status) : Picos{0});
        }
        wait = std::max(wait, kMinDue - due + ahead);
        poll_all(static_cast<int64_t>(wait / 1000));
        settling = true;
        settle_to = emulated_at(WallClock::now());
        continue;
      }
      // Settling runs to the wake-up's moment at once; otherwise a slice at a time, with the
      // descriptors served after each.
      slice_end = settling ? std::max(settle_to, board.now() + kMinDue)
                           : board.now() + std::min(due, kSlice);
    }
    // The run goes on to the first event at or after the slice's end (at most one slice
    // further): the pass that event falls in changes the machine anyway, so the next slice
    // starts where one long run would pass by, and the passes between events repeat as they do
    // in a run of fixed length.
    Picos limit = slice_end + kSlice;
    if (o.has_end) {
      slice_end = std::min(slice_end, o.end);
      limit = std::min(limit, o.end);
    }
    const StopReason why = board.run_to_event(slice_end, limit);
    if (why == StopReason::kBreakpoint || why == StopReason::kCondition ||
        (why == StopReason::kHalted && !was_halted)) {
      for (Service *s : services) s->on_stop(why);
    }
    was_halted = board.halted();
    if (settling && board.now() >= settle_to) settling = false;
    if (!settling) serve_all(0);
  }
  if (o.status) {
    std::fprintf(o.status, "\r%s\033[K\n", status_text(board, pos.x(), pos.y(), 0).c_str());
    std::fflush(o.status);
  }
  rep.emulated = board.now() - emu_start;
  rep.wall_s = std::chrono::duration<double>(WallClock::now() - wall_start).count();
  return rep;
}

}  // namespace vboard::cli
