// FLASH_ACR: LATENCY, HLFCYA, PRFTBE with its status mirror PRFTBS.
#include "flash.h"

namespace vboard {

namespace {

constexpr uint32_t PRFTBE = 1u << 4, PRFTBS = 1u << 5;
constexpr Reg kAcr{Flash::ACR, 0x30, 0x1F, 0, 0};

// Wait states the array needs at a system clock of hz.
uint32_t needed_latency(uint32_t hz) {
  if (hz <= 24'000'000) return 0;
  if (hz <= 48'000'000) return 1;
  return 2;
}

}  // namespace

std::vector<RegSlot> Flash::registers() {
  return {{kAcr, &acr_}};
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

uint32_t Flash::read_word(uint32_t offset) {
  if (offset == ACR) return acr_;
  no_register(offset);
}

void Flash::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  if (offset != ACR) no_register(offset);
  uint32_t v = apply_write(kAcr, acr_, value, lanes) & ~PRFTBS;
  // The buffer switches at once in this model, so its status follows the enable.
  if (v & PRFTBE) v |= PRFTBS;
  acr_ = v;
  check();
}

}  // namespace vboard
