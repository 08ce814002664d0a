// bxCAN (CAN1) of the STM32F103, receive side.
#include "bxcan.h"

#include <algorithm>

#include "can_wire.h"

namespace vboard {

namespace {

// MCR
constexpr uint32_t INRQ = 1u << 0, SLEEP = 1u << 1, RFLM = 1u << 3, AWUM = 1u << 5,
                   RESET = 1u << 15;
// MSR
constexpr uint32_t INAK = 1u << 0, SLAK = 1u << 1, ERRI = 1u << 2, WKUI = 1u << 3, SLAKI = 1u << 4,
                   SAMP = 1u << 10, RX = 1u << 11;
// RFxR
constexpr uint32_t FULL = 1u << 3, FOVR = 1u << 4, RFOM = 1u << 5;
// IER
constexpr uint32_t ERRIE = 1u << 15, WKUIE = 1u << 16, SLKIE = 1u << 17;
constexpr uint32_t DBF = 1u << 16;  // CAN_MCR: frozen while the core is halted for debug
constexpr uint32_t FMPIE(int i) {
  return 2u << (3 * i);
}
constexpr uint32_t FFIE(int i) {
  return 4u << (3 * i);
}
constexpr uint32_t FOVIE(int i) {
  return 8u << (3 * i);
}
// TIxR
constexpr uint32_t TXRQ = 1u << 0;
constexpr uint32_t kTsrIdle = 0x1C000000;  // all three transmit mailboxes empty
constexpr uint32_t FINIT = 1u << 0;
constexpr uint32_t kFmrFixed = 0x2A1C0E00;  // reserved bits and the 14-bank split as read
constexpr uint32_t kBanks = (1u << kCanFilterBanks) - 1;

constexpr Reg kMcr{Bxcan::MCR, 0x00010002, 0x000180FF, 0, 0};
constexpr Reg kMsr{Bxcan::MSR, 0, 0, ERRI | WKUI | SLAKI, 0};
constexpr Reg kRfr{Bxcan::RF0R, 0, 0, FULL | FOVR, 0};
constexpr Reg kIer{Bxcan::IER, 0, 0x00038F7F, 0, 0};
constexpr Reg kEsr{Bxcan::ESR, 0, 0x70, 0, 0};  // only LEC is writable
constexpr Reg kBtr{Bxcan::BTR, 0x01230000, 0xC37F03FF, 0, 0};
constexpr Reg kTx[4] = {{Bxcan::TI0R, 0, 0xFFFFFFFF, 0, 0},
                        {Bxcan::TI0R + 4, 0, 0xFFFF010F, 0, 0},
                        {Bxcan::TI0R + 8, 0, 0xFFFFFFFF, 0, 0},
                        {Bxcan::TI0R + 12, 0, 0xFFFFFFFF, 0, 0}};
constexpr Reg kFmr{Bxcan::FMR, FINIT, FINIT, 0, 0};
constexpr Reg kBankBits{Bxcan::FM1R, 0, kBanks, 0, 0};  // FM1R, FS1R, FFA1R, FA1R
constexpr Reg kFilterReg{Bxcan::F0R1, 0, 0xFFFFFFFF, 0, 0};

}  // namespace

Bxcan::Bxcan(Scheduler &sched, InterruptSink &irqs) : RegisterModel(sched, Bus::apb), irqs_(irqs) {
  reset();
}

Bxcan::~Bxcan() {
  cancel_sync();
}

// The registers the RESET bit puts back, then the filter block, which keeps its contents.
std::vector<RegSlot> Bxcan::core_registers() {
  std::vector<RegSlot> r = {{kMcr, &mcr_},           {kIer, &ier_},
                            {kEsr, &esr_},           {kBtr, &btr_},
                            {kRfr, &fifo_[0].flags}, {reg_at(kRfr, RF1R), &fifo_[1].flags}};
  for (uint32_t mb = 0; mb < 3; ++mb) {
    for (uint32_t i = 0; i < 4; ++i)
      r.push_back({reg_at(kTx[i], TI0R + 16 * mb + 4 * i), &tx_[mb][i]});
  }
  return r;
}

std::vector<RegSlot> Bxcan::filter_registers() {
  std::vector<RegSlot> r = {{kFmr, &fmr_},
                            {kBankBits, &filters_.fm1r},
                            {reg_at(kBankBits, FS1R), &filters_.fs1r},
                            {reg_at(kBankBits, FFA1R), &filters_.ffa1r},
                            {reg_at(kBankBits, FA1R), &filters_.fa1r}};
  for (uint32_t bank = 0; bank < kCanFilterBanks; ++bank) {
    for (uint32_t i = 0; i < 2; ++i) {
      r.push_back({reg_at(kFilterReg, F0R1 + 8 * bank + 4 * i), &filters_.fr[bank][i]});
    }
  }
  return r;
}

std::vector<RegSlot> Bxcan::registers() {
  std::vector<RegSlot> r = core_registers();
  for (const RegSlot &s : filter_registers()) r.push_back(s);
  return r;
}

void Bxcan::reset() {
  reset_core();
  load_reset_values(filter_registers());
  received_ = overrun_ = 0;
  update();
}

// What a power-on reset and the RESET bit share: the cell back in Sleep with its reset values.
// The filter banks are a separate block and keep their contents.
void Bxcan::reset_core() {
  cancel_sync();
  fifo_[0] = fifo_[1] = Fifo{};  // the held messages; the flags come with the registers
  load_reset_values(core_registers());
  inak_ = false;
  slak_ = true;
  erri_ = wkui_ = slaki_ = false;  // MSR's flags, kept as separate bits
  counters_ = bus_counters_ = CanErrorCounters{};
}

void Bxcan::set_pclk1(uint32_t hz) {
  if (hz == pclk1_) return;
  pclk1_ = hz;
  if (waiting_) arm_sync();
}

void Bxcan::set_rx_dominant(bool dominant) {
  if (dominant == rx_dominant_) return;
  rx_dominant_ = dominant;
  if (!dominant) recessive_since_ = now();
  if (waiting_) arm_sync();
}

uint32_t Bxcan::quanta_per_bit() const {
  uint32_t brp = btr_ & 0x3FFu, ts1 = (btr_ >> 16) & 0xFu, ts2 = (btr_ >> 20) & 7u;
  return (brp + 1) * (3 + ts1 + ts2);  // SYNC_SEG + BS1 + BS2 quanta of (BRP+1) clocks each
}

// Taking part in the bus: out of initialisation and sleep for the whole frame, clocked, a
// receive line not held dominant, and not bus-off.
bool Bxcan::listening(Picos start) const {
  if (!normal_mode() || normal_since_ > start) return false;
  if (debug_frozen_ && (mcr_ & DBF) != 0) return false;
  if (pclk1_ == 0 || rx_dominant_ || recessive_since_ > start) return false;
  return !bus_counters_.bus_off();
}

uint32_t Bxcan::read_word(uint32_t offset) {
  if (offset >= F0R1 && offset < F0R1 + 8u * kCanFilterBanks) {
    return filters_.fr[(offset - F0R1) / 8][(offset / 4) & 1u];
  }
  if (offset >= TI0R && offset < TI0R + 0x30) return tx_[(offset - TI0R) / 16][(offset / 4) & 3u];
  if (offset >= RI0R && offset < RI0R + 0x20) {
    const Mailbox &mb = fifo_[(offset - RI0R) / 16].slot[0];
    switch (offset & 0xFu) {
      case 0x0:
        return mb.rir;
      case 0x4:
        return mb.rdtr;
      case 0x8:
        return mb.rdlr;
      default:
        return mb.rdhr;
    }
  }
  switch (offset) {
    case MCR:
      return mcr_;
    case MSR: {
      uint32_t rx = rx_dominant_ ? 0 : (RX | SAMP);
      return (inak_ ? INAK : 0) | (slak_ ? SLAK : 0) | (erri_ ? ERRI : 0) | (wkui_ ? WKUI : 0) |
             (slaki_ ? SLAKI : 0) | rx;
    }
    case TSR:
      return kTsrIdle;
    case RF0R:
    case RF1R: {
      const Fifo &q = fifo_[(offset - RF0R) / 4];
      return q.flags | q.pending;
    }
    case IER:
      return ier_;
    case ESR: {
      // LEC is the one field software writes; the counters and flags are the hardware's.
      const CanErrorCounters &c = counters_;
      return (esr_ & 0x70u) | (c.warning() ? 1u : 0) | (c.passive() ? 2u : 0) |
             (c.bus_off() ? 4u : 0) | (std::min<uint32_t>(c.tec, 255) << 16) |
             (std::min<uint32_t>(c.rec, 255) << 24);
    }
    case BTR:
      return btr_;
    case FMR:
      return kFmrFixed | fmr_;
    case FM1R:
      return filters_.fm1r;
    case FS1R:
      return filters_.fs1r;
    case FFA1R:
      return filters_.ffa1r;
    case FA1R:
      return filters_.fa1r;
  }
  no_register(offset);
}

void Bxcan::write_filter(uint32_t offset, uint32_t value, uint32_t lanes) {
  bool finit = fmr_ & FINIT;
  if (offset >= F0R1) {
    uint32_t bank = (offset - F0R1) / 8;
    // A bank's registers take writes in filter-init mode or while the bank is inactive.
    if (!finit && (filters_.fa1r & (1u << bank))) return;
    uint32_t &r = filters_.fr[bank][(offset / 4) & 1u];
    r = apply_write(kFilterReg, r, value, lanes);
    return;
  }
  uint32_t *reg = offset == FM1R    ? &filters_.fm1r
                  : offset == FS1R  ? &filters_.fs1r
                  : offset == FFA1R ? &filters_.ffa1r
                                    : &filters_.fa1r;
  if (offset != FA1R && !finit) return;  // mode, scale and FIFO only with FINIT = 1
  *reg = apply_write(kBankBits, *reg, value, lanes);
}

void Bxcan::write_fifo(int i, uint32_t value, uint32_t lanes) {
  Fifo &q = fifo_[i];
  q.flags = apply_write(kRfr, q.flags, value, lanes);
  // RFOM releases the output mailbox; with nothing pending it does nothing.
  if ((value & lanes & RFOM) && q.pending > 0) {
    q.slot[0] = q.slot[1];
    q.slot[1] = q.slot[2];
    --q.pending;
  }
}

void Bxcan::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  if (offset >= F0R1 && offset < F0R1 + 8u * kCanFilterBanks) {
    write_filter(offset, value, lanes);
    update();
    return;
  }
  if (offset >= TI0R && offset < TI0R + 0x30) {
    uint32_t mb = (offset - TI0R) / 16, reg = (offset / 4) & 3u;
    uint32_t v = apply_write(kTx[reg], tx_[mb][reg], value, lanes);
    if (reg == 0 && (v & TXRQ))
      not_implemented("transmission (TXRQ set in mailbox " + std::to_string(mb) + ")");
    tx_[mb][reg] = v;
    return;
  }
  if (offset >= RI0R && offset < RI0R + 0x20) return;  // receive mailboxes are read-only
  switch (offset) {
    case MCR: {
      uint32_t v = apply_write(kMcr, mcr_, value, lanes);
      if (v & RESET) {
        reset_core();  // RESET itself reads back 0 once the master reset is done
        break;
      }
      mcr_ = v;
      apply_mode_request();
      break;
    }
    case MSR: {
      uint32_t flags = apply_write(
          kMsr, (erri_ ? ERRI : 0) | (wkui_ ? WKUI : 0) | (slaki_ ? SLAKI : 0), value, lanes);
      erri_ = flags & ERRI;
      wkui_ = flags & WKUI;
      slaki_ = flags & SLAKI;
      break;
    }
    case TSR:
      break;  // nothing is ever transmitted: no completion flags to clear, nothing to abort
    case RF0R:
    case RF1R:
      write_fifo(static_cast<int>((offset - RF0R) / 4), value, lanes);
      break;
    case IER:
      ier_ = apply_write(kIer, ier_, value, lanes);
      break;
    case ESR:
      esr_ = apply_write(kEsr, esr_, value, lanes);
      break;
    case BTR:
      // Writable in initialisation mode only; otherwise the write is lost.
      if (inak_) btr_ = apply_write(kBtr, btr_, value, lanes);
      if (waiting_) arm_sync();
      break;
    case FMR:
      fmr_ = apply_write(kFmr, fmr_, value, lanes);
      break;
    case FM1R:
    case FS1R:
    case FFA1R:
    case FA1R:
      write_filter(offset, value, lanes);
      break;
    default:
      no_register(offset);
  }
  update();
}

