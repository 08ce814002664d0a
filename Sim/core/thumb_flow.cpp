// Register and flag use of Thumb-2 instructions (ARMv7-M), for following a value read from a
// device through a loop pass. Only what the M3 implements and the compiler emits for plain C
// is known; everything else is reported unknown.
#include "thumb.h"

namespace vboard::thumb {

namespace {

constexpr uint8_t kNZ = kFlagN | kFlagZ;
constexpr uint8_t kNZCV = kFlagN | kFlagZ | kFlagC | kFlagV;
constexpr uint16_t kSp = 1u << 13, kLr = 1u << 14, kPc = 1u << 15;

constexpr uint16_t bit(uint32_t r) {
  return static_cast<uint16_t>(1u << r);
}

// ThumbExpandImm without the carry.
uint32_t expand_imm(uint32_t imm12) {
  const uint32_t v = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0:
        return v;
      case 1:
        return v | (v << 16);
      case 2:
        return (v << 8) | (v << 24);
      default:
        return v | (v << 8) | (v << 16) | (v << 24);
    }
  }
  const uint32_t unrot = 0x80u | (imm12 & 0x7Fu);
  const uint32_t rot = imm12 >> 7;
  return (unrot >> rot) | (unrot << (32 - rot));
}

// What the logical operations with S do to C: leave it (an unrotated immediate, a register
// unshifted), set it from the shifter (a rotated immediate, a register shifted by a constant).
enum class Carry { kKept, kSet };

// The data-processing operations shared by the modified-immediate and the shifted-register
// forms. b: the second operand's register (kNone for an immediate); shifted: it is shifted.
bool data_op(uint32_t op, bool s, uint32_t rn, uint32_t rd, uint8_t b, bool shifted, uint32_t imm,
             Carry carry, Flow *f) {
  const uint16_t rb = b == Flow::kNone ? 0 : bit(b);
  const bool logical = op <= 4;
  if (rd == 15 && !s) return false;
  if (rn == 13 || rd == 13) {
    // Only ADD and SUB may name SP; they adjust the stack pointer.
    if (op != 8 && op != 13) return false;
  }
  if (b == 13 || b == 15) return false;
  switch (op) {
    case 0:   // AND, TST
    case 1:   // BIC
    case 4:   // EOR, TEQ
    case 8:   // ADD, CMN
    case 10:  // ADC
    case 11:  // SBC
    case 13:  // SUB, CMP
    case 14:  // RSB
      if (rn == 15) return false;
      f->reads = static_cast<uint16_t>(bit(rn) | rb);
      break;
    case 2:  // ORR, MOV
    case 3:  // ORN, MVN
      f->reads = static_cast<uint16_t>((rn == 15 ? 0 : bit(rn)) | rb);
      if (op == 2 && rn == 15 && b != Flow::kNone && !shifted) {
        f->move_src = b;
        f->keep = 0xFFFFFFFFu;
      }
      break;
    default:
      return false;
  }
  const bool compare = rd == 15;  // TST, TEQ, CMN, CMP
  if (compare && op != 0 && op != 4 && op != 8 && op != 13) return false;
  if (!compare) f->writes = bit(rd);
  if (op == 10 || op == 11) f->flags_read |= kFlagC;
  if (s) {
    if (logical) {
      f->flags_written = carry == Carry::kSet ? (kNZ | kFlagC) : kNZ;
    } else {
      f->flags_written = kNZCV;
      if ((op == 8 || op == 13) && !shifted) {
        f->arith = op == 8 ? Flow::kAdd : Flow::kSub;
        f->rn = static_cast<uint8_t>(rn);
        f->rm = b;
        f->imm = imm;
      }
    }
  }
  return true;
}

