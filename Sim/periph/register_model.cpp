// Bus-width handling and the two kinds of complaint shared by every register model.
#include "register_model.h"

#include <cstdio>

#include "vboard/hex.h"

namespace vboard {

// Rejects a bad width, alignment or offset by throwing, then narrows one aligned word read. A byte
// read at offset 5 reads the word at 4, shifts it right by 8 and masks with 0xFF.
uint32_t RegisterModel::read(uint32_t offset, unsigned width) {
  if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset >= size()) {
    forbidden("read of width " + std::to_string(width) + " at offset " + hex(offset));
  }
  uint32_t word = read_word(offset & ~3u);
  unsigned shift = (offset & 3u) * 8;
  // Width 4 needs its own mask, because shifting a 32-bit value by 32 is undefined.
  uint32_t mask = width == 4 ? ~0u : ((1u << (width * 8)) - 1);
  return (word >> shift) & mask;
}

void RegisterModel::write(uint32_t offset, uint32_t value, unsigned width) {
  if ((width != 1 && width != 2 && width != 4) || offset % width != 0 || offset >= size()) {
    forbidden("write of width " + std::to_string(width) + " at offset " + hex(offset));
  }
  if (width == 4) {
    write_word(offset, value, ~0u);
    return;
  }
  uint32_t narrow = value & ((1u << (width * 8)) - 1);
  if (bus_ == Bus::apb) {
    // The multiplication copies the narrow value into every lane: byte 0xAB becomes 0xABABABAB.
    // With all lanes on, a byte write here also changes the other three bytes of the register.
    uint32_t word = width == 1 ? narrow * 0x01010101u : narrow * 0x00010001u;
    write_word(offset & ~3u, word, ~0u);
  } else {
    unsigned shift = (offset & 3u) * 8;
    // A half-word at offset 6 gives shift 16 and lanes 0xFFFF0000, so the lower half keeps its
    // value.
    uint32_t lanes = (width == 1 ? 0xFFu : 0xFFFFu) << shift;
    write_word(offset & ~3u, narrow << shift, lanes);
  }
}

std::vector<Reg> RegisterModel::table() {
  std::vector<Reg> out;
  for (const RegSlot &s : registers()) out.push_back(s.reg);
  return out;
}

void RegisterModel::forbidden(const std::string &what) const {
  throw ModelError(std::string(name()) + ": " + what);
}

void RegisterModel::not_implemented(const std::string &what) const {
  throw ModelError(std::string(name()) + ": not implemented: " + what);
}

void RegisterModel::no_register(uint32_t offset) const {
  throw ModelError(std::string(name()) + ": not implemented: register at offset " + hex(offset) +
                   " (address " + hex(base() + offset) + ")");
}

}  // namespace vboard
