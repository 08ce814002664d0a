// Thumb-2 instruction lengths, the self-branch and load/store address decoding (ARMv7-M).
#include "thumb.h"

namespace vboard::thumb {

namespace {

uint16_t halfword(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t popcount16(uint32_t v) {
  return static_cast<uint32_t>(__builtin_popcount(v & 0xFFFFu));
}

// PC as an instruction reads it for literal addressing: its own address + 4, word-aligned.
uint32_t literal_base(uint32_t pc) {
  return (pc + 4u) & ~3u;
}

bool narrow_access(uint16_t hw, uint32_t pc, const uint32_t r[16], Access *out) {
  const uint32_t rn = (hw >> 3) & 7u;
  const uint32_t imm5 = (hw >> 6) & 31u;
  if ((hw >> 11) == 0x09u) {  // LDR (literal)
    *out = {literal_base(pc) + (hw & 0xFFu) * 4u, 4, false};
    return true;
  }
  if ((hw >> 12) == 0x5u) {  // load/store with register offset
    static const uint8_t kLen[8] = {4, 2, 1, 1, 4, 2, 1, 2};
    const uint32_t op = (hw >> 9) & 7u;
    *out = {r[rn] + r[(hw >> 6) & 7u], kLen[op], op < 3};
    return true;
  }
  if ((hw >> 12) == 0x6u) {  // STR/LDR immediate, word
    *out = {r[rn] + imm5 * 4u, 4, (hw & 0x0800u) == 0};
    return true;
  }
  if ((hw >> 12) == 0x7u) {  // STRB/LDRB immediate
    *out = {r[rn] + imm5, 1, (hw & 0x0800u) == 0};
    return true;
  }
  if ((hw >> 12) == 0x8u) {  // STRH/LDRH immediate
    *out = {r[rn] + imm5 * 2u, 2, (hw & 0x0800u) == 0};
    return true;
  }
  if ((hw >> 12) == 0x9u) {  // STR/LDR SP-relative
    *out = {r[13] + (hw & 0xFFu) * 4u, 4, (hw & 0x0800u) == 0};
    return true;
  }
  if ((hw & 0xFE00u) == 0xB400u) {  // PUSH
    const uint32_t n = popcount16(hw & 0xFFu) + ((hw >> 8) & 1u);
    *out = {r[13] - 4u * n, 4u * n, true};
    return true;
  }
  if ((hw & 0xFE00u) == 0xBC00u) {  // POP
    const uint32_t n = popcount16(hw & 0xFFu) + ((hw >> 8) & 1u);
    *out = {r[13], 4u * n, false};
    return true;
  }
  if ((hw >> 12) == 0xCu) {  // STM/LDM
    *out = {r[(hw >> 8) & 7u], 4u * popcount16(hw & 0xFFu), (hw & 0x0800u) == 0};
    return true;
  }
  return false;
}

bool wide_access(uint16_t hw1, uint16_t hw2, uint32_t pc, const uint32_t r[16], Access *out) {
  const uint32_t rn = hw1 & 15u;
  const uint32_t base = rn == 15 ? literal_base(pc) : r[rn];
  const bool load = (hw1 & 0x0010u) != 0;
  if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM/STM (IA or DB)
    const uint32_t n = popcount16(hw2);
    const bool db = ((hw1 >> 7) & 3u) == 2u;
    *out = {db ? base - 4u * n : base, 4u * n, !load};
    return true;
  }
  if ((hw1 & 0xFE40u) == 0xE840u) {  // dual, exclusive, table branch
    const bool p = (hw1 & 0x0100u) != 0, u = (hw1 & 0x0080u) != 0, w = (hw1 & 0x0020u) != 0;
    if (p || w) {  // LDRD/STRD
      const uint32_t off = (hw2 & 0xFFu) * 4u;
      *out = {p ? (u ? base + off : base - off) : base, 8, !load};
      return true;
    }
    if (!u) {  // LDREX/STREX
      *out = {base + (hw2 & 0xFFu) * 4u, 4, !load};
      return true;
    }
    const uint32_t op = (hw2 >> 4) & 15u;
    if (load && op == 0)
      *out = {base + r[hw2 & 15u], 1, false};  // TBB
    else if (load && op == 1)
      *out = {base + 2u * r[hw2 & 15u], 2, false};  // TBH
    else
      *out = {base, op == 4 ? 1u : op == 5 ? 2u : 4u, !load};  // exclusive byte/half
    return true;
  }
  if ((hw1 & 0xFE00u) == 0xF800u) {  // load/store single item
    const uint32_t size = (hw1 >> 5) & 3u;
    if (size == 3) return false;
    const uint32_t len = 1u << size;
    const uint32_t rt = (hw2 >> 12) & 15u;
    if (load && rt == 15 && size < 2) return false;  // PLD/PLI hints touch nothing
    if (rn == 15) {
      const uint32_t off = hw2 & 0xFFFu;
      *out = {(hw1 & 0x0080u) ? base + off : base - off, len, false};
      return true;
    }
    uint32_t addr;
    if (hw1 & 0x0080u) {
      addr = base + (hw2 & 0xFFFu);
    } else if (hw2 & 0x0800u) {
      const uint32_t off = hw2 & 0xFFu;
      const bool p = (hw2 & 0x0400u) != 0, u = (hw2 & 0x0200u) != 0;
      addr = p ? (u ? base + off : base - off) : base;
    } else {
      addr = base + (r[hw2 & 15u] << ((hw2 >> 4) & 3u));
    }
    *out = {addr, len, !load};
    return true;
  }
  return false;
}

}  // namespace

uint32_t count_instructions(const uint8_t *code, uint32_t size) {
  uint32_t n = 0;
  for (uint32_t off = 0; off + 1 < size; ++n) off += is_wide(halfword(code + off)) ? 4 : 2;
  return n;
}

bool is_self_branch(const uint8_t *code, uint32_t size) {
  if (size == 2) return halfword(code) == 0xE7FEu;
  if (size == 4) return halfword(code) == 0xF7FFu && halfword(code + 2) == 0xBFFEu;
  return false;
}

bool data_access(uint16_t hw1, uint16_t hw2, uint32_t pc, const uint32_t r[16], Access *out) {
  return is_wide(hw1) ? wide_access(hw1, hw2, pc, r, out) : narrow_access(hw1, pc, r, out);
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

}  // namespace vboard::thumb
