// One frame on a CAN bus at the bit level: every node with its own clock and bit timing, the
// wire as the wired-AND of what they drive, each node synchronising, sampling and reacting as
// a CAN protocol controller does (acknowledgement, error flags, fault confinement counters).
// Worked out per frame from the edge times, with no event per bit.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vboard/scheduler.h"
#include "vboard/soc_types.h"

namespace vboard {

// A node's bit timing: SYNC_SEG + BS1 + BS2 quanta of tq picoseconds, the sample point after
// BS1, resynchronisation by at most SJW quanta.
struct CanBitTiming {
  double tq = 250'000.0;
  int bs1 = 5, bs2 = 2, sjw = 1;

  int quanta() const { return 1 + bs1 + bs2; }
  double bit() const { return tq * quanta(); }
  // As CAN_BTR sets it up, counting a peripheral clock of pclk_hz.
  static CanBitTiming from_btr(uint32_t btr, double pclk_hz);
  // 8 quanta with the sample point at 75 % and SJW 1 (the board's own setting) at `bitrate`,
  // on a clock `error` off its nominal frequency (+0.01: 1 % fast, so shorter quanta).
  static CanBitTiming nominal(uint32_t bitrate, double error = 0);
};

// The last error code as CAN_ESR.LEC reports it.
enum class CanLec : uint8_t {
  kNone = 0,
  kStuff = 1,
  kForm = 2,
  kAck = 3,
  kBitRecessive = 4,  // sent recessive, saw dominant
  kBitDominant = 5,   // sent dominant, saw recessive
  kCrc = 6,
};

// A node's fault confinement counters.
struct CanErrorCounters {
  uint32_t tec = 0, rec = 0;
  bool bus_off() const { return tec > 255; }
  bool passive() const { return tec > 127 || rec > 127; }
  bool warning() const { return tec >= 96 || rec >= 96; }
};

enum class CanRole : uint8_t {
  kReceiver,     // listens, acknowledges a good frame, signals errors
  kTransmitter,  // sends `bits`, monitors the wire, signals errors
  kStream,       // plays `bits`, then recessive, deaf to the bus: a raw bit source for tests
};

struct CanNode {
  CanRole role = CanRole::kReceiver;
  CanBitTiming timing;
  std::vector<uint8_t> bits;  // transmitter, stream: SOF to the last CRC bit, stuffed
  CanErrorCounters counters;  // before the frame on entry, after it on return

  // --- what happened to it
  bool received = false;  // receiver: the frame was valid at the last but one EOF bit
  CanFrame frame;         // what it received
  Picos valid_at = 0;     // the end of that bit, when a controller stores the frame
  bool acked = false;     // transmitter: a dominant ACK slot; receiver: it sent the ACK
  bool sent = false;      // transmitter: the frame was valid at the end of EOF
  CanLec lec = CanLec::kNone;
  int error_bit = -1;  // its own bit count from SOF (stuff bits included) of its first error
  Picos flag_at = 0;   // when its first error flag began
  Picos idle_at = 0;   // when it saw the bus idle again (its intermission over), or went bus-off
  int lost_at = -1;    // transmitter: the bit at which it lost arbitration and turned receiver
  bool went_bus_off = false;  // its transmit counter passed 255 in this frame: it left the bus
  std::vector<std::pair<Picos, bool>> drive;  // changes of its output: (time, dominant)
};

// Plays one frame from `start` on a bus where every node is idle and synchronised (each one
// hard-synchronises on the SOF of the transmitting node or stream). Returns when the bus is
// idle again. Nodes whose counters say bus-off must be left out by the caller; a node whose
// counter passes 255 during the frame stops driving the wire from its next bit.
Picos can_play_frame(Picos start, std::vector<CanNode> &nodes);

// The wire's level over the frame, from the nodes' drives: (time, dominant) at every change.
std::vector<std::pair<Picos, bool>> can_wire_changes(const std::vector<CanNode> &nodes);

}  // namespace vboard
