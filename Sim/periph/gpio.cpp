// GPIO port registers and pin levels of the STM32F103.
#include "gpio.h"

#include <algorithm>
#include <iterator>

namespace vboard {

namespace {

constexpr uint32_t LCKK = 1u << 16;
constexpr Reg kCrl{Gpio::CRL, 0x44444444, 0xFFFFFFFF, 0, 0};
constexpr Reg kCrh{Gpio::CRH, 0x44444444, 0xFFFFFFFF, 0, 0};
constexpr Reg kOdr{Gpio::ODR, 0, 0xFFFF, 0, 0};
constexpr Reg kLckr{Gpio::LCKR, 0, 0x1FFFF, 0, 0};

}  // namespace

Gpio::Gpio(Scheduler &sched, Port port) : RegisterModel(sched, Bus::apb), port_(port) {
  name_[4] = static_cast<char>('A' + static_cast<int>(port));
  reset();
}

void Gpio::reset() {
  load_reset_values(registers());
  lock_step_ = 0;
  locked_ = false;
  decode_modes();
  update();
}

std::vector<RegSlot> Gpio::registers() {
  return {{kCrl, &cr_[0]}, {kCrh, &cr_[1]}, {kOdr, &odr_}, {kLckr, &lckr_}};
}

void Gpio::set_clocked(bool on) {
  clocked_ = on;
  refresh_mirror();
}

void Gpio::set_input(int pin, bool level) {
  uint16_t bit = static_cast<uint16_t>(1u << pin);
  ext_driven_ |= bit;
  ext_level_ = level ? (ext_level_ | bit) : (ext_level_ & ~bit);
  update();
}

void Gpio::set_af_signal(int pin, bool level) {
  uint16_t bit = static_cast<uint16_t>(1u << pin);
  af_present_ |= bit;
  af_level_ = level ? (af_level_ | bit) : (af_level_ & ~bit);
  update();
}

uint32_t Gpio::read_word(uint32_t offset) {
  switch (offset) {
    case CRL:
      return cr_[0];
    case CRH:
      return cr_[1];
    case IDR:
      // In analog mode the Schmitt trigger is off and its output is forced to 0.
      return level_ & ~analog_;
    case ODR:
      return odr_;
    case BSRR:
    case BRR:
      return 0;  // write-only
    case LCKR: {
      // The key sequence ends with a read of LCKK = 0 and then reads of LCKK = 1.
      uint32_t v = lckr_value();
      if (lock_step_ == 3) lock_step_ = 4;
      refresh_mirror();
      return v;
    }
  }
  no_register(offset);
}

uint32_t Gpio::lckr_value() const {
  return lckr_ | (locked_ && lock_step_ != 3 ? LCKK : 0);
}

// The registers a read can see, in the host copy the core maps (BSRR, BRR and the reserved
// rest of the block stay 0). A port without its clock reads 0 throughout.
void Gpio::refresh_mirror() {
  if (!clocked_) {
    std::fill(mirror_.begin(), mirror_.begin() + LCKR / 4 + 1, 0u);
    return;
  }
  mirror_[CRL / 4] = cr_[0];
  mirror_[CRH / 4] = cr_[1];
  mirror_[IDR / 4] = level_ & ~analog_;
  mirror_[ODR / 4] = odr_;
  mirror_[LCKR / 4] = lckr_value();
}

void Gpio::write_config(int half, uint32_t value, uint32_t lanes) {
  const Reg &r = half ? kCrh : kCrl;
  uint32_t keep = 0;
  if (locked_) {
    for (int i = 0; i < 8; ++i) {
      if (lckr_ & (1u << (half * 8 + i))) keep |= 0xFu << (4 * i);
    }
  }
  uint32_t v = apply_write(r, cr_[half], value, lanes & ~keep);
  for (int i = 0; i < 8; ++i) {
    if (((v >> (4 * i)) & 0xFu) == 0xC) {
      forbidden(std::string("P") + name_[4] + std::to_string(half * 8 + i) +
                ": CNF = 11 in input mode is reserved");
    }
  }
  cr_[half] = v;
  decode_modes();
}

void Gpio::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  // The pin levels follow from these and the outside world, so comparing them tells whether
  // the write changed anything (a BSRR write of a level the pin already has does not).
  const uint32_t before[] = {cr_[0],
                             cr_[1],
                             odr_,
                             lckr_,
                             static_cast<uint32_t>(lock_step_),
                             static_cast<uint32_t>(locked_)};
  idle_ = false;
  switch (offset) {
    case CRL:
    case CRH:
      write_config(offset == CRH ? 1 : 0, value, lanes);
      break;
    case IDR:
      break;  // read-only
    case ODR:
      odr_ = apply_write(kOdr, odr_, value, lanes);
      break;
    case BSRR: {
      // Reset first, then set: a pin named in both halves ends up set.
      uint32_t v = value & lanes;
      odr_ = (odr_ & ~(v >> 16)) | (v & 0xFFFFu);
      break;
    }
    case BRR:
      odr_ &= ~(value & lanes & 0xFFFFu);
      break;
    case LCKR: {
      if (locked_) break;  // frozen until reset
      uint32_t v = apply_write(kLckr, lckr_, value, lanes);
      bool key = (v & LCKK) != 0;
      bool same = (v & 0xFFFFu) == (lckr_ & 0xFFFFu);
      if (lock_step_ == 0 && key) {
        lock_step_ = 1;
      } else if (lock_step_ == 1 && !key && same) {
        lock_step_ = 2;
      } else if (lock_step_ == 2 && key && same) {
        lock_step_ = 3;
        locked_ = true;
      } else {
        lock_step_ = key ? 1 : 0;
      }
      lckr_ = v & 0xFFFFu;
      break;
    }
    default:
      no_register(offset);
  }
  const uint32_t after[] = {cr_[0],
                            cr_[1],
                            odr_,
                            lckr_,
                            static_cast<uint32_t>(lock_step_),
                            static_cast<uint32_t>(locked_)};
  idle_ = std::equal(std::begin(before), std::end(before), std::begin(after));
  update();
}

