// FLASH_ACR (LATENCY, HLFCYA, PRFTBE with its status mirror PRFTBS) and the FPEC: unlocking
// with the two keys, programming a half-word with PG, erasing a page (PER, AR, STRT) or the
// whole array (MER, STRT), the option bytes (OPTKEYR, OPTWRE, OPTER, OPTPG), the read and
// write protection they load, and the status flags in FLASH_SR.
#include "flash.h"

#include <cstring>

#include "vboard/hex.h"

namespace vboard {

namespace {

constexpr uint32_t PRFTBE = 1u << 4, PRFTBS = 1u << 5;
constexpr Reg kAcr{Flash::ACR, 0x30, 0x1F, 0, 0};
constexpr Reg kSr{Flash::SR, 0, 0, Flash::SR_PGERR | Flash::SR_WRPRTERR | Flash::SR_EOP, 0};
// OPTWRE is set by the option key sequence only; software clears it by writing 0.
constexpr Reg kCr{Flash::CR, Flash::CR_LOCK, 0x1477u, 0, Flash::CR_OPTWRE};
constexpr Reg kAr{Flash::AR, 0, 0xFFFFFFFFu, 0, 0};

// Wait states the array needs at a system clock of hz.
uint32_t needed_latency(uint32_t hz) {
  if (hz <= 24'000'000) return 0;
  if (hz <= 48'000'000) return 1;
  return 2;
}

}  // namespace

std::vector<RegSlot> Flash::registers() {
  // KEYR and OPTKEYR store nothing (write-only); OBR and WRPR come from the option bytes.
  return {{kAcr, &acr_}, {kSr, &sr_}, {kCr, &cr_}, {kAr, &ar_}};
}

void Flash::reset() {
  load_reset_values(registers());
  key_step_ = 0;
  locked_out_ = false;
  opt_key_step_ = 0;
  opt_locked_out_ = false;
  // The option byte loader runs at every reset.
  obr_ = ob_.obr();
  wrpr_ = ob_.wrpr();
  busy_ = false;
  done_.cancel();
  update_irq();
}

void Flash::update_irq() {
  const bool line = ((cr_ & CR_EOPIE) && (sr_ & SR_EOP)) ||
                    ((cr_ & CR_ERRIE) && (sr_ & (SR_PGERR | SR_WRPRTERR)));
  if (line == irq_) return;
  irq_ = line;
  if (irqs_) irqs_->set_irq_level(kIrq, line);
}

void Flash::attach_array(uint8_t *data, uint32_t size,
                         std::function<void(uint32_t, uint32_t)> changed) {
  array_ = data;
  array_size_ = size;
  changed_ = std::move(changed);
}

void Flash::set_sysclk(uint32_t hz) {
  sysclk_ = hz;
  check();
}

void Flash::check() const {
  uint32_t lat = acr_ & 7u;
  if (lat > 2) forbidden("LATENCY " + std::to_string(lat) + " is a reserved value");
  if (lat < needed_latency(sysclk_)) {
    forbidden("LATENCY " + std::to_string(lat) + " is too low for SYSCLK " +
              std::to_string(sysclk_) + " Hz");
  }
}

void Flash::finish_pending() {
  if (!busy_) return;
  done_.cancel();
  busy_ = false;
  sr_ |= SR_EOP;
  update_irq();
}

void Flash::start(Picos span) {
  busy_ = true;
  if (debug_access_) return finish_pending();
  done_.arm(now() + span, [this] { finish_pending(); });
}

uint32_t Flash::read_word(uint32_t offset) {
  switch (offset) {
    case ACR:
      return acr_;
    case KEYR:
    case OPTKEYR:
      return 0;
    case SR:
      return sr_ | (busy_ ? SR_BSY : 0u);
    case CR:
      return cr_;
    case AR:
      return ar_;
    case OBR:
      return obr_;
    case WRPR:
      return wrpr_;
  }
  no_register(offset);
}

void Flash::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  switch (offset) {
    case ACR: {
      uint32_t v = apply_write(kAcr, acr_, value, lanes) & ~PRFTBS;
      // The buffer switches at once in this model, so its status follows the enable.
      if (v & PRFTBE) v |= PRFTBS;
      acr_ = v;
      check();
      return;
    }
    case KEYR:
      if (lanes != 0xFFFFFFFFu) return;
      // KEY1 then KEY2 clears LOCK. A key written while unlocked changes nothing.
      if (!locked_out_ && !(cr_ & CR_LOCK)) return;
      if (key_write(key_step_, locked_out_, value, "FLASH_KEYR")) cr_ &= ~CR_LOCK;
      return;
    case OPTKEYR:
      // The same two keys set OPTWRE, once the controller itself is unlocked.
      if (lanes != 0xFFFFFFFFu || (cr_ & CR_LOCK)) return;
      if (!opt_locked_out_ && (cr_ & CR_OPTWRE)) return;
      if (key_write(opt_key_step_, opt_locked_out_, value, "FLASH_OPTKEYR")) cr_ |= CR_OPTWRE;
      return;
    case SR:
      finish_pending();  // a write waits for the operation in progress
      sr_ = apply_write(kSr, sr_, value, lanes);
      update_irq();
      return;
    case CR:
      write_cr(value, lanes);
      update_irq();
      return;
    case AR:
      if (busy_) finish_pending();
      ar_ = apply_write(kAr, ar_, value, lanes);
      return;
    case OBR:
    case WRPR:
      return;  // read-only
  }
  no_register(offset);
}

