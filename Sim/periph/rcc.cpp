// Reset and clock control of the STM32F103: register behaviour and the derived clock tree.
#include "rcc.h"

#include <cmath>

namespace vboard {

namespace {

// CR
constexpr uint32_t HSION = 1u << 0, HSIRDY = 1u << 1, HSEON = 1u << 16, HSERDY = 1u << 17,
                   HSEBYP = 1u << 18, PLLON = 1u << 24, PLLRDY = 1u << 25;
// CFGR
constexpr uint32_t SW_Msk = 3u, HPRE_Pos = 4, PPRE1_Pos = 8, PPRE2_Pos = 11, PLLSRC = 1u << 16,
                   PLLXTPRE = 1u << 17, PLLMUL_Pos = 18, MCO_Msk = 7u << 24;
constexpr uint32_t kPllFields = PLLSRC | PLLXTPRE | (0xFu << PLLMUL_Pos);
// CIR flags; each one's enable sits 8 bits higher and its clear bit 16 bits higher.
constexpr uint32_t LSIRDYF = 1u << 0, HSIRDYF = 1u << 2, HSERDYF = 1u << 3, PLLRDYF = 1u << 4,
                   CSSF = 1u << 7;
// BDCR / CSR
constexpr uint32_t LSEON = 1u << 0, BDRST = 1u << 16;
constexpr uint32_t LSION = 1u << 0, LSIRDY = 1u << 1, RMVF = 1u << 24, kResetFlags = 0xFCu << 24;
constexpr uint32_t kPorFlags = (1u << 26) | (1u << 27);  // PINRSTF and PORRSTF after power-on

constexpr uint32_t kApb2Bits = 0x00005E7D;
constexpr uint32_t kApb1Bits = 0x1AE64807;

// Stored bits only; the ready flags, HSICAL and SWS are composed when read.
constexpr Reg kCr{Rcc::CR, HSION | (16u << 3), 0x010D00F9, 0, 0};
constexpr Reg kCfgr{Rcc::CFGR, 0, 0x07FFFFF3, 0, 0};
constexpr Reg kCir{Rcc::CIR, 0, 0x00001F00, 0, 0};
constexpr Reg kApb2Rstr{Rcc::APB2RSTR, 0, kApb2Bits, 0, 0};
constexpr Reg kApb1Rstr{Rcc::APB1RSTR, 0, kApb1Bits, 0, 0};
constexpr Reg kAhbEnr{Rcc::AHBENR, 0x14, 0x55, 0, 0};
constexpr Reg kApb2Enr{Rcc::APB2ENR, 0, kApb2Bits, 0, 0};
constexpr Reg kApb1Enr{Rcc::APB1ENR, 0, kApb1Bits, 0, 0};
constexpr Reg kBdcr{Rcc::BDCR, 0, 0x00018305, 0, 0};
constexpr Reg kCsr{Rcc::CSR, kPorFlags, LSION, 0, 0};

uint32_t ahb_divider(uint32_t hpre) {
  static const uint32_t kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return (hpre & 8u) ? kDiv[hpre & 7u] : 1;
}

uint32_t apb_divider(uint32_t ppre) {
  return (ppre & 4u) ? (2u << (ppre & 3u)) : 1;
}

}  // namespace

Rcc::Rcc(Scheduler &sched, InterruptSink &irqs) : RegisterModel(sched, Bus::ahb), irqs_(irqs) {
  reset();
}

Rcc::~Rcc() = default;

void Rcc::reset() {
  for (Osc *o : {&hsi_, &hse_, &pll_, &lsi_}) {
    o->pending.cancel();
    o->ready = false;
  }
  load_reset_values(registers());
  sws_ = kHsi;
  hsi_.ready = !faults_.hsi_never_ready;  // the HSI runs and is ready out of reset
  update();
}

std::vector<RegSlot> Rcc::registers() {
  return {{kCr, &cr_},
          {kCfgr, &cfgr_},
          {kCir, &cir_},
          {kApb2Rstr, &apb2rstr_},
          {kApb1Rstr, &apb1rstr_},
          {kAhbEnr, &ahbenr_},
          {kApb2Enr, &apb2enr_},
          {kApb1Enr, &apb1enr_},
          {kBdcr, &bdcr_},
          {kCsr, &csr_}};
}

void Rcc::set_faults(const ClockFaults &f) {
  faults_ = f;
  if (f.hsi_never_ready) hsi_.ready = false;
  update();
}

// The RC oscillator's actual frequency: nominal, or off it by the error a test sets (the
// factory trim holds it to about 1 % at room temperature, and it drifts with temperature).
uint32_t Rcc::hsi_hz() const {
  return static_cast<uint32_t>(std::llround(kHsiHz * (1.0 + faults_.hsi_error)));
}

bool Rcc::source_ready(uint32_t src) const {
  switch (src) {
    case kHsi:
      return hsi_.ready;
    case kHse:
      return hse_.ready;
    case kPll:
      return pll_.ready;
  }
  return false;
}

bool Rcc::hsi_in_use() const {
  uint32_t sw = cfgr_ & SW_Msk;
  bool pll_on_hsi = !(cfgr_ & PLLSRC);
  return sws_ == kHsi || sw == kHsi || ((sws_ == kPll || sw == kPll) && pll_on_hsi);
}

bool Rcc::hse_in_use() const {
  uint32_t sw = cfgr_ & SW_Msk;
  bool pll_on_hse = (cfgr_ & PLLSRC) != 0;
  return sws_ == kHse || sw == kHse || ((sws_ == kPll || sw == kPll) && pll_on_hse);
}

uint32_t Rcc::pll_hz() const {
  uint32_t in = (cfgr_ & PLLSRC) ? ((cfgr_ & PLLXTPRE) ? kHseHz / 2 : kHseHz) : hsi_hz() / 2;
  uint32_t mul = ((cfgr_ >> PLLMUL_Pos) & 0xFu) + 2;
  return in * (mul > 16 ? 16 : mul);
}

uint32_t Rcc::read_word(uint32_t offset) {
  switch (offset) {
    case CR:
      return cr_ | (hsi_.ready ? HSIRDY : 0) | (kHsiCal << 8) | (hse_.ready ? HSERDY : 0) |
             (pll_.ready ? PLLRDY : 0);
    case CFGR:
      return cfgr_ | (sws_ << 2);
    case CIR:
      return cir_;
    case APB2RSTR:
      return apb2rstr_;
    case APB1RSTR:
      return apb1rstr_;
    case AHBENR:
      return ahbenr_;
    case APB2ENR:
      return apb2enr_;
    case APB1ENR:
      return apb1enr_;
    case BDCR:
      return bdcr_;
    case CSR:
      return csr_ | (lsi_.ready ? LSIRDY : 0);
  }
  no_register(offset);
}

void Rcc::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  switch (offset) {
    case CR: {
      uint32_t v = apply_write(kCr, cr_, value, lanes);
      if (((v ^ cr_) & HSEBYP) && (cr_ & HSEON)) forbidden("HSEBYP changed while HSEON = 1");
      // An oscillator that clocks the system (or is about to) cannot be stopped: the
      // hardware keeps its ON bit set.
      if (hsi_in_use()) v |= HSION;
      if (hse_in_use() && (cr_ & HSEON)) v |= HSEON;
      if (sws_ == kPll) v |= PLLON;
      cr_ = v;
      break;
    }
    case CFGR: {
      uint32_t v = apply_write(kCfgr, cfgr_, value, lanes);
      if (((v ^ cfgr_) & kPllFields) && (cr_ & PLLON)) {
        forbidden("PLLSRC/PLLXTPRE/PLLMUL changed while PLLON = 1");
      }
      if ((v & SW_Msk) == 3) forbidden("SW = 11 is not an allowed system clock");
      if (v & MCO_Msk) not_implemented("clock output MCO on PA8");
      cfgr_ = v;
      break;
    }
    case CIR: {
      cir_ = apply_write(kCir, cir_, value, lanes);
      uint32_t clear = value & lanes;
      cir_ &= ~((clear >> 16) & 0x1Fu);
      if (clear & (1u << 23)) cir_ &= ~CSSF;
      break;
    }
    case APB2RSTR: {
      uint32_t v = apply_write(kApb2Rstr, apb2rstr_, value, lanes);
      uint32_t raised = v & ~apb2rstr_;
      apb2rstr_ = v;
      if (raised && on_reset_) on_reset_(true, raised);
      break;
    }
    case APB1RSTR: {
      uint32_t v = apply_write(kApb1Rstr, apb1rstr_, value, lanes);
      uint32_t raised = v & ~apb1rstr_;
      apb1rstr_ = v;
      if (raised && on_reset_) on_reset_(false, raised);
      break;
    }
    case AHBENR:
      ahbenr_ = apply_write(kAhbEnr, ahbenr_, value, lanes);
      break;
    case APB2ENR:
      apb2enr_ = apply_write(kApb2Enr, apb2enr_, value, lanes);
      break;
    case APB1ENR:
      apb1enr_ = apply_write(kApb1Enr, apb1enr_, value, lanes);
      break;
    case BDCR: {
      // Backup-domain write protection: without PWR_CR.DBP the write has no effect.
      if (!backup_writable_ || !backup_writable_()) break;
      uint32_t v = apply_write(kBdcr, bdcr_, value, lanes);
      if (v & BDRST) v = BDRST;  // the backup-domain reset holds everything else at 0
      if (v & LSEON) not_implemented("LSE oscillator (no 32.768 kHz crystal modelled)");
      bdcr_ = v;
      break;
    }
    case CSR:
      csr_ = apply_write(kCsr, csr_, value, lanes);
      if (value & lanes & RMVF) csr_ &= ~kResetFlags;
      break;
    default:
      no_register(offset);
  }
  update();
}

