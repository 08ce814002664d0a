// TIM4 of the STM32F103: counter, buffered prescaler and reload, compare preload, PWM outputs.
#include "tim4.h"

#include <algorithm>

namespace vboard {

namespace {

// CR1
constexpr uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, DIR = 1u << 4,
                   CMS_Msk = 3u << 5, ARPE = 1u << 7;
// SR / EGR / DIER
constexpr uint32_t UIF = 1u << 0, TIF = 1u << 6, UG = 1u << 0, TG = 1u << 6;
constexpr uint32_t kIrqSources = 0x1Fu;  // UIE and CC1IE-CC4IE
constexpr uint32_t CCxIF(int ch) {
  return 2u << ch;
}

constexpr Reg kCr1{Tim4::CR1, 0, 0x3FF, 0, 0};
constexpr Reg kCr2{Tim4::CR2, 0, 0xF8, 0, 0};
constexpr Reg kSmcr{Tim4::SMCR, 0, 0xFFF7, 0, 0};
constexpr Reg kDier{Tim4::DIER, 0, 0x5F5F, 0, 0};
constexpr Reg kSr{Tim4::SR, 0, 0, 0, 0x1E5F};  // every flag rc_w0
constexpr Reg kCcmr{Tim4::CCMR1, 0, 0xFFFF, 0, 0};
constexpr Reg kCcer{Tim4::CCER, 0, 0x3333, 0, 0};
constexpr Reg k16{Tim4::CNT, 0, 0xFFFF, 0, 0};  // CNT, PSC, CCRx
constexpr Reg kArr{Tim4::ARR, 0xFFFF, 0xFFFF, 0, 0};
constexpr Reg kDcr{Tim4::DCR, 0, 0x1F1F, 0, 0};

}  // namespace

Tim4::Tim4(Scheduler &sched, InterruptSink &irqs) : RegisterModel(sched, Bus::apb), irqs_(irqs) {
  reset();
}

std::vector<RegSlot> Tim4::registers() {
  return {{kCr1, &cr1_},
          {kCr2, &cr2_},
          {kSmcr, &smcr_},
          {kDier, &dier_},
          {kSr, &sr_},
          {kCcmr, &ccmr_[0]},
          {reg_at(kCcmr, CCMR2), &ccmr_[1]},
          {kCcer, &ccer_},
          {k16, &cnt_},
          {reg_at(k16, PSC), &psc_},
          {kArr, &arr_},
          {reg_at(k16, CCR1), &ccr_[0]},
          {reg_at(k16, CCR2), &ccr_[1]},
          {reg_at(k16, CCR3), &ccr_[2]},
          {reg_at(k16, CCR4), &ccr_[3]},
          {kDcr, &dcr_}};
}

void Tim4::reset() {
  load_reset_values(registers());
  load_shadows();  // the active copies start as their preload registers
  for (bool &r : ref_) r = false;
  pc_ = 0;
  anchor_ = now();
  update();
}

void Tim4::set_clock(uint32_t hz) {
  if (hz == hz_) return;
  sync(now());
  hz_ = hz;
  tick_ = hz != 0 && kPicosPerSecond % hz == 0 ? kPicosPerSecond / hz : 0;
  anchor_ = now();
  update();
}

uint16_t Tim4::counter() {
  sync(now());
  return static_cast<uint16_t>(cnt_);
}

bool Tim4::read_range(uint32_t offset, Picos from, Picos to, uint32_t &lo, uint32_t &hi) {
  if (offset != CNT || from > to || from < now()) return false;
  sync(now());
  if (!counting()) {
    lo = hi = cnt_;  // it stands until a write or an event
    return true;
  }
  if (shadows_pending()) return false;
  lo = 0;
  hi = cnt_ <= arr_active_ ? arr_active_ : 0xFFFFu;
  return true;
}

// ARR = 0 holds the counter, as does a stopped or unclocked timer.
bool Tim4::counting() const {
  return (cr1_ & CEN) && hz_ != 0 && arr_active_ != 0;
}

bool Tim4::shadows_pending() const {
  if (psc_ != psc_active_ || arr_ != arr_active_) return true;
  for (int ch = 0; ch < 4; ++ch) {
    if (ccr_[ch] != ccr_active_[ch]) return true;
  }
  return false;
}

// Whether the next update event changes anything: it sets a cleared UIF or loads a buffered
// value. Otherwise overflows are accounted for arithmetically and never scheduled.
bool Tim4::update_matters() const {
  return !(cr1_ & UDIS) && (!(sr_ & UIF) || shadows_pending());
}

// Counter ticks from the anchored CNT to the next overflow (CNT == ARR -> 0). From above ARR
// the counter first runs up to 0xFFFF and wraps to 0, which is not an update.
uint64_t Tim4::ticks_to_update() const {
  if (cnt_ <= arr_active_) return arr_active_ - cnt_ + 1;
  return 0x10000u - cnt_ + arr_active_ + 1;
}

// Counter ticks until CNT next becomes v (strictly in the future), or kNever.
uint64_t Tim4::ticks_until(uint32_t v) const {
  if (cnt_ <= arr_active_) {
    if (v > arr_active_) return kNever;
    return v > cnt_ ? v - cnt_ : arr_active_ + 1 - cnt_ + v;
  }
  if (v > cnt_) return v - cnt_;
  if (v <= arr_active_) return 0x10000u - cnt_ + v;
  return kNever;
}

// CNT after k counter ticks from the anchored state, with no update event in between.
uint32_t Tim4::advanced(uint64_t k) const {
  uint64_t period = arr_active_ + 1ull;
  if (cnt_ <= arr_active_) {
    uint64_t c = cnt_ + k;
    return static_cast<uint32_t>(c < period ? c : c % period);
  }
  uint64_t to_wrap = 0x10000u - cnt_;
  if (k < to_wrap) return static_cast<uint32_t>(cnt_ + k);
  return static_cast<uint32_t>((k - to_wrap) % period);
}

// The span of n timer clocks from a clock edge: a multiplication for the clocks that divide a
// second into whole picoseconds (all of this chip's), span_of() for any other.
Picos Tim4::clocks(uint64_t n) const {
  return tick_ ? n * tick_ : span_of(n, hz_);
}

// Brings the counter state forward to time t, stopping at each update event that matters.
void Tim4::sync(Picos t) {
  if (t == anchor_) return;  // already there: every access in a block sees the same time
  while (counting()) {
    uint64_t n = cycles_in(t - anchor_, hz_);  // timer clocks since the anchor
    uint64_t div = psc_active_ + 1ull;
    uint64_t k = (pc_ + n) / div;  // counter clocks since the anchor
    uint64_t ku = ticks_to_update();
    if (k >= ku && update_matters()) {
      anchor_ += clocks(ku * div - pc_);
      cnt_ = 0;
      pc_ = 0;
      load_shadows();
      sr_ |= UIF;
      continue;
    }
    cnt_ = advanced(k);
    pc_ = static_cast<uint32_t>((pc_ + n) % div);
    anchor_ += clocks(n);
    return;
  }
  anchor_ = t;
}

// An update event: the buffered prescaler, reload and compare values become active.
void Tim4::load_shadows() {
  psc_active_ = psc_;
  arr_active_ = arr_;
  for (int ch = 0; ch < 4; ++ch) ccr_active_[ch] = ccr_[ch];
}

uint32_t Tim4::read_word(uint32_t offset) {
  switch (offset) {
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case SMCR:
      return smcr_;
    case DIER:
      return dier_;
    case SR:
      sync(now());
      return sr_;
    case EGR:
      return 0;
    case CCMR1:
    case CCMR2:
      return ccmr_[(offset - CCMR1) / 4];
    case CCER:
      return ccer_;
    case CNT:
      return counter();
    case PSC:
      return psc_;
    case ARR:
      return arr_;
    case CCR1:
    case CCR2:
    case CCR3:
    case CCR4:
      return ccr_[(offset - CCR1) / 4];  // the preload register when OCxPE = 1
    case DCR:
      return dcr_;
    case DMAR:
      not_implemented("DMA burst register DMAR");
  }
  no_register(offset);
}

void Tim4::write_ccmr(int reg, uint32_t value, uint32_t lanes) {
  uint32_t v = apply_write(kCcmr, ccmr_[reg], value, lanes);
  for (int i = 0; i < 2; ++i) {
    int ch = reg * 2 + i;
    uint32_t sel = 3u << (8 * i);
    if (cc_enabled(ch)) v = (v & ~sel) | (ccmr_[reg] & sel);  // CCxS frozen while CCxE = 1
    uint32_t field = v >> (8 * i);
    std::string c = "channel " + std::to_string(ch + 1) + ": ";
    if (field & 3u) not_implemented(c + "input capture (CCxS != 00)");
    uint32_t mode = (field >> 4) & 7u;
    if (mode >= 1 && mode <= 3) not_implemented(c + "output compare mode " + std::to_string(mode));
    if (field & 0x80u) not_implemented(c + "OCxCE (clear on ETRF)");
  }
  ccmr_[reg] = v;
}

std::array<uint64_t, 32> Tim4::state() const {
  return {cr1_,
          cr2_,
          smcr_,
          dier_,
          sr_,
          ccmr_[0],
          ccmr_[1],
          ccer_,
          dcr_,
          psc_,
          psc_active_,
          arr_,
          arr_active_,
          ccr_[0],
          ccr_[1],
          ccr_[2],
          ccr_[3],
          ccr_active_[0],
          ccr_active_[1],
          ccr_active_[2],
          ccr_active_[3],
          cnt_,
          pc_,
          anchor_,
          hz_,
          ref_[0],
          ref_[1],
          ref_[2],
          ref_[3],
          out_,
          irq_,
          event_.when()};
}

void Tim4::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  // A driver that sets the period and the compare value on every pass writes the values
  // already there: with the active copy equal (or buffered) such a write changes nothing, and
  // it is told apart before the costly part (sync, snapshots, outputs, rescheduling). The
  // counter's state synced to any moment is the same whichever moments it was synced at.
  if (offset == ARR && apply_write(kArr, arr_, value, lanes) == arr_ &&
      ((cr1_ & ARPE) || arr_active_ == arr_)) {
    idle_ = true;
    return;
  }
  if (offset >= CCR1 && offset <= CCR4) {
    const int ch = static_cast<int>((offset - CCR1) / 4);
    if (apply_write(k16, ccr_[ch], value, lanes) == ccr_[ch] &&
        (oc_preload(ch) || ccr_active_[ch] == ccr_[ch])) {
      idle_ = true;
      return;
    }
  }
  sync(now());
  // Synced to now, the counter's state is one value per moment, so an unchanged state means
  // the write changed nothing (an ARR or CCR write of the value already there, say).
  const std::array<uint64_t, 32> before = state();
  idle_ = false;
  switch (offset) {
    case CR1: {
      uint32_t v = apply_write(kCr1, cr1_, value, lanes);
      if (v & OPM) not_implemented("one-pulse mode");
      if ((v & DIR) || (v & CMS_Msk)) not_implemented("down or centre-aligned counting");
      cr1_ = v;  // sync() above anchored the state at now, where CEN takes effect
      break;
    }
    case CR2:
      cr2_ = apply_write(kCr2, cr2_, value, lanes);
      break;
    case SMCR: {
      uint32_t v = apply_write(kSmcr, smcr_, value, lanes);
      if (v & 7u) not_implemented("slave mode (SMS != 000)");
      if (v & (1u << 14)) not_implemented("external clock mode 2 (ECE)");
      smcr_ = v;
      break;
    }
    case DIER: {
      uint32_t v = apply_write(kDier, dier_, value, lanes);
      if (v & ~kIrqSources) not_implemented("trigger interrupt and DMA requests");
      dier_ = v;
      break;
    }
    case SR:
      sr_ = apply_write(kSr, sr_, value, lanes);
      break;
    case EGR: {
      uint32_t v = value & lanes;
      if (v & UG) {
        // Clears the counter and prescaler in any case; the update itself (reloads and UIF)
        // only when UDIS = 0, and UIF only when URS = 0.
        cnt_ = 0;
        pc_ = 0;
        anchor_ = now();
        if (!(cr1_ & UDIS)) {
          load_shadows();
          if (!(cr1_ & URS)) sr_ |= UIF;
        }
      }
      sr_ |= v & 0x1Eu;  // CCxG
      if (v & TG) sr_ |= TIF;
      break;
    }
    case CCMR1:
    case CCMR2:
      write_ccmr(static_cast<int>((offset - CCMR1) / 4), value, lanes);
      break;
    case CCER:
      ccer_ = apply_write(kCcer, ccer_, value, lanes);
      break;
    case CNT:
      cnt_ = apply_write(k16, cnt_, value, lanes);
      break;
    case PSC:
      psc_ = apply_write(k16, psc_, value, lanes);
      break;
    case ARR:
      arr_ = apply_write(kArr, arr_, value, lanes);
      if (!(cr1_ & ARPE)) arr_active_ = arr_;
      break;
    case CCR1:
    case CCR2:
    case CCR3:
    case CCR4: {
      int ch = static_cast<int>((offset - CCR1) / 4);
      ccr_[ch] = apply_write(k16, ccr_[ch], value, lanes);
      if (!oc_preload(ch)) ccr_active_[ch] = ccr_[ch];
      break;
    }
    case DCR:
      dcr_ = apply_write(kDcr, dcr_, value, lanes);
      break;
    case DMAR:
      not_implemented("DMA burst register DMAR");
    default:
      no_register(offset);
  }
  update();
  idle_ = state() == before;
}

