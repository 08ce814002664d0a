// Bit-level layout of classical CAN 2.0A/2.0B data and remote frames.
#include "can_wire.h"

#include "vboard/peripheral.h"

namespace vboard {

namespace {

void put(std::vector<uint8_t> &bits, uint32_t value, int width) {
  for (int i = width - 1; i >= 0; --i) bits.push_back((value >> i) & 1u);
}

}  // namespace

uint16_t can_crc15(const std::vector<uint8_t> &bits) {
  uint16_t crc = 0;
  for (uint8_t b : bits) {
    bool next = (b & 1u) ^ ((crc >> 14) & 1u);
    crc = static_cast<uint16_t>((crc << 1) & 0x7FFFu);
    if (next) crc ^= 0x4599u;
  }
  return crc;
}

std::vector<uint8_t> can_frame_bits(const CanFrame &f) {
  if (f.extended ? f.id > 0x1FFFFFFFu : f.id > 0x7FFu) {
    throw ModelError("CAN frame: identifier out of range");
  }
  if (f.dlc > 15) throw ModelError("CAN frame: DLC above 15");
  std::vector<uint8_t> bits;
  bits.reserve(160);
  bits.push_back(0);  // SOF
  if (f.extended) {
    put(bits, f.id >> 18, 11);
    bits.push_back(1);  // SRR
    bits.push_back(1);  // IDE
    put(bits, f.id & 0x3FFFFu, 18);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // r1
    bits.push_back(0);  // r0
  } else {
    put(bits, f.id, 11);
    bits.push_back(f.remote ? 1 : 0);
    bits.push_back(0);  // IDE
    bits.push_back(0);  // r0
  }
  put(bits, f.dlc, 4);
  int bytes = f.remote ? 0 : (f.dlc > 8 ? 8 : f.dlc);  // remote frames carry no data
  for (int i = 0; i < bytes; ++i) put(bits, f.data[i], 8);
  put(bits, can_crc15(bits), 15);
  return bits;
}

std::vector<uint8_t> can_stuff(const std::vector<uint8_t> &bits) {
  std::vector<uint8_t> out;
  out.reserve(bits.size() + bits.size() / 4 + 1);
  int run = 0;
  uint8_t last = 2;
  for (uint8_t b : bits) {
    out.push_back(b);
    run = b == last ? run + 1 : 1;
    last = b;
    if (run == 5) {
      last = static_cast<uint8_t>(!b);
      out.push_back(last);
      run = 1;
    }
  }
  return out;
}

CanWireLength can_wire_length(const CanFrame &f) {
  uint32_t stuffed = static_cast<uint32_t>(can_stuff(can_frame_bits(f)).size());
  return {stuffed, stuffed + 1 + 1 + 1 + 7 + 3};
}

}  // namespace vboard
