// The bit-level CAN bus of one frame: synchronisation, sampling, the frame's fields as a
// receiver checks them, acknowledgement, error flags and the counters' rules.
#include "can_bits.h"

#include <algorithm>
#include <cmath>

#include "can_wire.h"

namespace vboard {

CanBitTiming CanBitTiming::from_btr(uint32_t btr, double pclk_hz) {
  CanBitTiming t;
  t.tq = pclk_hz > 0 ? 1e12 * ((btr & 0x3FFu) + 1) / pclk_hz : 0;
  t.bs1 = static_cast<int>((btr >> 16) & 0xFu) + 1;
  t.bs2 = static_cast<int>((btr >> 20) & 7u) + 1;
  t.sjw = static_cast<int>((btr >> 24) & 3u) + 1;
  return t;
}

CanBitTiming CanBitTiming::nominal(uint32_t bitrate, double error) {
  CanBitTiming t;
  t.tq = 1e12 / (8.0 * bitrate * (1 + error));
  return t;
}

namespace {

constexpr int kMaxBits = 4000;  // per node and frame: a wire stuck dominant ends here

// Where the frame stands in a node's eyes once the stuffed part (SOF to CRC) is over.
enum class Field { kStuffed, kCrcDelim, kAckSlot, kAckDelim, kEof, kIntermission };
enum class State { kFrame, kFlag, kAfterFlag, kDelimiter, kIntermission, kIdle };

struct Bus;

// One node as it runs through the frame, bit by bit.
struct Runner {
  CanNode &n;
  Bus &bus;
  double b = 0, s = 0;  // start of the current bit (after any resynchronisation) and its sample
  bool phase_a = true;  // next: synchronise and sample; else: end the bit
  bool prev = true;     // the value sampled last (true = recessive)
  bool synced = false;  // this bit has been synchronised once
  bool cur = false;     // what it drives in the current bit (true = dominant)
  bool next = false;    // what it will drive in the next one
  std::vector<std::pair<double, bool>> ch;  // committed changes of its drive
  mutable size_t cursor = 0;                // ch[0, cursor) lie before the last query
  int k = 0;                                // bits since SOF
  State st = State::kFrame;
  Field field = Field::kStuffed;
  int field_bit = 0;
  // Receiving: the destuffed bits and the stuffing rule.
  std::vector<uint8_t> un;
  int run = 0;
  uint8_t last = 2;
  bool stuff_due = false;
  size_t need = 0;  // destuffed length SOF..CRC, once DLC is known
  bool crc_bad = false;
  // Transmitting: the next bit, the last bit of the arbitration field and which bits are stuff
  // bits (both as indices into the stuffed bits), and whether it lost arbitration.
  size_t txi = 0;
  size_t arb_last = 0;
  std::vector<bool> is_stuff;
  bool lost = false;
  // Error signalling.
  bool flag_active = false;
  int flag_left = 0, eq_run = 0, dom_run = 0;
  bool eq_last = true, first_after = false, dom_in_flag = false, ack_error = false;
  bool ack_deferred = false;  // an error-passive sender's ACK error, counted only if its flag
                              // meets a dominant bit
  bool flag_mark = false;     // the first error flag starts with the next bit
  int delim_left = 0, inter_left = 0;

  Runner(CanNode &node, Bus &b_) : n(node), bus(b_) {
    ch.reserve(64);
    un.reserve(160);
    if (n.role == CanRole::kTransmitter) mark_fields();
  }
  bool rx() const { return n.role == CanRole::kReceiver || lost; }
  bool deaf() const { return n.role == CanRole::kStream; }
  double key() const {
    const CanBitTiming &t = n.timing;
    return phase_a ? b + (1 + t.bs1 + t.sjw) * t.tq : s + t.bs2 * t.tq;
  }
  // Its drive at t (or just before t): the committed changes, then the next bit's drive from
  // the end of this bit as it stands before the bit has ended.
  bool drive_at(double t, bool before) const {
    if (!phase_a) {
      double at = s + n.timing.bs2 * n.timing.tq;
      if (before ? at < t : at <= t) return next;
    }
    // Queries move forward in time: a cursor finds the last change at (or before) t.
    size_t &i = cursor;
    if (i > ch.size()) i = ch.size();
    auto at_or_before = [&](size_t j) { return before ? ch[j].first < t : ch[j].first <= t; };
    while (i < ch.size() && at_or_before(i)) ++i;
    while (i > 0 && !at_or_before(i - 1)) --i;
    return i > 0 && ch[i - 1].second;
  }
  uint8_t tx_bit(size_t i) const {
    if (i < n.bits.size()) return n.bits[i];
    return 1;  // CRC delimiter, ACK slot, ACK delimiter, EOF, intermission: all recessive
  }

