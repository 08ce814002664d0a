// The debugger's history of one run: what the debugger did to the board and where, so that any
// earlier place of the run can be reached again by running the board afresh from power-on
// with the same inputs and the same debugger actions at the same instructions. The board is
// deterministic, so the place reached is the place that was passed, exactly: registers, RAM,
// every model and emulated time, whatever state the models hold.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "vboard/board.h"

namespace vboard {

// One thing the debugger did, at the place where the board stood (instructions, time).
struct HistoryEvent {
  enum class Kind {
    kPacket,     // a packet handled: a write, a point, a resume, a monitor command
    kInterrupt,  // Ctrl-C halted the running core between slices
    kStop,       // the running core stopped by itself (a breakpoint, a watchpoint, a halt)
    kAttach,     // a debugger connected and halted the core
    kDetach,     // the debugger left; the core runs on
    kSeek,       // the core halted at a place reached by a seek (a change made in the past)
    kPoints,     // the debugger's breakpoints and watchpoints and step-irq, as a whole
    kInput,      // a line typed on the board's standard input (a switch)
  };
  Kind kind = Kind::kPacket;
  std::string data;
  int why = 0;  // kStop: the StopReason
  uint64_t count = 0;
  Picos time = 0;
  Picos approach = 0;  // kSeek: the time run to before the instruction count was sought
};

class History {
 public:
  // What re-applies the events on the board powered on afresh: the GDB server.
  class Target {
   public:
    virtual ~Target() = default;
    virtual void restart() = 0;  // its own state as when the run began
    virtual void apply(const HistoryEvent &e) = 0;
  };

  // rebuild powers the board on afresh, as the run's command line set it up.
  History(Board &board, std::function<void()> rebuild, Target &target);

  // Notes an event at the board's place now (ignored while replaying).
  void record(HistoryEvent::Kind kind, const std::string &data = {}, int why = 0);
  bool replaying() const { return replaying_; }
  // Whether the board stands at an earlier place than the end of the timeline.
  bool in_past() const { return past_; }
  uint64_t end_count() const { return past_ ? end_count_ : board_.instructions(); }

  // Runs the board afresh to the first place at or past `count` (the debugger's actions there
  // applied, a resume there not), with `collect`'s hooks noting hits from emulated time
  // `collect_from` on. Returns false when the replay met something other than the history
  // says (then said on stderr): the board stands where the replay stopped.
  bool go_to(uint64_t count, Seek *collect = nullptr, Picos collect_from = 0);
  // Back to the end of the timeline, as it was run.
  bool go_to_end();
  // The debugger changes the run in the past: the timeline after this place is dropped, and
  // the place becomes part of history, so that later replays reach it the same way.
  void diverge(const std::string &points);
  // The board stands at the end of the timeline again (after go_to_end()).
  void back_at_end(const std::string &points);
  size_t size() const { return log_.size(); }
  // Asked between chunks of a replay whether the debugger interrupted it (Ctrl-C).
  void set_interrupt(std::function<bool()> f) { interrupt_ = std::move(f); }
  // The last go_to() was interrupted: the board stands where the replay had come to.
  bool aborted() const { return aborted_; }

 private:
  // Runs the board to the event's place; false when it stopped elsewhere.
  bool reach(const HistoryEvent &e, Seek *collect);
  // Runs to the first place at or past count, by time up to `approach` first.
  bool seek(uint64_t count, Picos approach, Seek *collect);
  void start_collecting(Seek *collect, Picos from);
  bool interrupted();
  // Runs by time to t in chunks (a stop or an interrupt ends it early).
  StopReason run_to(Picos t);

  Board &board_;
  std::function<void()> rebuild_;
  Target &target_;
  std::vector<HistoryEvent> log_;
  bool replaying_ = false;
  bool past_ = false;
  uint64_t end_count_ = 0;
  Picos end_time_ = 0;
  // Where the last go_to() left the timeline: the first event it did not apply, and the seek
  // that took it past the one before (approach 0 and count 0: none).
  size_t next_ = 0;
  bool seeked_ = false;
  uint64_t seek_count_ = 0;
  Picos seek_approach_ = 0;
  bool collecting_ = false;
  std::function<bool()> interrupt_;
  bool aborted_ = false;
};

}  // namespace vboard
