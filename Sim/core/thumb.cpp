// Thumb-2 instruction lengths, the self-branch, the address of a data access and the flow view
// of an instruction, all from the one decoder (thumb_decode.h); and condition codes.
#include "thumb.h"

#include "thumb_decode.h"

namespace vboard::thumb {

namespace {

uint16_t halfword(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// PC as an instruction reads it: its own address + 4, word-aligned for literal addressing.
uint32_t pc_base(uint32_t pc, bool aligned) {
  return aligned ? (pc + 4u) & ~3u : pc + 4u;
}

}  // namespace

uint32_t count_instructions(const uint8_t *code, uint32_t size) {
  uint32_t n = 0;
  for (uint32_t off = 0; off + 1 < size; ++n) off += is_wide(halfword(code + off)) ? 4 : 2;
  return n;
}

bool is_self_branch(const uint8_t *code, uint32_t size) {
  if (size != 2 && size != 4) return false;
  const uint16_t hw1 = halfword(code);
  if ((is_wide(hw1) ? 4u : 2u) != size) return false;
  const Decoded d = decode(hw1, size == 4 ? halfword(code + 2) : 0);
  return d.direct_branch && d.flow.kind == Flow::kBranch && d.branch_offset == -4;
}

bool data_access(uint16_t hw1, uint16_t hw2, uint32_t pc, const uint32_t r[16], Access *out) {
  const MemOperand m = decode(hw1, hw2).mem;
  if (!m.present) return false;
  const uint32_t base = m.base == 15 ? pc_base(pc, m.pc_aligned) : r[m.base];
  const uint32_t len = static_cast<uint32_t>(m.size) * m.count;
  uint32_t addr = base;
  if (m.decrement_before) {
    addr = base - len;
  } else if (!m.post_indexed) {
    addr = base + static_cast<uint32_t>(m.offset) +
           (m.index == MemOperand::kNone ? 0u : r[m.index] << m.shift);
  }
  *out = {addr, len, m.write};
  return true;
}

uint32_t locate_access(const uint8_t *code, uint32_t block, uint32_t size, const uint32_t r[16],
                       uint32_t addr, bool write) {
  for (uint32_t off = 0; off + 1 < size;) {
    const uint16_t hw1 = halfword(code + off);
    const bool wide = is_wide(hw1);
    const uint16_t hw2 = wide && off + 3 < size ? halfword(code + off + 2) : 0;
    Access a;
    if (data_access(hw1, hw2, block + off, r, &a) && a.write == write && addr >= a.addr &&
        addr - a.addr < a.len) {
      return block + off;
    }
    off += wide ? 4 : 2;
  }
  return block;
}

bool decode_flow(uint16_t hw1, uint16_t hw2, bool in_it, Flow *out) {
  const Decoded d = decode(hw1, hw2, in_it);
  *out = d.flow;
  return d.known;
}

uint8_t condition_flags(uint32_t cond) {
  static const uint8_t kFlags[16] = {kFlagZ,
                                     kFlagZ,
                                     kFlagC,
                                     kFlagC,
                                     kFlagN,
                                     kFlagN,
                                     kFlagV,
                                     kFlagV,
                                     kFlagC | kFlagZ,
                                     kFlagC | kFlagZ,
                                     kFlagN | kFlagV,
                                     kFlagN | kFlagV,
                                     kFlagN | kFlagZ | kFlagV,
                                     kFlagN | kFlagZ | kFlagV,
                                     0,
                                     0};
  return kFlags[cond & 15u];
}

bool condition_passed(uint32_t cond, uint8_t nzcv) {
  const bool n = nzcv & kFlagN, z = nzcv & kFlagZ, c = nzcv & kFlagC, v = nzcv & kFlagV;
  bool r;
  switch ((cond >> 1) & 7u) {
    case 0:
      r = z;
      break;
    case 1:
      r = c;
      break;
    case 2:
      r = n;
      break;
    case 3:
      r = v;
      break;
    case 4:
      r = c && !z;
      break;
    case 5:
      r = n == v;
      break;
    case 6:
      r = !z && n == v;
      break;
    default:
      return true;
  }
  return (cond & 1u) ? !r : r;
}

}  // namespace vboard::thumb
