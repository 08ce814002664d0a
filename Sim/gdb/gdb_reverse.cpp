// The GDB stub's reverse execution: `bs` and `bc` served by replaying the run's history to the
// place wanted, forward commands in the past served the same way so that the timeline repeats,
// and the debugger's own changes recorded where they were made.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "gdb_server.h"
#include "rsp_request.h"

namespace vboard {

namespace {

std::string console(const std::string &text) {
  return "O" + rsp::to_hex(text);
}

constexpr const char *kStopped = "T05thread:1;";
constexpr const char *kBegin = "T05replaylog:begin;";
constexpr const char *kInterrupted = "T02thread:1;";

std::string watch_reply(const SeekHit &h) {
  if (!h.watch) return kStopped;
  char b[64];
  std::snprintf(b, sizeof b, "T05%s:%x;thread:1;",
                h.kind == WatchKind::kWrite  ? "watch"
                : h.kind == WatchKind::kRead ? "rwatch"
                                             : "awatch",
                h.addr);
  return b;
}

bool in_memory(uint32_t addr, uint32_t len) {
  const auto inside = [&](uint32_t base, uint32_t size) {
    return addr - base < size && len <= size - (addr - base);
  };
  return inside(kRamBase, kRamSize) || inside(kFlashBase, kFlashSize) || inside(0, kFlashSize);
}

}  // namespace

std::string GdbServer::points_text() const {
  std::ostringstream s;
  s << (step_irq_ ? 1 : 0);
  for (const Point &p : points_) s << ' ' << p.type << ',' << p.addr << ',' << p.len;
  return s.str();
}

void GdbServer::set_points(const std::string &text) {
  clear_points();
  std::istringstream s(text);
  int irq = 0;
  s >> irq;
  step_irq_ = irq != 0;
  uint32_t type = 0, addr = 0, len = 0;
  char c1 = 0, c2 = 0;
  while (s >> type >> c1 >> addr >> c2 >> len) insert_point(type, addr, len);
}

Seek GdbServer::points_seek() const {
  Seek s;
  for (const Point &p : points_) {
    if (p.type <= 1) {
      s.code.push_back(p.addr & ~1u);
    } else {
      s.data.push_back({p.addr, p.len,
                        p.type == 2   ? WatchKind::kWrite
                        : p.type == 3 ? WatchKind::kRead
                                      : WatchKind::kAccess});
    }
  }
  return s;
}

void GdbServer::settle(const std::string &points) {
  hold();
  halted_ = true;
  waiting_ = false;
  pending_stop_.clear();
  set_points(points);
}

void GdbServer::restart() {
  halted_ = start_halted_;
  waiting_ = false;
  pending_stop_.clear();
  step_irq_ = false;
  flash_written_ = false;
  points_.clear();
  if (start_halted_) hold();
}

void GdbServer::apply(const HistoryEvent &e) {
  using K = HistoryEvent::Kind;
  switch (e.kind) {
    case K::kPacket:
      handle(e.data);
      break;
    case K::kInterrupt:
      if (!halted_) {
        hold();
        waiting_ = false;
      }
      break;
    case K::kStop:
      on_stop(static_cast<StopReason>(e.why));
      break;
    case K::kAttach:
      hold();
      waiting_ = false;
      pending_stop_.clear();
      break;
    case K::kDetach:
      clear_points();
      halted_ = false;
      waiting_ = false;
      pending_stop_.clear();
      unit().detach();
      break;
    case K::kSeek:
      hold();
      halted_ = true;
      waiting_ = false;
      pending_stop_.clear();
      break;
    case K::kPoints:
      set_points(e.data);
      break;
    case K::kInput:
      if (apply_input_) apply_input_(e.data);
      break;
  }
}

void GdbServer::note_input(const std::string &line) {
  if (!history_) return;
  // Typed at an earlier place, it changes the run from there.
  if (history_->in_past()) history_->diverge(points_text());
  history_->record(HistoryEvent::Kind::kInput, line);
}

bool GdbServer::interrupt_waiting() {
  if (client_fd_ < 0) return false;
  pollfd p{client_fd_, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  char buf[16];
  const ssize_t n = recv(client_fd_, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\x03') {
      recv(client_fd_, buf, static_cast<size_t>(i) + 1, MSG_DONTWAIT);
      return true;
    }
    if (buf[i] != '+') return false;  // a packet: left for the reader
  }
  return false;
}

std::string GdbServer::reverse(bool step) {
  if (!history_) {
    send(console("vboard: " + no_reverse_ + "\n"));
    return "E01";
  }
  const uint64_t here = board_.instructions();
  const std::string points = points_text();
  if (step) {
    // The place before this one; an IT block is one place, so a few counts may lead back to
    // here.
    for (uint64_t d = 1; d <= 8 && d <= here; ++d) {
      history_->go_to(here - d);
      if (history_->aborted()) break;
      if (board_.instructions() < here) {
        settle(points);
        return kStopped;
      }
    }
    if (history_->aborted()) {
      settle(points);
      return kInterrupted;
    }
    history_->go_to(0);
    settle(points);
    return history_->aborted() ? kInterrupted : kBegin;
  }
  // The last hit before here of any point: looked for in a window of emulated time before
  // now, widened until one is found or the window reaches power-on.
  Seek collect = points_seek();
  const Picos now = board_.now();
  bool found = false;
  SeekHit best;
  if (!collect.code.empty() || !collect.data.empty()) {
    for (Picos w = ms(250);; w *= 8) {
      const Picos from = now > w ? now - w : 0;
      history_->go_to(here, &collect, from);
      if (history_->aborted()) {
        settle(points);
        return kInterrupted;
      }
      for (const SeekHit &h : collect.hits) {
        if (h.before < here && (!found || h.before >= best.before)) {
          best = h;
          found = true;
        }
      }
      if (found || from == 0) break;
    }
  }
  // A watchpoint is reported after the access, as going forward: gdb, which takes the M3's
  // watchpoints for ones that stop before the access, then steps back over it itself and
  // shows the instruction that made it.
  uint64_t to = 0;
  if (found) to = best.watch ? std::min(best.after, here) : best.before;
  history_->go_to(to);
  settle(points);
  if (history_->aborted()) return kInterrupted;
  return found ? watch_reply(best) : kBegin;
}

bool GdbServer::forward_in_past(bool step, std::vector<std::string> &out) {
  const uint64_t here = board_.instructions();
  const uint64_t end = history_->end_count();
  const std::string points = points_text();
  if (step && here < end) {
    history_->go_to(here + 1);
    settle(points);
    out.push_back(kStopped);
    return true;
  }
  if (!step) {
    // The first hit after here along the timeline; none: on to its end, and on from there.
    Seek collect = points_seek();
    bool found = false;
    SeekHit best;
    if (!collect.code.empty() || !collect.data.empty()) {
      history_->go_to(end, &collect, board_.now());
      if (history_->aborted()) {
        settle(points);
        out.push_back(kInterrupted);
        return true;
      }
      for (const SeekHit &h : collect.hits) {
        const uint64_t at = h.watch ? h.after : h.before;
        if (at > here && at <= end && (!found || at < (best.watch ? best.after : best.before))) {
          best = h;
          found = true;
        }
      }
    }
    if (found) {
      history_->go_to(best.watch ? best.after : best.before);
      settle(points);
      out.push_back(watch_reply(best));
      return true;
    }
  }
  history_->go_to_end();
  settle(points);
  history_->back_at_end(points);
  return false;
}

std::string GdbServer::run_to(const std::string &count, std::vector<std::string> &out) {
  uint64_t n = 0;
  try {
    size_t used = 0;
    n = std::stoull(count, &used);
    if (used != count.size()) throw std::invalid_argument(count);
  } catch (const std::exception &) {
    out.push_back(console("run-to: '" + count + "' is not an instruction count\n"));
    return "E16";
  }
  if (n <= board_.instructions()) {
    out.push_back(console("run-to: the core is past that already\n"));
    return "E16";
  }
  // Bounded: a core that sleeps for good gets no nearer.
  Seek s;
  s.stop_at = n;
  board_.cpu().set_seek(&s);
  for (int i = 0; i < 1000 && board_.instructions() < n && !board_.halted(); ++i)
    board_.run_until(board_.now() + kPicosPerSecond);
  board_.cpu().set_seek(nullptr);
  hold();
  return "OK";
}

bool GdbServer::history_gate(const std::string &payload, std::vector<std::string> &out) {
  if (payload == "bs" || payload == "bc") {
    out.push_back(reverse(payload == "bs"));
    return true;
  }
  if (!history_ || history_->replaying()) return false;
  using rsp::Op;
  const rsp::Request q = rsp::parse_request(payload);
  const bool past = history_->in_past();
  switch (q.op) {
    case Op::kUnsupported:
    case Op::kMalformed:
    case Op::kSupported:
    case Op::kHaltReason:
    case Op::kReadRegs:
    case Op::kReadReg:
    case Op::kVContQuery:
    case Op::kXfer:
    case Op::kThreadFirst:
    case Op::kThreadNext:
    case Op::kCurrentThread:
    case Op::kSetThread:
    case Op::kThreadAlive:
    case Op::kAttached:
    case Op::kOk:
      return false;  // reads nothing that changes
    case Op::kReadMem:
      if (in_memory(q.addr, q.len) || board_.cpu().debug_read_pure(q.addr, q.len)) return false;
      break;  // a register read may change its model (a flag cleared on read)
    case Op::kInsertPoint:
    case Op::kRemovePoint:
      // The debugger's points are not the run's: in the past they apply at once.
      if (!past) history_->record(HistoryEvent::Kind::kPacket, payload);
      return false;
    case Op::kContinue:
    case Op::kStep:
      if (past && !q.has_addr) {
        if (forward_in_past(q.op == Op::kStep, out)) return true;
      }
      break;
    case Op::kKill:
      // The outputs at the end are those of the whole timeline.
      if (past) {
        const std::string points = points_text();
        history_->go_to_end();
        settle(points);
      }
      return false;
    case Op::kDetach:
      return false;  // drop_client() makes the place history
    case Op::kMonitor:
      if (q.data.empty() || q.data == "help" || q.data == "step-irq" || q.data == "position")
        return false;
      break;
    default:
      break;
  }
  if (history_->in_past()) history_->diverge(points_text());
  history_->record(HistoryEvent::Kind::kPacket, payload);
  return false;
}

}  // namespace vboard