// Sorts the pins into mode masks from their CNF:MODE nibbles.
void Gpio::decode_modes() {
  analog_ = floating_ = pulled_ = out_pp_ = out_od_ = af_pp_ = af_od_ = 0;
  for (int pin = 0; pin < 16; ++pin) {
    uint32_t nib = (cr_[pin / 8] >> (4 * (pin % 8))) & 0xFu;
    uint16_t bit = static_cast<uint16_t>(1u << pin);
    uint32_t mode = nib & 3u, cnf = nib >> 2;
    if (mode == 0) {
      (cnf == 0 ? analog_ : cnf == 1 ? floating_ : pulled_) |= bit;
    } else {
      (cnf == 0 ? out_pp_ : cnf == 1 ? out_od_ : cnf == 2 ? af_pp_ : af_od_) |= bit;
    }
  }
}

// Recomputes every pin's level and reports the ones that changed.
void Gpio::update() {
  uint32_t outside = ext_level_ & ext_driven_;  // a pin nobody drives reads low
  uint32_t pull = (ext_driven_ & ext_level_) | (~ext_driven_ & odr_);
  uint32_t af = af_level_ & af_present_;  // no peripheral behind the pin: low
  uint32_t lv = ((analog_ | floating_) & outside) | (pulled_ & pull) | (out_pp_ & odr_) |
                (out_od_ & odr_ & outside) | (af_pp_ & af) | (af_od_ & af & outside);
  uint16_t now_level = static_cast<uint16_t>(lv);
  uint16_t changed = now_level ^ level_;
  level_ = now_level;
  // Who sets the level: an output stage that drives (push-pull, open-drain pulling low), an
  // input's pull resistor, or the outside world.
  const uint32_t chip = out_pp_ | (out_od_ & ~odr_) | af_pp_ | (af_od_ & ~af) | pulled_;
  const uint16_t now_driven = static_cast<uint16_t>(chip | ext_driven_);
  const uint16_t drive_changed = now_driven ^ driven_;
  driven_ = now_driven;
  refresh_mirror();  // after every write and level change, before anyone hears of it
  // A pin let go is undriven before its level falls to what an undriven pin reads; a pin taken
  // is driven only once it has its level, so that a trace never shows a level in between.
  drive_notes(drive_changed & ~now_driven, false);
  if (changed && on_change_) {
    for (int pin = 0; pin < 16; ++pin) {
      if (changed & (1u << pin)) on_change_(pin, (now_level >> pin) & 1u, now());
    }
  }
  drive_notes(drive_changed & now_driven, true);
}

void Gpio::drive_notes(uint32_t pins, bool driven) {
  if (!pins || !on_drive_change_) return;
  for (int pin = 0; pin < 16; ++pin) {
    if (pins & (1u << pin)) on_drive_change_(pin, driven, now());
  }
}

}  // namespace vboard
