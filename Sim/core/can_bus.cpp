// The bus outside the chip: which frame goes next, one attempt at it bit by bit, and what
// happened to each frame that had trouble on the way.
#include "can_bus.h"

#include <algorithm>
#include <cmath>

#include "can_wire.h"
#include "register_model.h"

namespace vboard {

namespace {

// The arbitration field in wire order (base identifier, SRR/RTR, IDE, extension, RTR) as a
// number: the lower value wins, as dominant bits do.
uint64_t priority(const CanFrame &f) {
  if (!f.extended) {
    return (static_cast<uint64_t>(f.id & 0x7FFu) << 21) | (f.remote ? 1ull << 20 : 0);
  }
  return (static_cast<uint64_t>(f.id >> 18) << 21) | (1ull << 20) | (1ull << 19) |
         (static_cast<uint64_t>(f.id & 0x3FFFFu) << 1) | (f.remote ? 1u : 0u);
}

bool wins(const CanFrame &a, uint64_t seq_a, const CanFrame &b, uint64_t seq_b) {
  const uint64_t pa = priority(a), pb = priority(b);
  return pa != pb ? pa < pb : seq_a < seq_b;
}

// Its error flag began with a dominant bit: an active flag, which spoils the frame for all.
bool active_flag(const CanNode &n) {
  if (n.error_bit < 0) return false;
  return std::find(n.drive.begin(), n.drive.end(), std::make_pair(n.flag_at, true)) !=
         n.drive.end();
}

constexpr uint64_t kRejoinRuns = 128;  // occurrences of 11 recessive bits

}  // namespace

Picos Board::CanBus::Sender::bits(uint64_t n) const {
  return static_cast<Picos>(std::llround(static_cast<double>(n) * timing().bit()));
}

void Board::CanBus::setup(const CanBusSetup &s) {
  setup_ = s;
  listeners_.assign(static_cast<size_t>(std::max(0, s.listeners)), CanErrorCounters{});
  for (Sender &x : senders_) {
    if (x.number == 0 && !x.one_shot) x.clock_error = s.sender_error;
  }
}

Board::CanBus::Sender &Board::CanBus::sender(uint32_t bitrate, int number) {
  const bool one_shot = bitrate != setup_.bitrate;
  if (one_shot) number = -1;  // one node per foreign bit rate
  for (Sender &x : senders_) {
    if (x.number == number && x.bitrate == bitrate) return x;
  }
  Sender &x = senders_.emplace_back();
  x.number = number;
  x.bitrate = bitrate;
  x.one_shot = one_shot;
  x.clock_error = number == 0 ? setup_.sender_error : 0;
  return x;
}

Picos Board::CanBus::offer(Picos at, const CanFrame &f, uint32_t bitrate, int number) {
  if (bitrate == 0) throw ModelError("CAN bus: bit rate of 0");
  // An identifier or DLC no wire can carry throws here.
  const Picos span = span_of(can_wire_length(f).total, bitrate);
  const uint64_t seq = next_seq_++;
  sender(bitrate, number).queue.push_back(Offered{seq, std::max(at, sched_.now()), f, span});
  const Picos end = plan(seq);
  arm();
  return end;
}

std::vector<CanFrameTrouble> Board::CanBus::troubles() const {
  std::vector<CanFrameTrouble> out;
  for (const auto &t : troubles_) out.push_back(t.second);
  return out;
}

// The sender whose first frame goes out if the wire is free at t: the lowest identifier among
// those ready by then.
Board::CanBus::Sender *Board::CanBus::winner(Picos t) {
  Sender *best = nullptr;
  for (Sender &s : senders_) {
    if (s.queue.empty() || s.ready() > t) continue;
    const Offered &w = s.queue.front();
    if (!best || wins(w.frame, w.seq, best->queue.front().frame, best->queue.front().seq))
      best = &s;
  }
  return best;
}

// When frame `seq` ends if every frame before it goes through at its first attempt.
Picos Board::CanBus::plan(uint64_t seq) const {
  std::vector<size_t> next(senders_.size(), 0);
  std::vector<Picos> free(senders_.size());
  for (size_t i = 0; i < senders_.size(); ++i) free[i] = senders_[i].free_at;
  for (;;) {
    Picos t = UINT64_MAX;
    for (size_t i = 0; i < senders_.size(); ++i) {
      if (next[i] < senders_[i].queue.size())
        t = std::min(t, std::max(free[i], senders_[i].queue[next[i]].offered));
    }
    if (t == UINT64_MAX) return 0;  // not queued: cannot happen
    long best = -1;
    for (size_t i = 0; i < senders_.size(); ++i) {
      if (next[i] >= senders_[i].queue.size()) continue;
      const Offered &w = senders_[i].queue[next[i]];
      if (std::max(free[i], w.offered) > t) continue;
      const auto b = static_cast<size_t>(best);
      if (best < 0 ||
          wins(w.frame, w.seq, senders_[b].queue[next[b]].frame, senders_[b].queue[next[b]].seq))
        best = static_cast<long>(i);
    }
    const auto b = static_cast<size_t>(best);
    const Offered &w = senders_[b].queue[next[b]++];
    const Picos end = t + w.span;
    if (w.seq == seq) return end;
    for (Picos &f : free) f = std::max(f, end);
  }
}

void Board::CanBus::arm() {
  Picos at = UINT64_MAX;
  for (const Sender &s : senders_) {
    if (!s.queue.empty()) at = std::min(at, s.ready());
  }
  if (at == UINT64_MAX) return;
  at = std::max(at, sched_.now());
  if (event_ && at == event_at_) return;
  if (event_) sched_.cancel(event_);
  event_ = sched_.schedule(at, [this] { send_next(); });
  event_at_ = at;
}

void Board::CanBus::send_next() {
  event_ = 0;
  const Picos t = sched_.now();
  if (Sender *s = winner(t)) attempt(t, *s);
  arm();
}

// A bus-off sender counts the 11-bit recessive stretches of the wire up to a frame's SOF, then
// starts over where that frame releases the wire; it rejoins after the 128th.
void Board::CanBus::count_idle(Sender &s, Picos sof, Picos released) {
  const Picos run = s.bits(11);
  if (sof > s.recessive_from) s.idle_runs += (sof - s.recessive_from) / run;
  s.recessive_from = std::max(s.recessive_from, released);
  if (s.idle_runs < kRejoinRuns) s.free_at = s.recessive_from + (kRejoinRuns - s.idle_runs) * run;
}

// One attempt at s's first frame from t, with the listeners and the controller on the bus.
void Board::CanBus::attempt(Picos t, Sender &s) {
  Offered &w = s.queue.front();
  if (s.bus_off) {  // its time off the bus is over
    s.bus_off = false;
    s.counters = CanErrorCounters{};
    auto it = troubles_.find(w.seq);
    if (it != troubles_.end()) {
      it->second.last_rejoin = s.free_at;
      if (it->second.first_rejoin == 0) it->second.first_rejoin = s.free_at;
    }
  }
  std::vector<CanNode> nodes(1 + listeners_.size());
  nodes[0].role = CanRole::kTransmitter;
  nodes[0].timing = s.timing();
  nodes[0].bits = can_stuff(can_frame_bits(w.frame));
  nodes[0].counters = s.counters;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    nodes[1 + i].timing = CanBitTiming::nominal(s.bitrate);
    nodes[1 + i].counters = listeners_[i];
  }
  const Picos bus_end = soc_.play_can_frame(t, nodes);
  const bool joined = nodes.size() > 1 + listeners_.size();
  const CanNode &tx = nodes[0];
  const bool was_passive = s.counters.passive();
  s.counters = tx.counters;
  for (size_t i = 0; i < listeners_.size(); ++i) listeners_[i] = nodes[1 + i].counters;