// Acts on INRQ and SLEEP. Entering initialisation or sleep is immediate (no frame is ever
// being transmitted, and reception in progress is not modelled). Leaving either waits for the
// bus to be idle.
void Bxcan::apply_mode_request() {
  bool inrq = mcr_ & INRQ, sleep = mcr_ & SLEEP;
  if (inrq) {
    inak_ = true;
    if (!sleep) slak_ = false;
    cancel_sync();
  } else if (sleep) {
    if (!slak_) slaki_ = true;
    slak_ = true;
    inak_ = false;
    cancel_sync();
  } else if (inak_ || slak_) {
    if (!waiting_) {
      waiting_ = true;
      wait_base_ = now();
    }
    arm_sync();
  }
}

// When 11 consecutive recessive bits at the controller's own bit time will have been seen
// since the wait began, or kNever (line held dominant, no clock).
Picos Bxcan::sync_time() {
  if (rx_dominant_ || pclk1_ == 0) return kNever;
  // Frames already over no longer matter, but the window cannot start before them either.
  Picos t = std::max(wait_base_, recessive_since_);
  Picos n = now();
  auto over = std::remove_if(busy_.begin(), busy_.end(), [&](const Busy &b) {
    if (b.end > n) return false;
    if (b.end > t) t = b.end;
    return true;
  });
  busy_.erase(over, busy_.end());
  wait_base_ = t;
  Picos need = span_of(11ull * quanta_per_bit(), pclk1_);
  for (const Busy &b : busy_) {  // sorted by start
    if (b.end <= t) continue;
    if (b.start >= t + need) break;
    t = b.end;
  }
  return t + need;
}

