// The option byte loader: each byte checked against its complement, then FLASH_OBR and
// FLASH_WRPR composed from what it took.
#include "option_bytes.h"

namespace vboard {

uint8_t OptionBytes::loaded(uint32_t offset, bool *error) const {
  const uint8_t v = bytes_[offset], n = bytes_[offset + 1];
  if (static_cast<uint8_t>(v ^ n) == 0xFF) return v;
  // A pair still erased loads as 0xFF without an error (RM0091 says so for the loader of the
  // F0, which shares this block's layout; PM0075 names only the mismatch).
  if (v == 0xFF && n == 0xFF) return 0xFF;
  *error = true;
  return 0xFF;
}

uint32_t OptionBytes::obr() const {
  bool error = false;
  // Read protection is on for any RDP but 0xA5, a mismatched one included.
  const bool rdprt = loaded(RDP, &error) != kRdpOff;
  const uint32_t user = loaded(USER, &error);
  const uint32_t data0 = loaded(DATA0, &error);
  const uint32_t data1 = loaded(DATA1, &error);
  for (uint32_t i = 0; i < 4; ++i) loaded(WRP0 + 2 * i, &error);
  return (error ? OBR_OPTERR : 0u) | (rdprt ? OBR_RDPRT : 0u) | user << 2 | data0 << 10 |
         data1 << 18;
}

uint32_t OptionBytes::wrpr() const {
  bool error = false;
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i)
    v |= static_cast<uint32_t>(loaded(WRP0 + 2 * i, &error)) << (8 * i);
  return v;
}

}  // namespace vboard