  // Who acknowledged it, whose error flag spoiled it first, what the controller made of it.
  CanAttemptKind kind;
  Picos first_flag = UINT64_MAX;
  Picos released = t;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const CanNode &n = nodes[i];
    const uint8_t who = i == 0                              ? kCanSender
                        : (joined && i + 1 == nodes.size()) ? kCanController
                                                            : kCanOtherNode;
    if (i > 0 && n.acked) kind.acked_by |= who;
    if (!tx.sent && active_flag(n) && n.flag_at < first_flag) {
      first_flag = n.flag_at;
      kind.flag_by = who;
    }
    if (!n.drive.empty()) released = std::max(released, n.drive.back().first);
  }
  if (!tx.sent && kind.flag_by == kCanNobody) kind.flag_by = kCanSender;  // its passive flag
  kind.lost_arbitration = tx.lost_at >= 0;
  kind.received = joined && nodes.back().received;

  ++stats_.attempts;
  if (w.attempts++ == 0 && t > w.offered) {
    ++stats_.waited;
    stats_.longest_wait = std::max(stats_.longest_wait, t - w.offered);
  }
  record(w, kind, tx.sent, was_passive || s.counters.passive(), t);

  for (Sender &o : senders_) {
    if (&o == &s) continue;
    if (o.bus_off)
      count_idle(o, t, released);
    else
      o.free_at = std::max(o.free_at, bus_end);
  }
  if (tx.went_bus_off) {
    s.bus_off = true;
    s.idle_runs = 0;
    s.recessive_from = tx.idle_at;
    count_idle(s, tx.idle_at, released);
    CanFrameTrouble &tr = troubles_[w.seq];
    ++tr.bus_offs;
    tr.last_bus_off = tx.idle_at;
    tr.last_rejoin = 0;
    if (tr.first_bus_off == 0) tr.first_bus_off = tx.idle_at;
  } else {
    // A sender that stayed transmitter to the end waits 8 more bits while error passive.
    const bool suspends = s.counters.passive() && tx.lost_at < 0;
    s.free_at = tx.idle_at + (suspends ? s.bits(8) : 0);
  }
  if (tx.sent) {
    const CanFrame f = w.frame;
    s.queue.pop_front();
    ++stats_.frames;
    for (const auto &fn : on_frame_) fn(f, t, tx.idle_at);
  } else if (s.one_shot) {
    s.queue.pop_front();
  }
}

void Board::CanBus::record(const Offered &w, const CanAttemptKind &kind, bool sent, bool passive,
                           Picos t) {
  auto it = troubles_.find(w.seq);
  const bool first_and_fine = w.attempts == 1 && sent && kind.received;
  if (it == troubles_.end()) {
    if (first_and_fine) return;
    CanFrameTrouble tr;
    tr.frame = w.frame;
    tr.offered = w.offered;
    it = troubles_.emplace(w.seq, tr).first;
  }
  CanFrameTrouble &tr = it->second;
  ++tr.attempts;
  if (kind.acked_by == kCanNobody) ++tr.unacknowledged;
  if (kind.received) ++tr.received;
  tr.sender_passive = tr.sender_passive || passive;
  if (sent) {
    tr.sent = true;
    tr.sent_at = t;
  }
  for (CanAttemptKind &k : tr.kinds) {
    if (k.acked_by == kind.acked_by && k.flag_by == kind.flag_by &&
        k.lost_arbitration == kind.lost_arbitration && k.received == kind.received) {
      ++k.count;
      return;
    }
  }
  tr.kinds.push_back(kind);
  tr.kinds.back().count = 1;
}

}  // namespace vboard