void Flash::write_cr(uint32_t value, uint32_t lanes) {
  finish_pending();
  if (cr_ & CR_LOCK) {
    // Locked: only the LOCK bit itself is written (it is already set).
    return;
  }
  const uint32_t v = apply_write(kCr, cr_, value, lanes);
  cr_ = (v & ~CR_STRT) | (value & lanes & CR_LOCK);
  if (!(value & lanes & CR_STRT)) return;
  if (cr_ & CR_OPTER) return erase_option_bytes();
  if (!array_) not_implemented("erasing without the flash array attached");
  if (cr_ & CR_MER) {
    // Read protection leaves the mass erase alone (PM0075 protects the pages against write and
    // erase in debug mode, but not against a mass erase); the WRP bytes do not.
    if (wrpr_ != 0xFFFFFFFFu) {
      sr_ |= SR_WRPRTERR;  // a mass erase with any page protected erases nothing
      return;
    }
    std::memset(array_, 0xFF, array_size_);
    if (changed_) changed_(0, array_size_);
    start(kMassEraseTime);
  } else if (cr_ & CR_PER) {
    const uint32_t off = (ar_ - 0x08000000u) & ~(kPageSize - 1);
    if (off >= array_size_) {
      start(kPageEraseTime);  // an address outside the array erases nothing
      return;
    }
    if (protected_page(off)) {
      sr_ |= SR_WRPRTERR;
      return;
    }
    std::memset(array_ + off, 0xFF, kPageSize);
    if (changed_) changed_(off, kPageSize);
    start(kPageEraseTime);
  }
}

bool Flash::protected_page(uint32_t offset) const {
  if (!(wrpr_ >> ((offset / kPageSize) / 4) & 1u)) return true;
  if (!read_protected()) return false;
  return offset < kReadProtectedPages * kPageSize || in_debug_mode();
}

bool Flash::key_write(int &step, bool &locked_out, uint32_t value, const char *reg) {
  // PM0075: a wrong key sequence locks the FPEC until the next reset. ST's manuals of the same
  // controller add that the write breaking it (the first key if it is not KEY1, the second if
  // it is not KEY2) is answered with a bus error; here so is every key written after it.
  if (locked_out) throw BusError(std::string(reg) + ": locked until reset by an earlier wrong key");
  if (step == 0 && value == KEY1) {
    step = 1;
    return false;
  }
  if (step == 1 && value == KEY2) {
    step = 0;
    return true;
  }
  step = 0;
  locked_out = true;
  throw BusError(std::string(reg) + ": wrong key " + hex(value) +
                 "; the controller stays locked until reset");
}