// A scheduled edge or update: catch up, flag compare matches that happen right now.
void Tim4::on_event() {
  Picos t = now();
  sync(t);
  if (counting() && anchor_ == t && pc_ == 0) {
    for (int ch = 0; ch < 4; ++ch) {
      if (cc_select(ch) == 0 && cnt_ == ccr_active_[ch]) sr_ |= CCxIF(ch);
    }
  }
  update();
}

// Recomputes the channel outputs and the interrupt line from the synced state, reports what
// changed and schedules the next moment something will.
void Tim4::update() {
  uint8_t out = 0;
  for (int ch = 0; ch < 4; ++ch) {
    bool ref = ref_[ch];  // frozen mode (000) keeps the reference where it is
    bool below = cnt_ < ccr_active_[ch];
    switch (oc_mode(ch)) {
      case 4:
        ref = false;
        break;
      case 5:
        ref = true;
        break;
      case 6:
        ref = below;  // PWM mode 1, counting up
        break;
      case 7:
        ref = !below;  // PWM mode 2
        break;
    }
    ref_[ch] = ref;
    if (cc_enabled(ch) && (ref != cc_inverted(ch))) out |= static_cast<uint8_t>(1u << ch);
  }
  uint8_t changed = out ^ out_;
  out_ = out;
  if (changed && on_output_) {
    for (int ch = 0; ch < 4; ++ch) {
      if (changed & (1u << ch)) on_output_(ch, (out >> ch) & 1u);
    }
  }
  bool irq = (sr_ & dier_ & kIrqSources) != 0;
  if (irq != irq_) {
    irq_ = irq;
    irqs_.set_irq_level(kIrq, irq);
  }
  reschedule();
}

void Tim4::reschedule() {
  Picos next = kNever;
  if (counting()) {
    uint64_t best = update_matters() ? ticks_to_update() : kNever;
    for (int ch = 0; ch < 4; ++ch) {
      if (cc_select(ch) != 0) continue;
      uint32_t c = ccr_active_[ch];
      uint32_t mode = oc_mode(ch);
      if (!(sr_ & CCxIF(ch))) best = std::min(best, ticks_until(c));
      if (cc_enabled(ch) && (mode == 6 || mode == 7) && c != 0) {
        best = std::min(best, ticks_until(c));  // OCxREF falls (PWM 1) at CNT == CCR
        if (c <= arr_active_ || cnt_ > arr_active_) best = std::min(best, ticks_until(0));
      }
    }
    if (best != kNever) next = anchor_ + clocks(best * (psc_active_ + 1ull) - pc_);
  }
  if (next == event_.when()) return;
  if (next == kNever) {
    event_.cancel();
  } else {
    event_.arm(next, [this] { on_event(); });
  }
}

}  // namespace vboard
