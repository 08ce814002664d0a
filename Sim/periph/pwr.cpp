// PWR_CR and PWR_CSR. CWUF and CSBF are write-1 actions that clear the wake-up and standby
// flags and read back as 0.
#include "pwr.h"

namespace vboard {

namespace {

constexpr uint32_t CWUF = 1u << 2, CSBF = 1u << 3, WUF = 1u << 0, SBF = 1u << 1;
constexpr Reg kCr{Pwr::CR, 0, 0x1F3, 0, 0};
constexpr Reg kCsr{Pwr::CSR, 0, 1u << 8, 0, 0};  // EWUP; the flags are read-only

}  // namespace

std::vector<RegSlot> Pwr::registers() {
  return {{kCr, &cr_}, {kCsr, &csr_}};
}

uint32_t Pwr::read_word(uint32_t offset) {
  if (offset == CR) return cr_;
  if (offset == CSR) return csr_;
  no_register(offset);
}

void Pwr::write_word(uint32_t offset, uint32_t value, uint32_t lanes) {
  if (offset == CR) {
    cr_ = apply_write(kCr, cr_, value, lanes);
    if (value & lanes & CWUF) csr_ &= ~WUF;
    if (value & lanes & CSBF) csr_ &= ~SBF;
  } else if (offset == CSR) {
    csr_ = apply_write(kCsr, csr_, value, lanes);
  } else {
    no_register(offset);
  }
}

}  // namespace vboard