void Flash::erase_option_bytes() {
  // Without the option key sequence (OPTWRE) the block is write-protected.
  if (!(cr_ & CR_OPTWRE)) {
    sr_ |= SR_WRPRTERR;
    return;
  }
  ob_.erase();
  start(kPageEraseTime);
}

bool Flash::option_write(uint32_t offset, unsigned width, uint32_t value) {
  // As in the main array: half-words only, and only with the programming bit (here OPTPG).
  if (!(cr_ & CR_OPTPG) || width != 2 || (offset & 1u) || offset + 2 > OptionBytes::kSize)
    return false;
  finish_pending();
  if (!(cr_ & CR_OPTWRE)) {
    sr_ |= SR_WRPRTERR;
  } else if (!ob_.erased(offset)) {
    sr_ |= SR_PGERR;
  } else {
    // The FPEC takes the low byte and computes its complement itself. An RDP of 0xA5 while
    // read protection is on first mass-erases the main array, whatever WRP says (PM0075,
    // unprotection), so that no code leaves the chip with the protection.
    const auto v = static_cast<uint8_t>(value);
    Picos span = kProgramTime;
    if (offset == OptionBytes::RDP && v == OptionBytes::kRdpOff && read_protected() && array_) {
      std::memset(array_, 0xFF, array_size_);
      if (changed_) changed_(0, array_size_);
      span += kMassEraseTime;
    }
    ob_.program(offset, v);
    start(span);
  }
  update_irq();
  return true;
}

OptionByteState Flash::option_state() const {
  const auto &b = ob_.bytes();
  OptionByteState s;
  s.rdp = b[OptionBytes::RDP];
  s.user = b[OptionBytes::USER];
  s.data0 = b[OptionBytes::DATA0];
  s.data1 = b[OptionBytes::DATA1];
  s.wrp = 0;
  for (uint32_t i = 0; i < 4; ++i)
    s.wrp |= static_cast<uint32_t>(b[OptionBytes::WRP0 + 2 * i]) << (8 * i);
  s.factory = ob_.factory_state();
  s.read_protected = read_protected();
  s.complement_error = (obr_ & OptionBytes::OBR_OPTERR) != 0;
  s.pending = ob_.obr() != obr_ || ob_.wrpr() != wrpr_;
  return s;
}

uint32_t Flash::Window::read(uint32_t offset, unsigned width) {
  flash.finish_pending();  // a read waits for the operation in progress
  const auto &b = flash.ob_.bytes();
  uint32_t v = 0;
  for (unsigned i = 0; i < width && offset + i < OptionBytes::kSize; ++i)
    v |= static_cast<uint32_t>(b[offset + i]) << (8 * i);
  return v;
}

void Flash::Window::write(uint32_t offset, uint32_t value, unsigned width) {
  if (!flash.option_write(offset, width, value)) {
    throw BusError("option bytes: only a half-word store with FLASH_CR.OPTPG programs them");
  }
}

bool Flash::array_write(uint32_t offset, unsigned width, uint32_t value) {
  if (!(cr_ & CR_PG) || width != 2 || (offset & 1u) || !array_ || offset + 2 > array_size_) {
    return false;
  }
  finish_pending();  // the write waits for the one before it
  ar_ = 0x08000000u + offset;
  if (protected_page(offset)) {
    sr_ |= SR_WRPRTERR;
    update_irq();
    return true;
  }
  const auto v = static_cast<uint16_t>(value);
  uint16_t old;
  std::memcpy(&old, array_ + offset, 2);
  // Only an erased half-word takes a value; zero may be written over anything.
  if (old != 0xFFFFu && v != 0) {
    sr_ |= SR_PGERR;
    update_irq();
    return true;
  }
  std::memcpy(array_ + offset, &v, 2);
  if (changed_) changed_(offset, 2);
  start(kProgramTime);
  return true;
}

}  // namespace vboard