// Starts an oscillator's start-up delay when it is switched on, drops it when switched off.
void Rcc::arm(Osc &osc, bool on, bool can_lock, Picos delay, uint32_t cir_flag) {
  if (!on || !can_lock) {
    osc.pending.cancel();
    osc.ready = false;
    return;
  }
  if (osc.ready || osc.pending.armed()) return;
  osc.pending.arm(now() + delay, [this, &osc, cir_flag] {
    osc.ready = true;
    if (cir_ & (cir_flag << 8)) cir_ |= cir_flag;
    update();
  });
}

void Rcc::recompute_clocks() {
  uint32_t sys = sws_ == kPll ? pll_hz() : (sws_ == kHse ? kHseHz : hsi_hz());
  if (sys > 72'000'000) forbidden("SYSCLK of " + std::to_string(sys) + " Hz exceeds 72 MHz");
  uint32_t hclk = sys / ahb_divider((cfgr_ >> HPRE_Pos) & 0xFu);
  uint32_t ppre1 = apb_divider((cfgr_ >> PPRE1_Pos) & 7u);
  uint32_t pclk1 = hclk / ppre1;
  if (pclk1 > 36'000'000) forbidden("PCLK1 of " + std::to_string(pclk1) + " Hz exceeds 36 MHz");
  sysclk_ = sys;
  hclk_ = hclk;
  pclk1_ = pclk1;
  pclk2_ = hclk / apb_divider((cfgr_ >> PPRE2_Pos) & 7u);
  tim1_ = ppre1 == 1 ? pclk1 : pclk1 * 2;
}

// Recomputes everything derived from the registers: oscillator states, the clock switch,
// the clock tree and the interrupt line.
void Rcc::update() {
  arm(hsi_, cr_ & HSION, !faults_.hsi_never_ready, kHsiStartup, HSIRDYF);
  arm(hse_, cr_ & HSEON, true, kHseStartup, HSERDYF);
  bool pll_input = (cfgr_ & PLLSRC) ? hse_.ready : hsi_.ready;
  arm(pll_, cr_ & PLLON, pll_input && !faults_.pll_never_ready, kPllLock, PLLRDYF);
  arm(lsi_, csr_ & LSION, true, kLsiStartup, LSIRDYF);

  // The switch happens only once the selected source is ready; until then SWS shows the old
  // source and the system keeps running from it.
  uint32_t sw = cfgr_ & SW_Msk;
  if (sw != sws_ && source_ready(sw)) sws_ = sw;
  recompute_clocks();

  bool irq = (cir_ & 0x1Fu) != 0;
  if (irq != irq_) {
    irq_ = irq;
    irqs_.set_irq_level(kIrq, irq);
  }
  if (on_change_) on_change_();
}

}  // namespace vboard