  void mark_fields();
  void lose_arbitration(bool v);
  void phase_sync_and_sample();
  void phase_end_bit();
  void on_sample(bool v);
  void receive(bool v);
  void transmit(bool v);
  void error(CanLec lec, bool counted = true);
  // The receive counter is 8 bits wide and stops at its top; the transmit counter past 255
  // means bus-off.
  void rec_up(uint32_t by) { n.counters.rec = std::min<uint32_t>(n.counters.rec + by, 255); }
  void counter_up(uint32_t by) {
    if (rx())
      rec_up(by);
    else
      n.counters.tec += by;
  }
  void finish_frame() {
    st = State::kIntermission;
    inter_left = 3;
  }
};

struct Bus {
  std::vector<Runner> r;
  bool level(double t, bool before) const {  // true = recessive
    for (const Runner &x : r) {
      if (x.drive_at(t, before)) return false;
    }
    return true;
  }
  // The first recessive-to-dominant edge of the wire in (a, b) (or [a, b) when `from_a`).
  double first_fall(double a, double b, bool from_a) const {
    double best = -1;
    for (const Runner &x : r) {
      auto consider = [&](double t) {
        if (t < a || (!from_a && t == a) || t >= b) return;
        if (best >= 0 && t >= best) return;
        if (level(t, true) && !level(t, false)) best = t;
      };
      size_t i = std::min(x.cursor, x.ch.size());
      while (i > 0 && x.ch[i - 1].first >= a) --i;
      while (i < x.ch.size() && x.ch[i].first < a) ++i;
      for (; i < x.ch.size() && x.ch[i].first < b; ++i) {
        if (x.ch[i].second) consider(x.ch[i].first);
      }
      if (!x.phase_a && x.next && !x.cur) consider(x.s + x.n.timing.bs2 * x.n.timing.tq);
    }
    return best;
  }
};

void Runner::phase_sync_and_sample() {
  const CanBitTiming &t = n.timing;
  // A positive phase error: an edge after SYNC_SEG and before the sample point lengthens BS1
  // by up to SJW. Only an edge after a recessive sample counts, once per bit, and not while
  // the node itself sends a dominant bit.
  if (!deaf() && !synced && prev && !cur) {
    double te = bus.first_fall(b, b + (1 + t.bs1) * t.tq, true);
    if (te >= 0) {
      int q = static_cast<int>(std::floor((te - b) / t.tq));
      b += std::min(q, t.sjw) * t.tq;
      synced = true;
    }
  }
  s = b + (1 + t.bs1) * t.tq;
  bool v = bus.level(s, false);
  on_sample(v);
  prev = v;
  phase_a = false;
  if (n.counters.bus_off() && !n.went_bus_off) {
    // Past 255 the node leaves the bus: no more flag, delimiter or intermission, recessive from
    // the next bit on.
    n.went_bus_off = true;
    st = State::kIdle;
    next = false;
  }
}

// The stuffed bits' roles for a transmitter: which are stuff bits, and where the arbitration
// field (identifier, SRR, IDE, RTR) ends.
void Runner::mark_fields() {
  const std::vector<uint8_t> &bits = n.bits;
  is_stuff.assign(bits.size(), false);
  int equal = 0;
  uint8_t prev_bit = 2;
  size_t data = 0;  // destuffed bits so far
  bool extended = false;
  for (size_t i = 0; i < bits.size(); ++i) {
    if (equal == 5) {
      is_stuff[i] = true;
      equal = 1;
      prev_bit = bits[i];
      continue;
    }
    equal = bits[i] == prev_bit ? equal + 1 : 1;
    prev_bit = bits[i];
    if (data == 13) extended = bits[i] != 0;           // IDE
    if (data == (extended ? 32u : 12u)) arb_last = i;  // RTR
    ++data;
  }
}

// Lost arbitration at the current bit: from here on a receiver of the frame it read so far.
void Runner::lose_arbitration(bool v) {
  lost = true;
  n.lost_at = k;
  for (size_t i = 0; i < txi; ++i) receive(n.bits[i] != 0);
  next = false;
  receive(v);
}

void Runner::phase_end_bit() {
  const CanBitTiming &t = n.timing;
  double end = s + t.bs2 * t.tq;
  // A negative phase error: an edge in BS2 ends the bit early, by up to SJW; with the error
  // within SJW the edge's quantum becomes the next bit's SYNC_SEG.
  if (!deaf() && !synced && prev) {
    double te = bus.first_fall(s, end, false);
    if (te >= 0) {
      int q = static_cast<int>(std::floor((te - b) / t.tq));
      int e = t.quanta() - q;
      end -= std::min(e, t.sjw) * t.tq;
    }
  }
  if (next != cur) ch.emplace_back(end, next);
  cur = next;
  if (flag_mark) {
    n.flag_at = static_cast<Picos>(std::llround(end));
    flag_mark = false;
  }
  b = end;
  synced = false;
  phase_a = true;
  ++k;
  if (st == State::kIdle) n.idle_at = static_cast<Picos>(std::llround(end));
  if (k >= kMaxBits && st != State::kIdle) {
    st = State::kIdle;
    n.idle_at = static_cast<Picos>(std::llround(end));
    if (cur) {
      ch.emplace_back(end, false);
      cur = false;
    }
  }
}

void Runner::error(CanLec lec, bool counted) {
  n.lec = lec;
  if (n.error_bit < 0) {
    n.error_bit = k;
    flag_mark = true;
  }
  ack_error = lec == CanLec::kAck;
  // A receiver counts 1, a transmitter 8, once per error flag; an error-passive transmitter's
  // ACK error counts only if its passive flag meets a dominant bit (decided when the flag is
  // over). A sender that the ACK error itself takes to error passive has counted it already.
  ack_deferred = false;
  if (counted) {
    if (rx())
      rec_up(1);
    else if (ack_error && n.counters.passive())
      ack_deferred = true;
    else
      n.counters.tec += 8;
  }
  st = State::kFlag;
  flag_active = !n.counters.passive();
  flag_left = 6;
  eq_run = 0;
  dom_in_flag = false;
  next = flag_active;
}

void Runner::receive(bool v) {
  const uint8_t bit = v ? 1 : 0;
  switch (field) {
    case Field::kStuffed: {
      if (k == 0 && v) {  // no SOF after all: a glitch, back to waiting for the bus
        st = State::kIdle;
        return;
      }
      if (stuff_due) {
        if (bit == last) return error(CanLec::kStuff);
        last = bit;
        run = 1;
        stuff_due = false;
        if (need && un.size() == need) field = Field::kCrcDelim;
        return;
      }
      un.push_back(bit);
      run = bit == last ? run + 1 : 1;
      last = bit;
      const size_t len = un.size();
      auto dlc_at = [&](size_t from) {
        return (un[from] << 3) | (un[from + 1] << 2) | (un[from + 2] << 1) | un[from + 3];
      };
      if (len == 19 && !un[13]) {  // standard: SOF, 11 ID, RTR, IDE, r0, DLC
        int dlc = dlc_at(15);
        need = 19 + (un[12] ? 0 : 8 * std::min(dlc, 8)) + 15;
      } else if (len == 39 && un[13]) {  // extended: ... SRR, IDE, 18 ID, RTR, r1, r0, DLC
        int dlc = dlc_at(35);
        need = 39 + (un[32] ? 0 : 8 * std::min(dlc, 8)) + 15;
      }
      if (run == 5) stuff_due = true;
      if (need && len == need && !stuff_due) field = Field::kCrcDelim;
      return;
    }
    case Field::kCrcDelim: {
      if (!v) return error(CanLec::kForm);
      // The CRC over SOF..data, run on through the received CRC, leaves 0 when they match.
      uint16_t crc = 0;
      for (size_t i = 0; i < need; ++i) {
        const bool in = (un[i] & 1u) ^ ((crc >> 14) & 1u);
        crc = static_cast<uint16_t>((crc << 1) & 0x7FFFu);
        if (in) crc ^= 0x4599u;
      }
      crc_bad = crc != 0;
      next = !crc_bad;  // the acknowledgement, for a matching CRC only
      n.acked = !crc_bad;
      field = Field::kAckSlot;
      return;
    }
    case Field::kAckSlot:
      next = false;
      field = Field::kAckDelim;
      if (cur && v) return error(CanLec::kBitDominant);
      return;
    case Field::kAckDelim:
      // A CRC error is signalled from the bit after the ACK delimiter, whatever it shows.
      if (crc_bad) return error(CanLec::kCrc);
      if (!v) return error(CanLec::kForm);
      field = Field::kEof;
      field_bit = 1;
      return;
    case Field::kEof:
      if (field_bit <= 6 && !v) return error(CanLec::kForm);
      if (field_bit == 6) {
        // Valid for a receiver at the last but one bit of EOF (a dominant last bit would be
        // an overload condition, not an error).
        n.received = true;
        n.valid_at = static_cast<Picos>(std::llround(s + n.timing.bs2 * n.timing.tq));
        CanFrame &f = n.frame;
        auto bits = [&](size_t from, int w) {
          uint32_t x = 0;
          for (int i = 0; i < w; ++i) x = (x << 1) | un[from + i];
          return x;
        };
        f.extended = un[13] != 0;
        f.id = f.extended ? (bits(1, 11) << 18) | bits(14, 18) : bits(1, 11);
        f.remote = un[f.extended ? 32 : 12] != 0;
        const size_t dlc_at = f.extended ? 35 : 15;
        f.dlc = static_cast<uint8_t>(bits(dlc_at, 4));
        const int bytes = f.remote ? 0 : std::min<int>(f.dlc, 8);
        for (int i = 0; i < 8; ++i) {
          f.data[i] = i < bytes
                          ? static_cast<uint8_t>(bits(dlc_at + 4 + 8 * static_cast<size_t>(i), 8))
                          : 0;
        }
        if (n.counters.rec > 127)
          n.counters.rec = 120;
        else if (n.counters.rec > 0)
          --n.counters.rec;
      }
      if (field_bit == 7) return finish_frame();
      ++field_bit;
      return;
    case Field::kIntermission:
      return;
  }
}

void Runner::transmit(bool v) {
  const bool sent = tx_bit(txi) != 0;
  const size_t nb = n.bits.size();
  if (deaf()) {
    ++txi;
    next = tx_bit(txi) == 0;
    if (txi >= nb + 13) st = State::kIdle;
    return;
  }
  if (txi == nb + 1) {  // the ACK slot
    if (v) return error(CanLec::kAck);
    n.acked = true;
  } else if (sent != v) {
    // A dominant bit over a recessive one of the arbitration field is another node's frame
    // winning: no error, the sender goes on as a receiver. A recessive stuff bit there read
    // dominant is a stuff error, flagged at once but not counted.
    if (sent && txi <= arb_last) {
      if (is_stuff[txi]) return error(CanLec::kStuff, false);
      return lose_arbitration(v);
    }
    return error(sent ? CanLec::kBitRecessive : CanLec::kBitDominant);
  }
  ++txi;
  if (txi == nb + 10) {  // EOF over without an error
    n.sent = true;
    if (n.counters.tec > 0) --n.counters.tec;
    next = false;
    return finish_frame();
  }
  next = tx_bit(txi) == 0;
}

void Runner::on_sample(bool v) {
  switch (st) {
    case State::kFrame:
      if (rx())
        receive(v);
      else
        transmit(v);
      return;
    case State::kFlag:
      if (flag_active) {
        if (v) {  // a bit error in its own active flag: counted 8, and the flag starts again
          counter_up(8);
          n.lec = CanLec::kBitDominant;
          flag_active = !n.counters.passive();
          flag_left = 6;
          next = flag_active;
          return;
        }
        if (--flag_left > 0) return;
      } else {
        // A passive flag is over once six consecutive equal bits were seen on the wire.
        if (!v) dom_in_flag = true;
        eq_run = (eq_run > 0 && v == eq_last) ? eq_run + 1 : 1;
        eq_last = v;
        if (eq_run < 6) return;
        if (ack_deferred && dom_in_flag) n.counters.tec += 8;
      }
      st = State::kAfterFlag;
      first_after = true;
      dom_run = 0;
      next = false;
      return;
    case State::kAfterFlag:
      // Sending recessive until the wire is recessive: the first bit of the delimiter.
      next = false;
      if (!v) {
        if (first_after && rx()) rec_up(8);
        first_after = false;
        // Dominant bits past those an error flag may add up to: 8 for each further 8.
        if (++dom_run % 8 == 0) counter_up(8);
        return;
      }
      st = State::kDelimiter;
      delim_left = 7;
      return;
    case State::kDelimiter:
      if (!v) return error(CanLec::kForm);
      if (--delim_left == 0) finish_frame();
      return;
    case State::kIntermission:
      next = false;
      if (--inter_left == 0) st = State::kIdle;
      return;
    case State::kIdle:
      return;
  }
}

}  // namespace

Picos can_play_frame(Picos start, std::vector<CanNode> &nodes) {
  Bus bus;
  bus.r.reserve(nodes.size());
  const double t0 = static_cast<double>(start);
  for (CanNode &n : nodes) {
    n.received = n.acked = n.sent = false;
    n.lec = CanLec::kNone;
    n.error_bit = -1;
    n.flag_at = n.idle_at = 0;
    n.drive.clear();
    Runner &r = bus.r.emplace_back(n, bus);
    r.b = t0;
    if (n.role != CanRole::kReceiver) {
      r.cur = true;  // SOF
      r.ch.emplace_back(t0, true);
    }
    r.synced = true;  // the hard synchronisation on SOF
  }
  for (;;) {
    Runner *best = nullptr;
    for (Runner &r : bus.r) {
      if (r.st == State::kIdle && r.phase_a) continue;
      if (!best || r.key() < best->key()) best = &r;
    }
    if (!best) break;
    if (best->phase_a)
      best->phase_sync_and_sample();
    else
      best->phase_end_bit();
  }
  Picos end = start;
  for (Runner &r : bus.r) {
    for (const auto &c : r.ch) {
      r.n.drive.emplace_back(static_cast<Picos>(std::llround(c.first)), c.second);
    }
    end = std::max(end, r.n.idle_at);
  }
  return end;
}

std::vector<std::pair<Picos, bool>> can_wire_changes(const std::vector<CanNode> &nodes) {
  // Each node's dominant spans as +1/-1 steps; the wire is dominant while any span is open.
  std::vector<std::pair<Picos, int>> steps;
  for (const CanNode &n : nodes) {
    for (const auto &c : n.drive) steps.emplace_back(c.first, c.second ? 1 : -1);
  }
  std::stable_sort(steps.begin(), steps.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::pair<Picos, bool>> out;
  int open = 0;
  for (size_t i = 0; i < steps.size();) {
    const Picos t = steps[i].first;
    for (; i < steps.size() && steps[i].first == t; ++i) open += steps[i].second;
    const bool dom = open > 0;
    if (out.empty() ? dom : out.back().second != dom) out.emplace_back(t, dom);
  }
  return out;
}

}  // namespace vboard
