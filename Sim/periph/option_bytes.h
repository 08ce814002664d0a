// The option bytes of the flash information block (0x1FFFF800-0x1FFFF80F): RDP, USER, Data0,
// Data1 and WRP0-WRP3, each stored with its complement in the byte above it, and what the
// option byte loader makes of them at reset (FLASH_OBR, FLASH_WRPR).
#pragma once

#include <array>
#include <cstdint>

namespace vboard {

class OptionBytes {
 public:
  static constexpr uint32_t kBase = 0x1FFFF800u, kSize = 0x10;
  // Offsets of the option bytes in the block; each one's complement is the byte after it.
  static constexpr uint32_t RDP = 0x0, USER = 0x2, DATA0 = 0x4, DATA1 = 0x6, WRP0 = 0x8;
  // The one RDP value that leaves the main array readable by a debugger.
  static constexpr uint8_t kRdpOff = 0xA5;
  // FLASH_OBR: OPTERR 0, RDPRT 1, USER[7:0] at 9:2, Data0 at 17:10, Data1 at 25:18.
  static constexpr uint32_t OBR_OPTERR = 1u << 0, OBR_RDPRT = 1u << 1;

  // As ST ships the part: RDP 0xA5, every other byte 0xFF, each followed by its complement.
  static constexpr std::array<uint8_t, kSize> kFactory = {0xA5, 0x5A, 0xFF, 0x00, 0xFF, 0x00,
                                                          0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
                                                          0xFF, 0x00, 0xFF, 0x00};

  OptionBytes() = default;
  // A block as found in a part, complements as they are (a torn programming leaves them wrong).
  explicit OptionBytes(const std::array<uint8_t, kSize> &raw) : bytes_(raw) {}

  const std::array<uint8_t, kSize> &bytes() const { return bytes_; }
  bool factory_state() const { return bytes_ == kFactory; }
  // The half-word at an even offset reads erased (0xFFFF).
  bool erased(uint32_t offset) const {
    return bytes_[offset] == 0xFF && bytes_[offset + 1] == 0xFF;
  }
  // The option byte erase: the whole block to 0xFF.
  void erase() { bytes_.fill(0xFF); }
  // Programs the byte at an even offset and, as the FPEC does, its complement above it.
  void program(uint32_t offset, uint8_t value) {
    bytes_[offset] = value;
    bytes_[offset + 1] = static_cast<uint8_t>(~value);
  }

  // What the loader puts into FLASH_OBR and FLASH_WRPR at reset.
  uint32_t obr() const;
  uint32_t wrpr() const;

 private:
  // The value the loader takes for the byte at an even offset; a byte that does not match its
  // complement loads as 0xFF and sets *error.
  uint8_t loaded(uint32_t offset, bool *error) const;

  std::array<uint8_t, kSize> bytes_ = kFactory;
};

}  // namespace vboard
