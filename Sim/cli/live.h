// The live run of the `vboard` runner: emulated time kept in step with the wall clock, the
// front-ends (socketcand clients, a SocketCAN interface, a debugger) served between slices of
// emulation, end switches set by hand from standard input, a status line on a terminal, and a
// clean end on SIGINT or SIGTERM.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/service.h"

namespace vboard::cli {

struct LiveOptions {
  bool paced = true;     // false: as fast as the host runs (a debugger session without --live)
  bool has_end = false;  // false: until a signal or a service ends the run
  Picos end = 0;         // emulated time from power-on
  bool stdin_switches = false;
  std::FILE *status = nullptr;  // where the status line is redrawn (a terminal), or none
  std::FILE *notes = stderr;    // falling behind, bad switch lines
  // Emulated time until which frames from the front-ends are on the bus (nullptr: none come).
  // Until a little after that the loop keeps in step with the wall clock instead of sleeping
  // until someone looks, so that the firmware takes a client's frame in real time.
  std::function<Picos()> frames_until;
  // Told of each line typed on standard input once it applied (the debugger's history keeps
  // it).
  std::function<void(const std::string &)> on_line;
};

// What a live run measured.
struct LiveReport {
  bool paced = true;        // kept to real time (--live), or as fast as the host runs
  Picos emulated = 0;       // emulated time the live run covered
  double wall_s = 0;        // wall time it took
  double idle_s = 0;        // of which spent waiting with nothing to emulate
  double max_behind_s = 0;  // the furthest emulated time fell behind the wall clock
  int behind_episodes = 0;  // times it fell behind by more than the reporting threshold
  std::string ended_by;     // "time", "signal", "service"
};

// Runs the board until the options' end, SIGINT/SIGTERM (once install_stop_signals() ran) or a
// service's wants_exit(). Serves every service between slices of at most a millisecond of
// emulated time. A model error escapes as RunError.
LiveReport run_live(Board &board, const LiveOptions &options,
                    const std::vector<Service *> &services);

// SIGINT and SIGTERM end a live run at the next slice instead of killing the process.
void install_stop_signals();
// True once one of them arrived (or request_stop() was called).
bool stop_requested();
void request_stop();

// A switch line typed while live, "PB9 0" or "PB1 free": a pin and a level without a time.
// Returns false with a reason for anything else.
bool parse_live_switch(const std::string &line, int *pin, bool *level, std::string *error);

// A line typed on standard input while live, applied at once: an end switch ("PB9 0",
// "PB1 free") or the bus's receive line ("CANRX dominant", "PA11 1"), '#' starting a comment.
// Returns false with a reason for anything else and leaves the board as it was.
bool apply_live_line(Board &board, const std::string &line, std::string *error);

// The status line's text (without a carriage return): emulated time, each axis's direction,
// rate and position in steps, the four end switches, the firmware's mode and whether the board
// keeps real time.
std::string status_text(const Board &board, int64_t x_position, int64_t y_position,
                        double behind_s);

// The one-line account of the run, for stderr at its end: a live one's pacing, or what an
// unpaced debugger session did.
std::string report_text(const LiveReport &r);

}  // namespace vboard::cli