void Bxcan::arm_sync() {
  Picos at = sync_time();
  if (at == sync_.when()) return;
  sync_.cancel();
  if (at == kNever) return;
  sync_.arm(at, [this] {
    if (!waiting_) return;
    waiting_ = false;
    inak_ = slak_ = false;
    normal_since_ = now();
    update();
  });
}

void Bxcan::cancel_sync() {
  sync_.cancel();
  waiting_ = false;
}

Picos Bxcan::inject(Picos start, const CanFrame &f, uint32_t bus_bitrate) {
  if (bus_bitrate == 0) throw ModelError("CAN1: bus bit rate of 0");
  std::vector<CanNode> nodes(1);
  nodes[0].role = CanRole::kTransmitter;
  nodes[0].timing = CanBitTiming::nominal(bus_bitrate);
  nodes[0].bits = can_stuff(can_frame_bits(f));
  return play(start, nodes);
}

Picos Bxcan::play(Picos start, std::vector<CanNode> &others) {
  if (start < now()) start = now();
  const bool joins = listening(start);
  if (joins) {
    CanNode &me = others.emplace_back();
    me.timing = timing();
    me.counters = bus_counters_;
  }
  const Picos end = can_play_frame(start, others);
  // The span in which the bus shows dominant bits, for the wait for an idle bus.
  // Every node's last change releases the bus.
  Picos dominant_until = start;
  for (const CanNode &node : others) {
    if (!node.drive.empty()) dominant_until = std::max(dominant_until, node.drive.back().first);
  }
  if (on_wire_) {
    for (const auto &c : can_wire_changes(others)) {
      frame_events_.add(c.first, [this, d = c.second] {
        if (on_wire_) on_wire_(d);
      });
    }
  }
  Busy b{start, std::max(dominant_until, start + 1)};
  // Frames already over never matter again (a wait for an idle bus counts from its own
  // request), so a long run keeps only the few frames still on the wire.
  const Picos n = now();
  busy_.erase(std::remove_if(busy_.begin(), busy_.end(), [n](const Busy &x) { return x.end <= n; }),
              busy_.end());
  busy_.insert(std::upper_bound(busy_.begin(), busy_.end(), b,
                                [](const Busy &x, const Busy &y) { return x.start < y.start; }),
               b);
  frame_events_.add(start, [this] { start_of_frame(); });
  if (joins) {
    const CanNode &me = others.back();
    const CanErrorCounters before = bus_counters_;
    bus_counters_ = me.counters;
    for (const auto &c : me.drive) {
      frame_events_.add(c.first, [this, dominant = c.second] {
        if (on_tx_) on_tx_(!dominant);
      });
    }
    if (me.received) {
      frame_events_.add(me.valid_at, [this, start, f = me.frame] { store(start, f); });
    }
    // The counters and the last error code as they stand after the frame, from the bit that
    // decided it: the one that made it valid, or the first error flag's.
    // A good frame at a zero receive counter, the usual case, changes nothing.
    const Picos decided = me.received ? me.valid_at : (me.flag_at ? me.flag_at : end);
    const bool changes =
        me.lec != CanLec::kNone || me.counters.rec != before.rec || me.counters.tec != before.tec;
    if (changes) {
      frame_events_.add(decided, [this, c = me.counters, lec = me.lec] {
        counters_ = c;
        if (lec != CanLec::kNone) esr_ = (esr_ & ~0x70u) | (static_cast<uint32_t>(lec) << 4);
      });
    }
  }
  if (waiting_) arm_sync();
  return end;
}