bool narrow(uint16_t hw, bool in_it, Flow *f) {
  const uint32_t lo3 = hw & 7u, mid3 = (hw >> 3) & 7u;
  const uint8_t set_nz = in_it ? 0 : kNZ, set_all = in_it ? 0 : kNZCV;
  switch (hw >> 11) {
    case 0x00:  // LSL imm (MOVS rd, rm for a shift of 0)
    case 0x01:  // LSR imm
    case 0x02:  // ASR imm
      f->reads = bit(mid3);
      f->writes = bit(lo3);
      if (!in_it) f->flags_written = (hw >> 6) == 0 ? kNZ : (kNZ | kFlagC);  // C kept by LSL #0
      if ((hw >> 6) == 0) {
        f->move_src = static_cast<uint8_t>(mid3);
        f->keep = 0xFFFFFFFFu;
      }
      return true;
    case 0x03: {  // ADD, SUB register or 3-bit immediate
      const bool imm = (hw & 0x0400u) != 0;
      const uint32_t m = (hw >> 6) & 7u;
      f->reads = static_cast<uint16_t>(bit(mid3) | (imm ? 0 : bit(m)));
      f->writes = bit(lo3);
      f->flags_written = set_all;
      if (!in_it) {
        f->arith = (hw & 0x0200u) ? Flow::kSub : Flow::kAdd;
        f->rn = static_cast<uint8_t>(mid3);
        f->rm = imm ? Flow::kNone : static_cast<uint8_t>(m);
        f->imm = m;
      }
      return true;
    }
    case 0x04:  // MOV imm
      f->writes = bit((hw >> 8) & 7u);
      f->flags_written = set_nz;
      return true;
    case 0x05:    // CMP imm
    case 0x06:    // ADD imm
    case 0x07: {  // SUB imm
      const uint32_t r = (hw >> 8) & 7u;
      const bool cmp = (hw >> 11) == 0x05;
      f->reads = bit(r);
      if (!cmp) f->writes = bit(r);
      f->flags_written = cmp ? kNZCV : set_all;
      if (f->flags_written) {
        f->arith = (hw >> 11) == 0x06 ? Flow::kAdd : Flow::kSub;
        f->rn = static_cast<uint8_t>(r);
        f->imm = hw & 0xFFu;
      }
      return true;
    }
    default:
      break;
  }
  if ((hw >> 10) == 0x10) {  // data processing, two low registers
    const uint32_t op = (hw >> 6) & 15u;
    f->reads = static_cast<uint16_t>(bit(lo3) | bit(mid3));
    f->writes = bit(lo3);
    switch (op) {
      case 0:
      case 1:
      case 12:
      case 13:
      case 14:
        f->flags_written = set_nz;  // AND, EOR, ORR, MUL, BIC
        break;
      case 2:
      case 3:
      case 4:
      case 7:  // shifts by register: C as it was for a shift of 0
        if (!in_it) {
          f->flags_written = kNZ | kFlagC;
          f->flags_read = kFlagC;
        }
        break;
      case 5:
      case 6:  // ADC, SBC
        f->flags_read = kFlagC;
        f->flags_written = set_all;
        break;
      case 9:  // RSB #0 (NEG)
        f->reads = bit(mid3);
        f->flags_written = set_all;
        break;
      case 8:  // TST
        f->writes = 0;
        f->flags_written = kNZ;
        break;
      case 10:
      case 11:  // CMP, CMN
        f->writes = 0;
        f->flags_written = kNZCV;
        f->arith = op == 10 ? Flow::kSub : Flow::kAdd;
        f->rn = static_cast<uint8_t>(lo3);
        f->rm = static_cast<uint8_t>(mid3);
        break;
      case 15:  // MVN
        f->reads = bit(mid3);
        f->flags_written = set_nz;
        break;
      default:
        return false;
    }
    return true;
  }
  if ((hw >> 10) == 0x11) {  // high registers, BX, BLX
    const uint32_t rdn = (hw & 7u) | ((hw >> 4) & 8u), rm = (hw >> 3) & 15u;
    const uint16_t m = rm == 15 ? 0 : bit(rm);
    switch ((hw >> 8) & 3u) {
      case 0:  // ADD
        if (rdn == 15 || rm == 13 || rm == 15) return false;
        f->reads = static_cast<uint16_t>(bit(rdn) | m);
        f->writes = bit(rdn);
        return true;
      case 1:  // CMP
        if (rdn == 15 || rm == 15) return false;
        f->reads = static_cast<uint16_t>(bit(rdn) | m);
        f->flags_written = kNZCV;
        f->arith = Flow::kSub;
        f->rn = static_cast<uint8_t>(rdn);
        f->rm = static_cast<uint8_t>(rm);
        return true;
      case 2:  // MOV
        if (rm == 15) return false;
        f->reads = m;
        if (rdn == 15) {
          f->kind = Flow::kBranch;
          f->address = m;
          return true;
        }
        f->writes = bit(rdn);
        if (rdn != 13 && rm != 13) {
          f->move_src = static_cast<uint8_t>(rm);
          f->keep = 0xFFFFFFFFu;
        }
        return true;
      default:  // BX, BLX
        if (rm == 15) return false;
        f->reads = m;
        f->address = m;
        f->kind = (hw & 0x80u) ? Flow::kCall : Flow::kBranch;
        if (f->kind == Flow::kCall) f->writes = kLr;
        return true;
    }
  }
  if ((hw >> 11) == 0x09) {  // LDR literal
    f->kind = Flow::kLoad;
    f->writes = bit((hw >> 8) & 7u);
    f->load_width = 4;
    return true;
  }
  if ((hw >> 12) == 0x5u || (hw >> 12) == 0x6u || (hw >> 12) == 0x7u || (hw >> 12) == 0x8u ||
      (hw >> 12) == 0x9u) {
    uint32_t rt = lo3, width = 4;
    uint16_t addr;
    bool load;
    bool zext = true;
    if ((hw >> 12) == 0x5u) {  // register offset
      static const uint8_t kLen[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const uint32_t op = (hw >> 9) & 7u;
      width = kLen[op];
      load = op >= 3;
      zext = op != 3 && op != 7;
      addr = static_cast<uint16_t>(bit(mid3) | bit((hw >> 6) & 7u));
    } else if ((hw >> 12) == 0x9u) {  // SP-relative
      rt = (hw >> 8) & 7u;
      load = (hw & 0x0800u) != 0;
      addr = kSp;
    } else {
      width = (hw >> 12) == 0x6u ? 4 : (hw >> 12) == 0x7u ? 1 : 2;
      load = (hw & 0x0800u) != 0;
      addr = bit(mid3);
    }
    f->reads = addr;
    f->address = addr;
    if (load) {
      f->kind = Flow::kLoad;
      f->writes = bit(rt);
      if (zext) f->load_width = static_cast<uint8_t>(width);
    } else {
      f->kind = Flow::kStore;
      f->reads |= bit(rt);
      f->stored = bit(rt);
    }
    return true;
  }
  if ((hw >> 12) == 0xAu) {  // ADR, ADD rd, SP, imm
    f->writes = bit((hw >> 8) & 7u);
    if (hw & 0x0800u) f->reads = kSp;
    return true;
  }
  if ((hw >> 12) == 0xBu) {           // miscellaneous
    if ((hw & 0xFF00u) == 0xB000u) {  // ADD/SUB SP, imm
      f->reads = f->writes = kSp;
      return true;
    }
    if ((hw & 0xF500u) == 0xB100u) {  // CBZ, CBNZ
      f->kind = Flow::kCompareBranch;
      f->reads = bit(lo3);
      f->rn = static_cast<uint8_t>(lo3);
      f->nonzero = (hw & 0x0800u) != 0;
      return true;
    }
    if ((hw & 0xFF00u) == 0xB200u) {  // SXTH, SXTB, UXTH, UXTB
      f->reads = bit(mid3);
      f->writes = bit(lo3);
      const uint32_t op = (hw >> 6) & 3u;
      if (op >= 2) {
        f->move_src = static_cast<uint8_t>(mid3);
        f->keep = op == 2 ? 0xFFFFu : 0xFFu;
      }
      return true;
    }
    if ((hw & 0xFE00u) == 0xB400u) {  // PUSH
      const uint16_t list = static_cast<uint16_t>((hw & 0xFFu) | ((hw & 0x100u) ? kLr : 0));
      f->kind = Flow::kStore;
      f->reads = static_cast<uint16_t>(list | kSp);
      f->address = kSp;
      f->stored = list;
      f->writes = kSp;
      return true;
    }
    if ((hw & 0xFE00u) == 0xBC00u) {  // POP
      f->kind = (hw & 0x100u) ? Flow::kBranch : Flow::kLoad;
      f->reads = kSp;
      f->address = kSp;
      f->writes = static_cast<uint16_t>((hw & 0xFFu) | kSp);
      return true;
    }
    if ((hw & 0xFF00u) == 0xBA00u && ((hw >> 6) & 3u) != 2u) {  // REV, REV16, REVSH
      f->reads = bit(mid3);
      f->writes = bit(lo3);
      return true;
    }
    if ((hw & 0xFF00u) == 0xBF00u) {
      if (hw & 0xFu) {  // IT
        f->kind = Flow::kIt;
        f->cond = static_cast<uint8_t>((hw >> 4) & 15u);
        f->it_mask = static_cast<uint8_t>(hw & 15u);
        return f->cond != 15;
      }
      f->kind = Flow::kNop;  // NOP, YIELD, WFE, WFI, SEV
      return true;
    }
    return false;  // CPS, BKPT and the rest
  }
  if ((hw >> 12) == 0xCu) {  // STM, LDM
    const uint32_t rn = (hw >> 8) & 7u;
    const uint16_t list = hw & 0xFFu;
    f->reads = bit(rn);
    f->address = bit(rn);
    if (hw & 0x0800u) {
      f->kind = Flow::kLoad;
      f->writes = static_cast<uint16_t>(list | ((list & bit(rn)) ? 0 : bit(rn)));
    } else {
      f->kind = Flow::kStore;
      f->reads |= list;
      f->stored = list;
      f->writes = bit(rn);
    }
    return true;
  }
  if ((hw >> 12) == 0xDu) {  // B<cond>, UDF, SVC
    const uint32_t cond = (hw >> 8) & 15u;
    if (cond >= 14) return false;
    f->kind = Flow::kCondBranch;
    f->cond = static_cast<uint8_t>(cond);
    f->flags_read = condition_flags(cond);
    return true;
  }
  if ((hw >> 11) == 0x1Cu) {  // B
    f->kind = Flow::kBranch;
    return true;
  }
  return false;
}

bool load_store_single(uint16_t hw1, uint16_t hw2, Flow *f) {
  const uint32_t size = (hw1 >> 5) & 3u, rn = hw1 & 15u, rt = (hw2 >> 12) & 15u;
  const bool load = (hw1 & 0x0010u) != 0, sign = (hw1 & 0x0100u) != 0;
  if (size == 3 || (!load && sign)) return false;
  uint16_t addr = rn == 15 ? 0 : bit(rn);
  if (rn != 15 && !(hw1 & 0x0080u)) {
    if (hw2 & 0x0800u) {
      if (hw2 & 0x0100u) f->writes = bit(rn);  // writeback
    } else if ((hw2 & 0x0FC0u) == 0) {
      const uint32_t rm = hw2 & 15u;
      if (rm == 13 || rm == 15) return false;
      addr |= bit(rm);
    } else {
      return false;
    }
  }
  if (rn == 15 && !load) return false;
  f->reads = addr;
  f->address = addr;
  if (load) {
    if (rt == 15 && size < 2) {
      f->kind = Flow::kNop;  // PLD, PLI
      return true;
    }
    if (rt == 15) {
      f->kind = Flow::kBranch;
      return true;
    }
    f->kind = Flow::kLoad;
    f->writes |= bit(rt);
    if (!sign) f->load_width = static_cast<uint8_t>(1u << size);
  } else {
    if (rt == 15) return false;
    f->kind = Flow::kStore;
    f->reads |= bit(rt);
    f->stored = bit(rt);
  }
  return true;
}

bool wide(uint16_t hw1, uint16_t hw2, Flow *f) {
  const uint32_t rn = hw1 & 15u;
  if ((hw1 & 0xFE40u) == 0xE800u) {  // LDM, STM (and PUSH, POP)
    const bool load = (hw1 & 0x0010u) != 0, wb = (hw1 & 0x0020u) != 0;
    if (rn == 15) return false;
    const uint16_t list = hw2;
    f->reads = bit(rn);
    f->address = bit(rn);
    if (wb) f->writes = bit(rn);
    if (load) {
      f->kind = (list & kPc) ? Flow::kBranch : Flow::kLoad;
      f->writes |= static_cast<uint16_t>(list & ~kPc);
    } else {
      f->kind = Flow::kStore;
      f->reads |= list;
      f->stored = list;
    }
    return true;
  }
  if ((hw1 & 0xFE40u) == 0xE840u) {  // LDRD, STRD, TBB, TBH (exclusives: not known)
    const bool p = (hw1 & 0x0100u) != 0, u = (hw1 & 0x0080u) != 0, w = (hw1 & 0x0020u) != 0;
    const bool load = (hw1 & 0x0010u) != 0;
    if (p || w) {
      const uint32_t rt = (hw2 >> 12) & 15u, rt2 = (hw2 >> 8) & 15u;
      if (rt >= 13 || rt2 >= 13) return false;
      f->reads = rn == 15 ? 0 : bit(rn);
      f->address = f->reads;
      if (w) f->writes = bit(rn);
      if (load) {
        f->kind = Flow::kLoad;
        f->writes |= static_cast<uint16_t>(bit(rt) | bit(rt2));
      } else {
        if (rn == 15) return false;
        f->kind = Flow::kStore;
        f->reads |= static_cast<uint16_t>(bit(rt) | bit(rt2));
        f->stored = static_cast<uint16_t>(bit(rt) | bit(rt2));
      }
      return true;
    }
    if (u && load && ((hw2 >> 4) & 15u) <= 1u) {  // TBB, TBH
      const uint32_t rm = hw2 & 15u;
      f->kind = Flow::kBranch;
      f->reads = static_cast<uint16_t>((rn == 15 ? 0 : bit(rn)) | bit(rm));
      f->address = f->reads;
      return true;
    }
    return false;
  }
  if ((hw1 & 0xFE00u) == 0xEA00u) {  // data processing, shifted register
    const uint32_t op = (hw1 >> 5) & 15u, rd = (hw2 >> 8) & 15u, rm = hw2 & 15u;
    const uint32_t type = (hw2 >> 4) & 3u, amount = (((hw2 >> 12) & 7u) << 2) | ((hw2 >> 6) & 3u);
    const bool shifted = type != 0 || amount != 0;
    if (!data_op(op, (hw1 & 0x0010u) != 0, rn, rd, static_cast<uint8_t>(rm), shifted, 0,
                 shifted ? Carry::kSet : Carry::kKept, f))
      return false;
    if (type == 3 && amount == 0) f->flags_read |= kFlagC;  // RRX
    return true;
  }
  if ((hw1 & 0xF800u) == 0xF000u && !(hw2 & 0x8000u)) {  // data processing, immediate
    const uint32_t rd = (hw2 >> 8) & 15u;
    if (!(hw1 & 0x0200u)) {  // modified immediate
      const uint32_t imm12 = ((hw1 >> 10) & 1u) << 11 | ((hw2 >> 12) & 7u) << 8 | (hw2 & 0xFFu);
      return data_op((hw1 >> 5) & 15u, (hw1 & 0x0010u) != 0, rn, rd, Flow::kNone, false,
                     expand_imm(imm12), (imm12 >> 10) ? Carry::kSet : Carry::kKept, f);
    }
    if (rd >= 13) return false;
    f->writes = bit(rd);
    switch ((hw1 >> 4) & 0x1Fu) {
      case 0x00:  // ADDW, ADR
      case 0x0A:  // SUBW, ADR
        if (rn == 13) return false;
        f->reads = rn == 15 ? 0 : bit(rn);
        return true;
      case 0x04:  // MOVW
        return true;
      case 0x0C:  // MOVT keeps the low half
        f->reads = bit(rd);
        return true;
      case 0x14:  // SBFX
      case 0x1C:  // UBFX
        if (rn >= 13) return false;
        f->reads = bit(rn);
        return true;
      case 0x16:  // BFI, BFC
        if (rn == 13) return false;
        f->reads = static_cast<uint16_t>(bit(rd) | (rn == 15 ? 0 : bit(rn)));
        return true;
      default:
        return false;  // SSAT, USAT (they set Q)
    }
  }
  if ((hw1 & 0xF800u) == 0xF000u) {  // branches and miscellaneous control
    switch (hw2 & 0xD000u) {
      case 0x9000u:
        f->kind = Flow::kBranch;
        return true;
      case 0xD000u:
        f->kind = Flow::kCall;
        f->writes = kLr;
        return true;
      case 0x8000u: {
        const uint32_t cond = (hw1 >> 6) & 15u;
        if (cond < 14) {
          f->kind = Flow::kCondBranch;
          f->cond = static_cast<uint8_t>(cond);
          f->flags_read = condition_flags(cond);
          return true;
        }
        if (hw1 == 0xF3AFu && (hw2 & 0xFF00u) == 0x8000u) {  // NOP and the other hints
          f->kind = Flow::kNop;
          return true;
        }
        if (hw1 == 0xF3BFu && (hw2 & 0xFF00u) == 0x8F00u) {  // DSB, DMB, ISB
          f->kind = Flow::kNop;
          return true;
        }
        return false;  // MSR, MRS and the rest: not followed
      }
      default:
        return false;
    }
  }
  if ((hw1 & 0xFE00u) == 0xF800u) return load_store_single(hw1, hw2, f);
  if ((hw1 & 0xFF00u) == 0xFA00u && (hw2 & 0xF000u) == 0xF000u) {  // data processing register
    const uint32_t op1 = (hw1 >> 4) & 15u, op2 = (hw2 >> 4) & 15u, rd = (hw2 >> 8) & 15u,
                   rm = hw2 & 15u;
    if (rd >= 13 || rm >= 13) return false;
    f->writes = bit(rd);
    if (op2 == 0 && op1 <= 7) {  // LSL, LSR, ASR, ROR by register
      if (rn >= 13) return false;
      f->reads = static_cast<uint16_t>(bit(rn) | bit(rm));
      if (op1 & 1u) {
        f->flags_written = kNZ | kFlagC;
        f->flags_read = kFlagC;
      }
      return true;
    }
    if ((op2 & 8u) && rn == 15 && (op1 == 0 || op1 == 1 || op1 == 4 || op1 == 5)) {
      f->reads = bit(rm);  // SXTH, UXTH, SXTB, UXTB
      if ((op1 & 1u) && ((hw2 >> 4) & 3u) == 0) {
        f->move_src = static_cast<uint8_t>(rm);
        f->keep = op1 == 1 ? 0xFFFFu : 0xFFu;
      }
      return true;
    }
    if ((op1 == 9 && (op2 & 0xCu) == 8u) || (op1 == 0xB && op2 == 8)) {  // REV.., RBIT, CLZ
      f->reads = bit(rm);
      return true;
    }
    return false;
  }
  if ((hw1 & 0xFF80u) == 0xFB00u) {  // MUL, MLA, MLS
    const uint32_t op1 = (hw1 >> 4) & 7u, op2 = (hw2 >> 4) & 15u, ra = (hw2 >> 12) & 15u,
                   rd = (hw2 >> 8) & 15u, rm = hw2 & 15u;
    if (op1 != 0 || op2 > 1 || rd >= 13 || rn >= 13 || rm >= 13 || ra == 13) return false;
    if (op2 == 1 && ra == 15) return false;
    f->reads = static_cast<uint16_t>(bit(rn) | bit(rm) | (ra == 15 ? 0 : bit(ra)));
    f->writes = bit(rd);
    return true;
  }
  if ((hw1 & 0xFF80u) == 0xFB80u) {  // long multiply, divide
    const uint32_t op1 = (hw1 >> 4) & 7u, op2 = (hw2 >> 4) & 15u, lo = (hw2 >> 12) & 15u,
                   hi = (hw2 >> 8) & 15u, rm = hw2 & 15u;
    if (rn >= 13 || rm >= 13 || hi >= 13) return false;
    f->reads = static_cast<uint16_t>(bit(rn) | bit(rm));
    if ((op1 == 1 || op1 == 3) && op2 == 15) {  // SDIV, UDIV
      f->writes = bit(hi);
      return true;
    }
    if ((op1 == 0 || op1 == 2 || op1 == 4 || op1 == 6) && op2 == 0 && lo < 13) {
      f->writes = static_cast<uint16_t>(bit(lo) | bit(hi));  // SMULL, UMULL, SMLAL, UMLAL
      if (op1 >= 4) f->reads |= static_cast<uint16_t>(bit(lo) | bit(hi));
      return true;
    }
    return false;
  }
  return false;
}

}  // namespace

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
                                     kNZ | kFlagV,
                                     kNZ | kFlagV,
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

bool decode_flow(uint16_t hw1, uint16_t hw2, bool in_it, Flow *out) {
  *out = Flow{};
  const bool ok = is_wide(hw1) ? wide(hw1, hw2, out) : narrow(hw1, in_it, out);
  // Anything that moves the stack pointer or writes PC other than as a branch is not followed.
  if (ok && (out->writes & kPc)) return false;
  return ok;
}

}  // namespace vboard::thumb
