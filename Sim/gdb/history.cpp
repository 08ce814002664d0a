// Replaying the debugger's history: the board powered on afresh, then run from event to event
// as the session ran it, the debugger's actions applied where they were made.
#include "history.h"

#include <cstdio>

#include "rsp_request.h"

namespace vboard {

namespace {

// The shortest instruction the core can take (the fastest clock the board models, with margin)
// and the slack before a sought place that is run by time alone: a run by time stops at a
// block boundary, which may lie a block past the time asked for.
constexpr Picos kFastestInstruction = 7'000;
constexpr Picos kApproachSlack = ms(1);
constexpr int kMaxRuns = 100000;
// Runs by time go in chunks of this much emulated time, between which a Ctrl-C is looked for
// (a run cut at a time is the same run: sliced runs equal whole ones).
constexpr Picos kChunk = kPicosPerSecond;

bool moves(const std::string &payload) {
  const rsp::Op op = rsp::parse_request(payload).op;
  return op == rsp::Op::kContinue || op == rsp::Op::kStep;
}

const char *kind_name(HistoryEvent::Kind k) {
  switch (k) {
    case HistoryEvent::Kind::kPacket:
      return "a packet";
    case HistoryEvent::Kind::kInterrupt:
      return "an interrupt";
    case HistoryEvent::Kind::kStop:
      return "a stop";
    case HistoryEvent::Kind::kAttach:
      return "an attach";
    case HistoryEvent::Kind::kDetach:
      return "a detach";
    case HistoryEvent::Kind::kSeek:
      return "a change in the past";
    case HistoryEvent::Kind::kPoints:
      return "the points";
    case HistoryEvent::Kind::kInput:
      return "a typed line";
  }
  return "an event";
}

}  // namespace

History::History(Board &board, std::function<void()> rebuild, Target &target)
    : board_(board), rebuild_(std::move(rebuild)), target_(target) {}

void History::record(HistoryEvent::Kind kind, const std::string &data, int why) {
  if (replaying_ || past_) return;
  HistoryEvent e;
  e.kind = kind;
  e.data = data;
  e.why = why;
  e.count = board_.instructions();
  e.time = board_.now();
  log_.push_back(std::move(e));
}

bool History::interrupted() {
  if (!aborted_ && interrupt_ && interrupt_()) aborted_ = true;
  return aborted_;
}

StopReason History::run_to(Picos t) {
  StopReason r = StopReason::kTimeReached;
  for (int i = 0; i < kMaxRuns && board_.now() < t && !board_.halted() && !interrupted(); ++i) {
    r = board_.run_until(std::min(t, board_.now() + kChunk));
    if (r == StopReason::kBreakpoint || r == StopReason::kHalted) break;
  }
  return r;
}

void History::start_collecting(Seek *collect, Picos from) {
  if (!collect || collecting_) return;
  run_to(from);
  board_.cpu().set_seek(collect);
  collecting_ = true;
}

bool History::seek(uint64_t count, Picos approach, Seek *collect) {
  run_to(approach);
  if (board_.instructions() > count) return false;
  Seek local;
  Seek *s = collect ? collect : &local;
  s->stop_at = count;
  if (!collecting_) board_.cpu().set_seek(s);
  for (int i = 0;
       i < kMaxRuns && board_.instructions() < count && !board_.halted() && !interrupted(); ++i)
    board_.run_until(board_.now() + kChunk);
  s->stop_at = UINT64_MAX;
  if (!collecting_) board_.cpu().set_seek(nullptr);
  return true;
}

bool History::reach(const HistoryEvent &e, Seek *collect) {
  if (e.kind == HistoryEvent::Kind::kStop) {
    const bool halt = e.why == static_cast<int>(StopReason::kHalted);
    const Picos limit = halt ? e.time : e.time + kPicosPerSecond;
    run_to(limit);
  } else if (e.kind == HistoryEvent::Kind::kSeek) {
    seek(std::stoull(e.data), e.approach, collect);
  } else {
    run_to(e.time);
  }
  return board_.instructions() == e.count && board_.now() == e.time;
}

bool History::go_to(uint64_t count, Seek *collect, Picos collect_from) {
  if (!past_) {
    past_ = true;
    end_count_ = board_.instructions();
    end_time_ = board_.now();
  }
  bool ok = true;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Picos window = board_.edge_window();
    replaying_ = true;
    rebuild_();
    board_.set_edge_window(window);
    target_.restart();
    collecting_ = false;
    seeked_ = false;
    aborted_ = false;
    ok = true;
    if (collect) {
      collect->stop_at = UINT64_MAX;
      collect->hits.clear();
    }
    if (collect && collect_from == 0) start_collecting(collect, 0);
    try {
      for (next_ = 0; next_ < log_.size(); ++next_) {
        const HistoryEvent &e = log_[next_];
        if (e.count > count) break;
        if (e.kind == HistoryEvent::Kind::kPacket && e.count == count && moves(e.data)) break;
        if (collect && e.time > collect_from) start_collecting(collect, collect_from);
        if (!reach(e, collect) && aborted_) break;
        if (board_.instructions() != e.count || board_.now() != e.time) {
          std::fprintf(stderr,
                       "vboard: history: the replay went another way before %s at %llu "
                       "instructions (it stands at %llu)\n",
                       kind_name(e.kind), static_cast<unsigned long long>(e.count),
                       static_cast<unsigned long long>(board_.instructions()));
          ok = false;
          break;
        }
        target_.apply(e);
      }
      if (ok && count != UINT64_MAX && board_.instructions() < count) {
        if (collect) start_collecting(collect, collect_from);
        // Run by time to just before the place first, fast, then count instructions.
        Picos approach = 0;
        if (attempt == 0 && next_ < log_.size()) {
          const HistoryEvent &n = log_[next_];
          const Picos back = (n.count - count) * kFastestInstruction + kApproachSlack;
          if (n.time > back) approach = n.time - back;
        }
        if (!seek(count, approach, collect) && !aborted_) continue;  // past it: again without
        seeked_ = true;
        seek_count_ = count;
        seek_approach_ = approach;
      }
    } catch (...) {
      board_.cpu().set_seek(nullptr);
      replaying_ = false;
      throw;
    }
    break;
  }
  if (aborted_) {
    // Interrupted: the board stands at a place of the timeline between events, reached by
    // time and count; a change made here makes it history as a seek does.
    seeked_ = true;
    seek_count_ = board_.instructions();
    seek_approach_ = board_.now();
    ok = false;
  }
  board_.cpu().set_seek(nullptr);
  collecting_ = false;
  replaying_ = false;
  return ok;
}

bool History::go_to_end() {
  if (!past_) return true;
  const bool ok = go_to(UINT64_MAX);
  if (ok && (board_.instructions() != end_count_ || board_.now() != end_time_)) {
    std::fprintf(stderr, "vboard: history: the replay ended at %llu instructions, not %llu\n",
                 static_cast<unsigned long long>(board_.instructions()),
                 static_cast<unsigned long long>(end_count_));
  }
  return ok;
}

void History::diverge(const std::string &points) {
  if (!past_) return;
  log_.resize(next_);
  past_ = false;
  if (seeked_) {
    HistoryEvent e;
    e.kind = HistoryEvent::Kind::kSeek;
    e.data = std::to_string(seek_count_);
    e.count = board_.instructions();
    e.time = board_.now();
    e.approach = seek_approach_;
    log_.push_back(e);
  }
  record(HistoryEvent::Kind::kPoints, points);
}

void History::back_at_end(const std::string &points) {
  past_ = false;
  record(HistoryEvent::Kind::kPoints, points);
}

}  // namespace vboard