// SOF while asleep: the wake-up flag, and with AWUM the hardware leaves sleep by itself.
void Bxcan::start_of_frame() {
  if (!slak_ || inak_) return;
  wkui_ = true;
  if (mcr_ & AWUM) {
    mcr_ &= ~SLEEP;
    apply_mode_request();
  }
  update();
}

// A frame the controller received, at the last but one bit of its EOF: through the filters
// into a FIFO, unless the filters are being set up or the controller has left the bus since.
void Bxcan::store(Picos start, const CanFrame &f) {
  if (!normal_mode() || (fmr_ & FINIT)) return;
  CanFilterMatch m = can_filter_match(filters_, f);
  if (!m.accepted) return;
  ++received_;

  Mailbox mb;
  mb.rir = f.extended ? (f.id << 3) | 4u : f.id << 21;
  if (f.remote) mb.rir |= 2u;
  uint32_t stamp = static_cast<uint32_t>(cycles_in(start, pclk1_) / quanta_per_bit()) & 0xFFFFu;
  mb.rdtr = (f.dlc & 0xFu) | (m.fmi << 8) | (stamp << 16);
  if (!f.remote) {
    for (int i = 0; i < 4; ++i) {
      mb.rdlr |= static_cast<uint32_t>(f.data[i]) << (8 * i);
      mb.rdhr |= static_cast<uint32_t>(f.data[4 + i]) << (8 * i);
    }
  }

  Fifo &q = fifo_[m.fifo];
  bool kept = true;
  if (q.pending == 3) {
    // Overrun: FMP stays at 3. Unlocked, the newest message replaces the last one held.
    q.flags |= FOVR;
    ++overrun_;
    kept = !(mcr_ & RFLM);
    if (kept) q.slot[2] = mb;
  } else {
    q.slot[q.pending++] = mb;
    if (q.pending == 3) q.flags |= FULL;
  }
  update();
  if (kept && on_receive_) on_receive_(f, now());
}

// Recomputes the four interrupt lines; each is a level that follows its sources.
void Bxcan::update() {
  bool level[4];
  level[0] = false;  // TMEIE's source, a completed transmit request, never happens
  for (int i = 0; i < 2; ++i) {
    const Fifo &q = fifo_[i];
    level[1 + i] = ((ier_ & FMPIE(i)) && q.pending) || ((ier_ & FFIE(i)) && (q.flags & FULL)) ||
                   ((ier_ & FOVIE(i)) && (q.flags & FOVR));
  }
  level[3] = ((ier_ & ERRIE) && erri_) || ((ier_ & WKUIE) && wkui_) || ((ier_ & SLKIE) && slaki_);
  for (int i = 0; i < 4; ++i) {
    if (level[i] != irq_[i]) {
      irq_[i] = level[i];
      irqs_.set_irq_level(kIrqTx + i, level[i]);
    }
  }
}

}  // namespace vboard
