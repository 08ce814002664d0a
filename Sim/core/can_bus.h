// The CAN bus outside the chip: the nodes that send the offered frames, each with its own queue
// and fault confinement counters, the nodes that only listen and acknowledge, and the rule that
// picks the next frame on the wire.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "can_bits.h"
#include "vboard/board.h"

namespace vboard {

// Frames are offered at a time and go out one after another, whoever offered them (the CLI's
// log, a test, a network front-end); each attempt is played bit by bit with the controller on
// the bus. The rule for the next frame, in one place:
// - a sender sends its frames in the order offered, and keeps retrying the first until it goes
//   through or the sender goes bus-off (a SocketCAN adapter, a controller with one transmit
//   buffer); a later frame of the same sender never overtakes it;
// - a sender may start once its own intermission is over, and while error passive after
//   sending, 8 of its own bits of suspended transmission later;
// - a bus-off sender is off the bus until it has seen 128 times 11 recessive bits of its own,
//   then it rejoins error active with both counters at 0 and retries the same frame;
// - the first frames of different senders that are ready when the wire comes free arbitrate
//   over the identifier in wire order: the lower wins;
// - a frame at another bit rate than the sender's comes from a misconfigured node of its own,
//   which makes one attempt (as in one-shot mode).
class Board::CanBus {
 public:
  CanBus(Scheduler &sched, Soc &soc) : sched_(sched), soc_(soc) {}

  Picos offer(Picos at, const CanFrame &f, uint32_t bitrate, int sender);
  const CanBusStats &stats() const { return stats_; }
  void setup(const CanBusSetup &s);
  std::vector<CanFrameTrouble> troubles() const;
  void on_frame(std::function<void(const CanFrame &, Picos, Picos)> fn) {
    on_frame_.push_back(std::move(fn));
  }

 private:
  struct Offered {
    uint64_t seq;
    Picos offered;  // when it was first ready to go
    CanFrame frame;
    Picos span;  // nominal, on the wire with stuff bits and intermission
    uint32_t attempts = 0;
  };
  // A node that sends: its frames in order, its counters, its clock and when it may start.
  struct Sender {
    int number = 0;
    uint32_t bitrate = 500'000;
    double clock_error = 0;
    bool one_shot = false;
    std::deque<Offered> queue;
    CanErrorCounters counters;
    Picos free_at = 0;  // its intermission (and suspension) over, or its return from bus-off
    bool bus_off = false;
    uint64_t idle_runs = 0;    // 11-bit recessive stretches seen since it went bus-off
    Picos recessive_from = 0;  // where the recessive stretch it is counting began
    Picos ready() const { return std::max(free_at, queue.front().offered); }
    CanBitTiming timing() const { return CanBitTiming::nominal(bitrate, clock_error); }
    Picos bits(uint64_t n) const;
  };

  Sender &sender(uint32_t bitrate, int number);
  Sender *winner(Picos t);
  Picos plan(uint64_t seq) const;
  void arm();
  void send_next();
  void attempt(Picos t, Sender &s);
  void count_idle(Sender &s, Picos sof, Picos released);
  void record(const Offered &w, const CanAttemptKind &kind, bool sent, bool passive, Picos t);

  Scheduler &sched_;
  Soc &soc_;
  CanBusSetup setup_;
  std::vector<Sender> senders_;
  std::vector<CanErrorCounters> listeners_;
  uint64_t next_seq_ = 0;
  Scheduler::Id event_ = 0;
  Picos event_at_ = 0;
  CanBusStats stats_;
  std::vector<std::function<void(const CanFrame &, Picos, Picos)>> on_frame_;
  std::map<uint64_t, CanFrameTrouble> troubles_;  // by offer, in offer order
};

}  // namespace vboard
