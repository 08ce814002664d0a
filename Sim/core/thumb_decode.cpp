// Thumb-2 decoding (ARMv7-M): one table row per encoding, first match wins, so the more
// specific rows stand above the general ones. A row names its operand layout; the layout's
// function reads the fields and fills in registers, flags and the memory operand. Only what the
// M3 implements and a compiler emits for plain C is followed register by register; every other
// encoding still has its length and class.
#include "thumb_decode.h"

#include <cstddef>
#include <iterator>
#include <vector>

namespace vboard::thumb {

namespace {

constexpr uint8_t kNZ = kFlagN | kFlagZ;
constexpr uint8_t kNZC = kNZ | kFlagC;
constexpr uint8_t kNZCV = kNZC | kFlagV;
constexpr uint16_t kSp = 1u << 13, kLr = 1u << 14, kPc = 1u << 15;
constexpr uint8_t kNo = Flow::kNone;

constexpr uint16_t bit(uint32_t r) {
  return static_cast<uint16_t>(1u << r);
}

uint32_t popcount16(uint32_t v) {
  return static_cast<uint32_t>(__builtin_popcount(v & 0xFFFFu));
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

// One instruction as a layout function sees it: the halfwords, the IT state, the row's
// argument, and what it fills in. A layout returns false for a combination of fields it does
// not follow (UNPREDICTABLE ones, or uses of SP and PC the pass walk leaves alone).
struct Insn {
  uint16_t hw1, hw2;
  bool in_it;
  uint32_t arg;
  Decoded *d;
  Flow &f() const { return d->flow; }
  uint32_t lo3() const { return hw1 & 7u; }
  uint32_t mid3() const { return (hw1 >> 3) & 7u; }
  uint32_t hi3() const { return (hw1 >> 8) & 7u; }
  uint32_t rn() const { return hw1 & 15u; }         // 32-bit: hw1[3:0]
  uint32_t rd() const { return (hw2 >> 8) & 15u; }  // 32-bit: hw2[11:8]
  uint32_t rt() const { return hw2 >> 12; }         // 32-bit: hw2[15:12]
  uint32_t rm() const { return hw2 & 15u; }         // 32-bit: hw2[3:0]
  bool s() const { return (hw1 & 0x0010u) != 0; }   // 32-bit: the S (or L) bit
};

void set_mem(const Insn &i, bool write, uint32_t base, int32_t offset, uint32_t size) {
  MemOperand &m = i.d->mem;
  m.present = true;
  m.write = write;
  m.base = static_cast<uint8_t>(base);
  m.offset = offset;
  m.size = static_cast<uint8_t>(size);
  m.count = 1;
}

void set_multiple(const Insn &i, bool write, uint32_t base, uint32_t count, bool db) {
  set_mem(i, write, base, 0, 4);
  i.d->mem.count = static_cast<uint8_t>(count);
  i.d->mem.decrement_before = db;
  i.d->transfers = static_cast<uint8_t>(count);
}

// A load of rt or a store of it, with the address registers already in f.address.
void transfer(const Insn &i, bool load, uint32_t rt, uint32_t width, bool zero_extends) {
  Flow &f = i.f();
  f.reads |= f.address;
  if (load) {
    f.kind = Flow::kLoad;
    f.writes |= bit(rt);
    if (zero_extends) f.load_width = static_cast<uint8_t>(width);
  } else {
    f.kind = Flow::kStore;
    f.reads |= bit(rt);
    f.stored = bit(rt);
  }
}

void arith(Flow &f, Flow::Arith a, uint32_t rn, uint8_t rm, uint32_t imm) {
  f.arith = a;
  f.rn = static_cast<uint8_t>(rn);
  f.rm = rm;
  f.imm = imm;
}

void move(Flow &f, uint32_t src, uint32_t keep) {
  f.move_src = static_cast<uint8_t>(src);
  f.keep = keep;
}

// --- 16-bit layouts

// LSL, LSR, ASR (immediate): Rd = Rm shifted; LSL #0 is MOVS and keeps C.
bool shift_imm(const Insn &i) {
  Flow &f = i.f();
  f.reads = bit(i.mid3());
  f.writes = bit(i.lo3());
  const bool movs = (i.hw1 >> 6) == 0;
  if (movs && i.in_it) return false;  // MOVS is UNPREDICTABLE inside an IT block
  if (!i.in_it) f.flags_written = movs ? kNZ : kNZC;
  if (movs) move(f, i.mid3(), 0xFFFFFFFFu);
  return true;
}

// ADD, SUB (register or 3-bit immediate); arg: the arithmetic.
bool add_sub3(const Insn &i) {
  Flow &f = i.f();
  const bool imm = (i.hw1 & 0x0400u) != 0;
  const uint32_t m = (i.hw1 >> 6) & 7u;
  f.reads = static_cast<uint16_t>(bit(i.mid3()) | (imm ? 0 : bit(m)));
  f.writes = bit(i.lo3());
  if (!i.in_it) {
    f.flags_written = kNZCV;
    arith(f, static_cast<Flow::Arith>(i.arg), i.mid3(), imm ? kNo : static_cast<uint8_t>(m), m);
  }
  return true;
}

// MOV, CMP, ADD, SUB with an 8-bit immediate on Rdn[10:8]; arg: the arithmetic (none: MOV).
enum Imm8 : uint32_t { kMov8, kCmp8, kAdd8, kSub8 };
bool imm8(const Insn &i) {
  Flow &f = i.f();
  const uint32_t r = i.hi3();
  if (i.arg == kMov8) {
    f.writes = bit(r);
    if (!i.in_it) f.flags_written = kNZ;
    return true;
  }
  f.reads = bit(r);
  if (i.arg != kCmp8) f.writes = bit(r);
  f.flags_written = i.arg == kCmp8 ? kNZCV : (i.in_it ? 0 : kNZCV);
  if (f.flags_written) arith(f, i.arg == kAdd8 ? Flow::kAdd : Flow::kSub, r, kNo, i.hw1 & 0xFFu);
  return true;
}

// Data processing on two low registers (Rdn[2:0], Rm[5:3]); arg: what the operation uses.
enum Dp2 : uint32_t {
  kReadsRdn = 1,      // the first operand is Rdn
  kWritesRdn = 2,     // the result goes to Rdn
  kSetsNz = 4,        // NZ outside an IT block
  kSetsNzcv = 8,      // NZCV outside an IT block
  kShiftsByReg = 16,  // NZC outside an IT block, C kept for a shift of 0
  kReadsC = 32,       // ADC, SBC
  kCompares = 64,     // flags always, no result: TST (NZ), CMP, CMN (NZCV)
  kSubArith = 128,    // CMP: flags of Rdn - Rm
  kAddArith = 256,    // CMN: flags of Rdn + Rm
};
bool dp2(const Insn &i) {
  Flow &f = i.f();
  const uint32_t a = i.arg;
  f.reads = static_cast<uint16_t>(((a & kReadsRdn) ? bit(i.lo3()) : 0) | bit(i.mid3()));
  if (a & kWritesRdn) f.writes = bit(i.lo3());
  if (a & kReadsC) f.flags_read = kFlagC;
  if (a & kCompares) {
    f.flags_written = (a & kSetsNz) ? kNZ : kNZCV;
  } else if (!i.in_it) {
    if (a & kSetsNz) f.flags_written = kNZ;
    if (a & kSetsNzcv) f.flags_written = kNZCV;
    if (a & kShiftsByReg) {
      f.flags_written = kNZC;
      f.flags_read = kFlagC;
    }
  }
  if (a & (kSubArith | kAddArith)) {
    arith(f, (a & kSubArith) ? Flow::kSub : Flow::kAdd, i.lo3(), static_cast<uint8_t>(i.mid3()), 0);
  }
  return true;
}

// ADD, CMP, MOV with high registers: Rdn is D:Rdn[2:0], Rm is Rm[6:3]; arg: which.
enum Hi : uint32_t { kHiAdd, kHiCmp, kHiMov };
bool hi_regs(const Insn &i) {
  Flow &f = i.f();
  const uint32_t rdn = (i.hw1 & 7u) | ((i.hw1 >> 4) & 8u), rm = (i.hw1 >> 3) & 15u;
  if (rdn == 15 && i.arg != kHiCmp) i.d->writes_pc = true;
  if (rm == 15) return false;
  f.reads = bit(rm);
  switch (i.arg) {
    case kHiAdd:
      if (rdn == 15 || rm == 13) return false;
      f.reads |= bit(rdn);
      f.writes = bit(rdn);
      return true;
    case kHiCmp:
      if (rdn == 15) return false;
      f.reads |= bit(rdn);
      f.flags_written = kNZCV;
      arith(f, Flow::kSub, rdn, static_cast<uint8_t>(rm), 0);
      return true;
    default:
      if (rdn == 15) {
        f.kind = Flow::kBranch;
        f.address = bit(rm);
        return true;
      }
      f.writes = bit(rdn);
      if (rdn != 13 && rm != 13) move(f, rm, 0xFFFFFFFFu);
      return true;
  }
}

// BX, BLX (register); arg: 1 for BLX.
bool bx(const Insn &i) {
  Flow &f = i.f();
  const uint32_t rm = (i.hw1 >> 3) & 15u;
  i.d->writes_pc = true;
  if (rm == 15) return false;
  f.reads = f.address = bit(rm);
  f.kind = i.arg ? Flow::kCall : Flow::kBranch;
  if (i.arg) f.writes = kLr;
  return true;
}

// LDR (literal): Rt[10:8] from PC + imm8 * 4.
bool ldr_literal16(const Insn &i) {
  set_mem(i, false, 15, static_cast<int32_t>((i.hw1 & 0xFFu) * 4u), 4);
  transfer(i, true, i.hi3(), 4, true);
  return true;
}

// Loads and stores of a transfer width and direction: arg packs them.
enum Ls : uint32_t { kW1 = 1, kW2 = 2, kW4 = 4, kLoadBit = 8, kSigned = 16 };
uint32_t width_of(uint32_t arg) {
  return arg & 7u;
}

// [Rn[5:3], Rm[8:6]] with Rt[2:0].
bool ldst_reg16(const Insn &i) {
  const bool load = (i.arg & kLoadBit) != 0;
  set_mem(i, !load, i.mid3(), 0, width_of(i.arg));
  i.d->mem.index = static_cast<uint8_t>((i.hw1 >> 6) & 7u);
  i.f().address = static_cast<uint16_t>(bit(i.mid3()) | bit((i.hw1 >> 6) & 7u));
  transfer(i, load, i.lo3(), width_of(i.arg), (i.arg & kSigned) == 0);
  return true;
}

// [Rn[5:3], #imm5 * width] with Rt[2:0].
bool ldst_imm16(const Insn &i) {
  const bool load = (i.arg & kLoadBit) != 0;
  const uint32_t w = width_of(i.arg);
  set_mem(i, !load, i.mid3(), static_cast<int32_t>(((i.hw1 >> 6) & 31u) * w), w);
  i.f().address = bit(i.mid3());
  transfer(i, load, i.lo3(), w, true);
  return true;
}

// [SP, #imm8 * 4] with Rt[10:8].
bool ldst_sp16(const Insn &i) {
  const bool load = (i.arg & kLoadBit) != 0;
  set_mem(i, !load, 13, static_cast<int32_t>((i.hw1 & 0xFFu) * 4u), 4);
  i.f().address = kSp;
  transfer(i, load, i.hi3(), 4, true);
  return true;
}

// ADR and ADD Rd, SP, #imm8; arg: 1 when SP is the base.
bool adr16(const Insn &i) {
  i.f().writes = bit(i.hi3());
  if (i.arg) i.f().reads = kSp;
  return true;
}

// ADD SP, SP, #imm7 and SUB SP, SP, #imm7.
bool adjust_sp(const Insn &i) {
  i.f().reads = i.f().writes = kSp;
  return true;
}

// CBZ, CBNZ: Rn[2:0]; arg: 1 for CBNZ.
bool cbz(const Insn &i) {
  Flow &f = i.f();
  i.d->direct_branch = true;
  i.d->branch_offset = static_cast<int32_t>(((i.hw1 >> 3) & 0x1Fu) << 1 | ((i.hw1 >> 9) & 1u) << 6);
  f.kind = Flow::kCompareBranch;
  f.reads = bit(i.lo3());
  f.rn = static_cast<uint8_t>(i.lo3());
  f.nonzero = i.arg != 0;
  return true;
}

// SXTH, SXTB, UXTH, UXTB, REV, REV16, REVSH: Rd[2:0] from Rm[5:3]; arg: the bits a zero
// extension keeps (0: the value is not a masked copy).
bool unary16(const Insn &i) {
  i.f().reads = bit(i.mid3());
  i.f().writes = bit(i.lo3());
  if (i.arg) move(i.f(), i.mid3(), i.arg);
  return true;
}

// PUSH: the list and LR (bit 8) below SP.
bool push16(const Insn &i) {
  Flow &f = i.f();
  const uint16_t list = static_cast<uint16_t>((i.hw1 & 0xFFu) | ((i.hw1 & 0x100u) ? kLr : 0));
  set_multiple(i, true, 13, popcount16(list), true);
  if (list == 0) return false;  // UNPREDICTABLE
  f.kind = Flow::kStore;
  f.reads = static_cast<uint16_t>(list | kSp);
  f.address = kSp;
  f.stored = list;
  f.writes = kSp;
  return true;
}

// POP: the list and PC (bit 8) from SP.
bool pop16(const Insn &i) {
  Flow &f = i.f();
  const bool pc = (i.hw1 & 0x100u) != 0;
  set_multiple(i, false, 13, popcount16(i.hw1 & 0xFFu) + (pc ? 1u : 0u), false);
  i.d->writes_pc = pc;
  if ((i.hw1 & 0x1FFu) == 0) return false;  // UNPREDICTABLE
  f.kind = pc ? Flow::kBranch : Flow::kLoad;
  f.reads = f.address = kSp;
  f.writes = static_cast<uint16_t>((i.hw1 & 0xFFu) | kSp);
  return true;
}

// STM, LDM: Rn[10:8], writeback unless a load's list holds Rn; arg: 1 for LDM.
bool ldm16(const Insn &i) {
  Flow &f = i.f();
  const uint32_t rn = i.hi3();
  const uint16_t list = i.hw1 & 0xFFu;
  set_multiple(i, !i.arg, rn, popcount16(list), false);
  if (list == 0) return false;  // UNPREDICTABLE
  f.reads = f.address = bit(rn);
  if (i.arg) {
    f.kind = Flow::kLoad;
    f.writes = static_cast<uint16_t>(list | ((list & bit(rn)) ? 0 : bit(rn)));
  } else {
    f.kind = Flow::kStore;
    f.reads |= list;
    f.stored = list;
    f.writes = bit(rn);
  }
  return true;
}

// IT: firstcond[7:4], mask[3:0].
bool it(const Insn &i) {
  Flow &f = i.f();
  f.kind = Flow::kIt;
  f.cond = static_cast<uint8_t>((i.hw1 >> 4) & 15u);
  f.it_mask = static_cast<uint8_t>(i.hw1 & 15u);
  i.d->it_count = static_cast<uint8_t>(4 - __builtin_ctz(i.hw1 & 15u));
  return f.cond != 15;
}

// Hints and barriers: nothing read or written.
bool hint(const Insn &i) {
  i.f().kind = Flow::kNop;
  return true;
}

int32_t sign_extend(uint32_t v, unsigned bits) {
  const uint32_t m = 1u << (bits - 1);
  return static_cast<int32_t>((v ^ m) - m);
}

// The offset of a 32-bit branch: S hw1[10], imm6 or imm10 hw1, J1 hw2[13], J2 hw2[11], imm11.
// B T3 (conditional) is S:J2:J1:imm6:imm11:0; B T4 and BL are S:I1:I2:imm10:imm11:0 with
// I1 = NOT(J1 EOR S), I2 = NOT(J2 EOR S).
int32_t wide_offset(const Insn &i, bool t4) {
  const uint32_t s = (i.hw1 >> 10) & 1u, j1 = (i.hw2 >> 13) & 1u, j2 = (i.hw2 >> 11) & 1u;
  const uint32_t imm11 = i.hw2 & 0x7FFu;
  if (!t4) {
    return sign_extend(s << 20 | j2 << 19 | j1 << 18 | (i.hw1 & 0x3Fu) << 12 | imm11 << 1, 21);
  }
  const uint32_t i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
  return sign_extend(s << 24 | i1 << 23 | i2 << 22 | (i.hw1 & 0x3FFu) << 12 | imm11 << 1, 25);
}

// B<cond>: the condition in arg's place (16-bit: [11:8], 32-bit: hw1[9:6]).
bool branch_cond(const Insn &i) {
  Flow &f = i.f();
  i.d->direct_branch = true;
  i.d->branch_offset = i.arg ? wide_offset(i, false) : sign_extend((i.hw1 & 0xFFu) << 1, 9);
  if (i.in_it) return false;  // UNPREDICTABLE inside an IT block
  const uint32_t cond = i.arg ? (i.hw1 >> 6) & 15u : (i.hw1 >> 8) & 15u;
  f.kind = Flow::kCondBranch;
  f.cond = static_cast<uint8_t>(cond);
  f.flags_read = condition_flags(cond);
  return true;
}

// B, B.W; BL (arg 1) also writes LR.
bool branch(const Insn &i) {
  i.d->direct_branch = !i.arg;
  i.d->branch_offset =
      is_wide(i.hw1) ? wide_offset(i, true) : sign_extend((i.hw1 & 0x7FFu) << 1, 12);
  i.f().kind = i.arg ? Flow::kCall : Flow::kBranch;
  if (i.arg) i.f().writes = kLr;
  return true;
}

// An encoding whose length and class are all the board follows (SVC, UDF, CPS, MRS, MSR...).
bool opaque(const Insn &) {
  return false;
}

// --- 32-bit layouts

// LDM, STM (IA, DB; PUSH.W and POP.W among them): Rn, W[5], list hw2; arg: 1 for DB.
bool ldm32(const Insn &i) {
  Flow &f = i.f();
  const uint32_t rn = i.rn();
  const bool load = i.s(), wb = (i.hw1 & 0x0020u) != 0;
  const uint16_t list = i.hw2;
  set_multiple(i, !load, rn, popcount16(list), i.arg != 0);
  i.d->mem.writeback = wb;
  i.d->writes_pc = load && (list & kPc);
  if (rn == 15) return false;
  f.reads = f.address = bit(rn);
  if (wb) f.writes = bit(rn);
  if (load) {
    f.kind = (list & kPc) ? Flow::kBranch : Flow::kLoad;
    f.writes |= static_cast<uint16_t>(list & ~kPc);
  } else {
    f.kind = Flow::kStore;
    f.reads |= list;
    f.stored = list;
  }
  return true;
}

// LDRD, STRD: Rt, Rt2[11:8], [Rn, #+-imm8 * 4] pre-indexed (P) or post-indexed, W[5].
bool dual(const Insn &i) {
  Flow &f = i.f();
  const bool p = (i.hw1 & 0x0100u) != 0, u = (i.hw1 & 0x0080u) != 0, w = (i.hw1 & 0x0020u) != 0;
  const bool load = i.s();
  const uint32_t rn = i.rn(), rt = i.rt(), rt2 = i.rd();
  const int32_t off = static_cast<int32_t>((i.hw2 & 0xFFu) * 4u);
  set_mem(i, !load, rn, u ? off : -off, 4);
  i.d->mem.count = 2;
  i.d->mem.post_indexed = !p;
  i.d->mem.writeback = w;
  i.d->transfers = 2;
  if (rt >= 13 || rt2 >= 13) return false;
  f.reads = f.address = rn == 15 ? 0 : bit(rn);
  if (w) f.writes = bit(rn);
  if (!load && rn == 15) return false;
  f.kind = load ? Flow::kLoad : Flow::kStore;
  const uint16_t pair = static_cast<uint16_t>(bit(rt) | bit(rt2));
  if (load) {
    f.writes |= pair;
  } else {
    f.reads |= pair;
    f.stored = pair;
  }
  return true;
}

// LDREX, STREX (arg 4: [Rn, #imm8 * 4]) and their byte and halfword forms (arg 1, 2: [Rn]).
bool exclusive(const Insn &i) {
  const int32_t off = i.arg == 4 ? static_cast<int32_t>((i.hw2 & 0xFFu) * 4u) : 0;
  set_mem(i, !i.s(), i.rn(), off, i.arg);
  i.d->transfers = 1;
  return false;  // the exclusive monitor is not followed
}

// TBB, TBH: a table of byte or halfword offsets at [Rn, Rm] or [Rn, Rm, LSL #1]; arg: size.
bool table_branch(const Insn &i) {
  Flow &f = i.f();
  set_mem(i, false, i.rn(), 0, i.arg);
  i.d->mem.index = static_cast<uint8_t>(i.rm());
  i.d->mem.shift = static_cast<uint8_t>(i.arg - 1);
  i.d->mem.pc_aligned = false;
  i.d->transfers = 1;
  i.d->writes_pc = true;
  f.kind = Flow::kBranch;
  f.reads = f.address = static_cast<uint16_t>((i.rn() == 15 ? 0 : bit(i.rn())) | bit(i.rm()));
  return true;
}

// What the logical operations with S do to C: leave it (an unrotated immediate, a register
// unshifted), set it from the shifter (a rotated immediate, a register shifted by a constant).
enum class Carry { kKept, kSet };

// Data processing with a modified immediate or a shifted register; arg: the opcode [8:5].
// b: the second operand's register (kNone for an immediate); shifted: it is shifted. With Rd
// PC and S set, AND, EOR, ADD, SUB are TST, TEQ, CMN, CMP; with Rn PC, ORR and ORN are MOV
// and MVN.
bool data_op(const Insn &i, uint8_t b, bool shifted, uint32_t imm, Carry carry) {
  Flow &f = i.f();
  const uint32_t op = i.arg, rn = i.rn(), rd = i.rd();
  const bool s = i.s(), logical = op <= 4;
  if (rd == 15 && !s) return false;
  // Only ADD and SUB may name SP; they adjust the stack pointer.
  if ((rn == 13 || rd == 13) && op != 8 && op != 13) return false;
  if (b == 13 || b == 15) return false;
  const uint16_t rb = b == kNo ? 0 : bit(b);
  if (op == 2 || op == 3) {
    f.reads = static_cast<uint16_t>((rn == 15 ? 0 : bit(rn)) | rb);
    if (op == 2 && rn == 15 && b != kNo && !shifted) move(f, b, 0xFFFFFFFFu);
  } else {
    if (rn == 15) return false;
    f.reads = static_cast<uint16_t>(bit(rn) | rb);
  }
  const bool compare = rd == 15;
  if (compare && op != 0 && op != 4 && op != 8 && op != 13) return false;
  if (!compare) f.writes = bit(rd);
  if (op == 10 || op == 11) f.flags_read |= kFlagC;
  if (s && logical) f.flags_written = carry == Carry::kSet ? kNZC : kNZ;
  if (s && !logical) {
    f.flags_written = kNZCV;
    if ((op == 8 || op == 13) && !shifted) arith(f, op == 8 ? Flow::kAdd : Flow::kSub, rn, b, imm);
  }
  return true;
}

bool dp_shifted_reg(const Insn &i) {
  const uint32_t type = (i.hw2 >> 4) & 3u;
  const uint32_t amount = (((i.hw2 >> 12) & 7u) << 2) | ((i.hw2 >> 6) & 3u);
  const bool shifted = type != 0 || amount != 0;
  if (!data_op(i, static_cast<uint8_t>(i.rm()), shifted, 0, shifted ? Carry::kSet : Carry::kKept))
    return false;
  if (type == 3 && amount == 0) i.f().flags_read |= kFlagC;  // RRX
  return true;
}

bool dp_modified_imm(const Insn &i) {
  const uint32_t imm12 = ((i.hw1 >> 10) & 1u) << 11 | ((i.hw2 >> 12) & 7u) << 8 | (i.hw2 & 0xFFu);
  return data_op(i, kNo, false, expand_imm(imm12), (imm12 >> 10) ? Carry::kSet : Carry::kKept);
}

// Plain binary immediates: Rd[11:8]; arg: which operand they read.
enum Plain : uint32_t { kAddW, kMovW, kMovT, kBitfield, kBfi };
bool plain_imm(const Insn &i) {
  Flow &f = i.f();
  const uint32_t rd = i.rd(), rn = i.rn();
  if (rd >= 13) return false;
  f.writes = bit(rd);
  switch (i.arg) {
    case kAddW:  // ADDW, SUBW; ADR with Rn PC
      if (rn == 13) return false;
      f.reads = rn == 15 ? 0 : bit(rn);
      return true;
    case kMovW:
      return true;
    case kMovT:  // keeps the low half
      f.reads = bit(rd);
      return true;
    case kBitfield:  // SBFX, UBFX
      if (rn >= 13) return false;
      f.reads = bit(rn);
      return true;
    default:  // BFI; BFC with Rn PC
      if (rn == 13) return false;
      f.reads = static_cast<uint16_t>(bit(rd) | (rn == 15 ? 0 : bit(rn)));
      return true;
  }
}

// LDR, LDRB, LDRH, LDRSB, LDRSH, STR, STRB, STRH: size hw1[6:5], sign hw1[8], L hw1[4], Rt,
// Rn; arg: how the address is formed. Loads of PC with a byte or halfword size are PLD, PLI.
enum Single : uint32_t { kLiteral, kImm12, kImm8, kRegister, kOther };
bool single(const Insn &i) {
  Flow &f = i.f();
  const uint32_t size = (i.hw1 >> 5) & 3u, rn = i.rn(), rt = i.rt();
  const bool load = i.s(), sign = (i.hw1 & 0x0100u) != 0;
  const uint32_t width = 1u << size;
  const bool preload = load && rt == 15 && size != 2;
  // The row's class is the load's; a store, a preload hint and a load into PC differ.
  if (!load) i.d->cls = InsnClass::kStore;
  if (preload) i.d->cls = InsnClass::kAlu;
  i.d->writes_pc = load && rt == 15 && !preload;
  if (size == 3 || (!load && sign) || i.arg == kOther) return false;
  // The 8-bit offset form with neither pre-indexing nor writeback is UNDEFINED.
  if (i.arg == kImm8 && (i.hw2 & 0x0500u) == 0) return false;
  if (!preload) {
    switch (i.arg) {
      case kLiteral:
      case kImm12: {
        const int32_t off = static_cast<int32_t>(i.hw2 & 0xFFFu);
        set_mem(i, !load, rn, (i.arg == kImm12 || (i.hw1 & 0x0080u)) ? off : -off, width);
        break;
      }
      case kImm8: {
        const int32_t off = static_cast<int32_t>(i.hw2 & 0xFFu);
        set_mem(i, !load, rn, (i.hw2 & 0x0200u) ? off : -off, width);
        i.d->mem.post_indexed = (i.hw2 & 0x0400u) == 0;
        i.d->mem.writeback = (i.hw2 & 0x0100u) != 0;
        break;
      }
      default:
        set_mem(i, !load, rn, 0, width);
        i.d->mem.index = static_cast<uint8_t>(i.rm());
        i.d->mem.shift = static_cast<uint8_t>((i.hw2 >> 4) & 3u);
        break;
    }
  }
  uint16_t addr = rn == 15 ? 0 : bit(rn);
  if (i.arg == kImm8 && (i.hw2 & 0x0100u)) f.writes = bit(rn);
  if (i.arg == kRegister) {
    if (i.rm() == 13 || i.rm() == 15) return false;
    addr |= bit(i.rm());
  }
  f.reads = f.address = addr;
  if (preload) {
    f.kind = Flow::kNop;
    return true;
  }
  if (load && rt == 15) {
    f.kind = Flow::kBranch;
    return true;
  }
  if (!load && rt == 15) return false;
  transfer(i, load, rt, width, !sign);
  return true;
}

// LSL, LSR, ASR, ROR (register): Rd = Rn shifted by Rm; S hw1[4].
bool shift_reg(const Insn &i) {
  Flow &f = i.f();
  if (i.rd() >= 13 || i.rm() >= 13 || i.rn() >= 13) return false;
  f.writes = bit(i.rd());
  f.reads = static_cast<uint16_t>(bit(i.rn()) | bit(i.rm()));
  if (i.s()) {
    f.flags_written = kNZC;
    f.flags_read = kFlagC;
  }
  return true;
}

// SXTH, UXTH, SXTB, UXTB (rotation hw2[5:4]), REV, REV16, RBIT, REVSH, CLZ: Rd from Rm; arg:
// the bits an unrotated zero extension keeps (0: none).
bool unary32(const Insn &i) {
  Flow &f = i.f();
  if (i.rd() >= 13 || i.rm() >= 13) return false;
  f.writes = bit(i.rd());
  f.reads = bit(i.rm());
  if (i.arg && ((i.hw2 >> 4) & 3u) == 0) move(f, i.rm(), i.arg);
  return true;
}

// MUL, MLA, MLS: Rd = Rn * Rm (+ or - Ra, Ra hw2[15:12]).
bool multiply(const Insn &i) {
  Flow &f = i.f();
  const uint32_t ra = i.rt();
  if (i.rd() >= 13 || i.rn() >= 13 || i.rm() >= 13 || ra == 13) return false;
  if (i.arg && ra == 15) return false;  // MLS needs its accumulator
  f.reads = static_cast<uint16_t>(bit(i.rn()) | bit(i.rm()) | (ra == 15 ? 0 : bit(ra)));
  f.writes = bit(i.rd());
  return true;
}

// SMULL, UMULL (RdLo hw2[15:12], RdHi hw2[11:8]); SMLAL, UMLAL (arg 1) also read both.
bool multiply_long(const Insn &i) {
  Flow &f = i.f();
  const uint32_t lo = i.rt(), hi = i.rd();
  if (i.rn() >= 13 || i.rm() >= 13 || hi >= 13 || lo >= 13) return false;
  f.reads = static_cast<uint16_t>(bit(i.rn()) | bit(i.rm()));
  f.writes = static_cast<uint16_t>(bit(lo) | bit(hi));
  if (i.arg) f.reads |= f.writes;
  return true;
}

// SDIV, UDIV: Rd = Rn / Rm.
bool divide(const Insn &i) {
  Flow &f = i.f();
  if (i.rn() >= 13 || i.rm() >= 13 || i.rd() >= 13) return false;
  f.reads = static_cast<uint16_t>(bit(i.rn()) | bit(i.rm()));
  f.writes = bit(i.rd());
  return true;
}

using Layout = bool (*)(const Insn &);

struct Row {
  uint32_t mask, match;  // over the halfword, or hw1 << 16 | hw2 for a 32-bit encoding
  const char *name;
  InsnClass cls;
  Layout layout;
  uint32_t arg;
};

using C = InsnClass;

// The 16-bit encodings (ARMv7-M architecture manual, A5.2).
const Row kNarrow[] = {
    {0xFFC0, 0x0000, "MOV (register) T2", C::kAlu, shift_imm, 0},
    {0xF800, 0x0000, "LSL (immediate) T1", C::kAlu, shift_imm, 0},
    {0xF800, 0x0800, "LSR (immediate) T1", C::kAlu, shift_imm, 0},
    {0xF800, 0x1000, "ASR (immediate) T1", C::kAlu, shift_imm, 0},
    {0xFE00, 0x1800, "ADD (register) T1", C::kAlu, add_sub3, Flow::kAdd},
    {0xFE00, 0x1A00, "SUB (register) T1", C::kAlu, add_sub3, Flow::kSub},
    {0xFE00, 0x1C00, "ADD (immediate) T1", C::kAlu, add_sub3, Flow::kAdd},
    {0xFE00, 0x1E00, "SUB (immediate) T1", C::kAlu, add_sub3, Flow::kSub},
    {0xF800, 0x2000, "MOV (immediate) T1", C::kAlu, imm8, kMov8},
    {0xF800, 0x2800, "CMP (immediate) T1", C::kAlu, imm8, kCmp8},
    {0xF800, 0x3000, "ADD (immediate) T2", C::kAlu, imm8, kAdd8},
    {0xF800, 0x3800, "SUB (immediate) T2", C::kAlu, imm8, kSub8},
    {0xFFC0, 0x4000, "AND (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kSetsNz},
    {0xFFC0, 0x4040, "EOR (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kSetsNz},
    {0xFFC0, 0x4080, "LSL (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kShiftsByReg},
    {0xFFC0, 0x40C0, "LSR (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kShiftsByReg},
    {0xFFC0, 0x4100, "ASR (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kShiftsByReg},
    {0xFFC0, 0x4140, "ADC (register) T1", C::kAlu, dp2,
     kReadsRdn | kWritesRdn | kSetsNzcv | kReadsC},
    {0xFFC0, 0x4180, "SBC (register) T1", C::kAlu, dp2,
     kReadsRdn | kWritesRdn | kSetsNzcv | kReadsC},
    {0xFFC0, 0x41C0, "ROR (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kShiftsByReg},
    {0xFFC0, 0x4200, "TST (register) T1", C::kAlu, dp2, kReadsRdn | kCompares | kSetsNz},
    {0xFFC0, 0x4240, "RSB (immediate) T1", C::kAlu, dp2, kWritesRdn | kSetsNzcv},
    {0xFFC0, 0x4280, "CMP (register) T1", C::kAlu, dp2, kReadsRdn | kCompares | kSubArith},
    {0xFFC0, 0x42C0, "CMN (register) T1", C::kAlu, dp2, kReadsRdn | kCompares | kAddArith},
    {0xFFC0, 0x4300, "ORR (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kSetsNz},
    {0xFFC0, 0x4340, "MUL T1", C::kMultiply, dp2, kReadsRdn | kWritesRdn | kSetsNz},
    {0xFFC0, 0x4380, "BIC (register) T1", C::kAlu, dp2, kReadsRdn | kWritesRdn | kSetsNz},
    {0xFFC0, 0x43C0, "MVN (register) T1", C::kAlu, dp2, kWritesRdn | kSetsNz},
    {0xFF00, 0x4400, "ADD (register) T2", C::kAlu, hi_regs, kHiAdd},
    {0xFF00, 0x4500, "CMP (register) T2", C::kAlu, hi_regs, kHiCmp},
    {0xFF00, 0x4600, "MOV (register) T1", C::kAlu, hi_regs, kHiMov},
    {0xFF80, 0x4700, "BX T1", C::kBranch, bx, 0},
    {0xFF80, 0x4780, "BLX (register) T1", C::kBranch, bx, 1},
    {0xF800, 0x4800, "LDR (literal) T1", C::kLoadLiteral, ldr_literal16, 0},
    {0xFE00, 0x5000, "STR (register) T1", C::kStore, ldst_reg16, kW4},
    {0xFE00, 0x5200, "STRH (register) T1", C::kStore, ldst_reg16, kW2},
    {0xFE00, 0x5400, "STRB (register) T1", C::kStore, ldst_reg16, kW1},
    {0xFE00, 0x5600, "LDRSB (register) T1", C::kLoad, ldst_reg16, kW1 | kLoadBit | kSigned},
    {0xFE00, 0x5800, "LDR (register) T1", C::kLoad, ldst_reg16, kW4 | kLoadBit},
    {0xFE00, 0x5A00, "LDRH (register) T1", C::kLoad, ldst_reg16, kW2 | kLoadBit},
    {0xFE00, 0x5C00, "LDRB (register) T1", C::kLoad, ldst_reg16, kW1 | kLoadBit},
    {0xFE00, 0x5E00, "LDRSH (register) T1", C::kLoad, ldst_reg16, kW2 | kLoadBit | kSigned},
    {0xF800, 0x6000, "STR (immediate) T1", C::kStore, ldst_imm16, kW4},
    {0xF800, 0x6800, "LDR (immediate) T1", C::kLoad, ldst_imm16, kW4 | kLoadBit},
    {0xF800, 0x7000, "STRB (immediate) T1", C::kStore, ldst_imm16, kW1},
    {0xF800, 0x7800, "LDRB (immediate) T1", C::kLoad, ldst_imm16, kW1 | kLoadBit},
    {0xF800, 0x8000, "STRH (immediate) T1", C::kStore, ldst_imm16, kW2},
    {0xF800, 0x8800, "LDRH (immediate) T1", C::kLoad, ldst_imm16, kW2 | kLoadBit},
    {0xF800, 0x9000, "STR (immediate) T2", C::kStore, ldst_sp16, kW4},
    {0xF800, 0x9800, "LDR (immediate) T2", C::kLoad, ldst_sp16, kW4 | kLoadBit},
    {0xF800, 0xA000, "ADR T1", C::kAlu, adr16, 0},
    {0xF800, 0xA800, "ADD (SP plus immediate) T1", C::kAlu, adr16, 1},
    {0xFF80, 0xB000, "ADD (SP plus immediate) T2", C::kAlu, adjust_sp, 0},
    {0xFF80, 0xB080, "SUB (SP minus immediate) T1", C::kAlu, adjust_sp, 0},
    {0xFD00, 0xB100, "CBZ T1", C::kBranch, cbz, 0},
    {0xFD00, 0xB900, "CBNZ T1", C::kBranch, cbz, 1},
    {0xFFC0, 0xB200, "SXTH T1", C::kAlu, unary16, 0},
    {0xFFC0, 0xB240, "SXTB T1", C::kAlu, unary16, 0},
    {0xFFC0, 0xB280, "UXTH T1", C::kAlu, unary16, 0xFFFF},
    {0xFFC0, 0xB2C0, "UXTB T1", C::kAlu, unary16, 0xFF},
    {0xFE00, 0xB400, "PUSH T1", C::kStoreMultiple, push16, 0},
    {0xFFC0, 0xBA00, "REV T1", C::kAlu, unary16, 0},
    {0xFFC0, 0xBA40, "REV16 T1", C::kAlu, unary16, 0},
    {0xFFC0, 0xBAC0, "REVSH T1", C::kAlu, unary16, 0},
    {0xFE00, 0xBC00, "POP T1", C::kLoadMultiple, pop16, 0},
    {0xFF0F, 0xBF00, "NOP, YIELD, WFE, WFI, SEV T1", C::kAlu, hint, 0},
    {0xFF00, 0xBF00, "IT T1", C::kIt, it, 0},
    {0xF800, 0xC000, "STM T1", C::kStoreMultiple, ldm16, 0},
    {0xF800, 0xC800, "LDM T1", C::kLoadMultiple, ldm16, 1},
    {0xFF00, 0xDE00, "UDF T1", C::kAlu, opaque, 0},
    {0xFF00, 0xDF00, "SVC T1", C::kAlu, opaque, 0},
    {0xF000, 0xD000, "B T1", C::kBranch, branch_cond, 0},
    {0xF800, 0xE000, "B T2", C::kBranch, branch, 0},
};

// The 32-bit encodings (A5.3).
const Row kWide[] = {
    {0xFFD00000, 0xE8800000, "STM T2", C::kStoreMultiple, ldm32, 0},
    {0xFFD00000, 0xE8900000, "LDM T2, POP T2", C::kLoadMultiple, ldm32, 0},
    {0xFFD00000, 0xE9000000, "STMDB T1, PUSH T2", C::kStoreMultiple, ldm32, 1},
    {0xFFD00000, 0xE9100000, "LDMDB T1", C::kLoadMultiple, ldm32, 1},
    {0xFFF00000, 0xE8400000, "STREX T1", C::kStoreMultiple, exclusive, 4},
    {0xFFF00000, 0xE8500000, "LDREX T1", C::kLoadMultiple, exclusive, 4},
    {0xFFF0FFF0, 0xE8D0F000, "TBB T1", C::kBranch, table_branch, 1},
    {0xFFF0FFF0, 0xE8D0F010, "TBH T1", C::kBranch, table_branch, 2},
    {0xFFF00FFF, 0xE8D00F4F, "LDREXB T1", C::kLoadMultiple, exclusive, 1},
    {0xFFF00FFF, 0xE8D00F5F, "LDREXH T1", C::kLoadMultiple, exclusive, 2},
    {0xFFF00FF0, 0xE8C00F40, "STREXB T1", C::kStoreMultiple, exclusive, 1},
    {0xFFF00FF0, 0xE8C00F50, "STREXH T1", C::kStoreMultiple, exclusive, 2},
    {0xFF700000, 0xE8600000, "STRD (immediate) T1, post-indexed", C::kStoreMultiple, dual, 0},
    {0xFF700000, 0xE8700000, "LDRD (immediate) T1, post-indexed", C::kLoadMultiple, dual, 0},
    {0xFF500000, 0xE9400000, "STRD (immediate) T1", C::kStoreMultiple, dual, 0},
    {0xFF500000, 0xE9500000, "LDRD (immediate, literal) T1", C::kLoadMultiple, dual, 0},
    {0xFFE00000, 0xEA000000, "AND, TST (register) T2", C::kAlu, dp_shifted_reg, 0},
    {0xFFE00000, 0xEA200000, "BIC (register) T2", C::kAlu, dp_shifted_reg, 1},
    {0xFFE00000, 0xEA400000, "ORR, MOV, shifts (immediate) (register) T2", C::kAlu, dp_shifted_reg,
     2},
    {0xFFE00000, 0xEA600000, "ORN, MVN (register) T1", C::kAlu, dp_shifted_reg, 3},
    {0xFFE00000, 0xEA800000, "EOR, TEQ (register) T2", C::kAlu, dp_shifted_reg, 4},
    {0xFFE00000, 0xEB000000, "ADD, CMN (register) T3", C::kAlu, dp_shifted_reg, 8},
    {0xFFE00000, 0xEB400000, "ADC (register) T2", C::kAlu, dp_shifted_reg, 10},
    {0xFFE00000, 0xEB600000, "SBC (register) T2", C::kAlu, dp_shifted_reg, 11},
    {0xFFE00000, 0xEBA00000, "SUB, CMP (register) T2", C::kAlu, dp_shifted_reg, 13},
    {0xFFE00000, 0xEBC00000, "RSB (register) T1", C::kAlu, dp_shifted_reg, 14},
    {0xFBE08000, 0xF0000000, "AND, TST (immediate) T1", C::kAlu, dp_modified_imm, 0},
    {0xFBE08000, 0xF0200000, "BIC (immediate) T1", C::kAlu, dp_modified_imm, 1},
    {0xFBE08000, 0xF0400000, "ORR, MOV (immediate) T1, T2", C::kAlu, dp_modified_imm, 2},
    {0xFBE08000, 0xF0600000, "ORN, MVN (immediate) T1", C::kAlu, dp_modified_imm, 3},
    {0xFBE08000, 0xF0800000, "EOR, TEQ (immediate) T1", C::kAlu, dp_modified_imm, 4},
    {0xFBE08000, 0xF1000000, "ADD, CMN (immediate) T3", C::kAlu, dp_modified_imm, 8},
    {0xFBE08000, 0xF1400000, "ADC (immediate) T1", C::kAlu, dp_modified_imm, 10},
    {0xFBE08000, 0xF1600000, "SBC (immediate) T1", C::kAlu, dp_modified_imm, 11},
    {0xFBE08000, 0xF1A00000, "SUB, CMP (immediate) T3", C::kAlu, dp_modified_imm, 13},
    {0xFBE08000, 0xF1C00000, "RSB (immediate) T2", C::kAlu, dp_modified_imm, 14},
    {0xFBF08000, 0xF2000000, "ADD (immediate) T4, ADR T3", C::kAlu, plain_imm, kAddW},
    {0xFBF08000, 0xF2400000, "MOV (immediate) T3", C::kAlu, plain_imm, kMovW},
    {0xFBF08000, 0xF2A00000, "SUB (immediate) T4, ADR T2", C::kAlu, plain_imm, kAddW},
    {0xFBF08000, 0xF2C00000, "MOVT T1", C::kAlu, plain_imm, kMovT},
    {0xFBF08000, 0xF3400000, "SBFX T1", C::kAlu, plain_imm, kBitfield},
    {0xFBF08000, 0xF3600000, "BFI, BFC T1", C::kAlu, plain_imm, kBfi},
    {0xFBF08000, 0xF3C00000, "UBFX T1", C::kAlu, plain_imm, kBitfield},
    {0xFFFFFF00, 0xF3AF8000, "NOP, YIELD, WFE, WFI, SEV T2", C::kAlu, hint, 0},
    {0xFFFFFF00, 0xF3BF8F00, "DSB, DMB, ISB T1", C::kAlu, hint, 0},
    {0xFB80D000, 0xF3808000, "MSR, MRS, CPS and other control", C::kAlu, opaque, 0},
    {0xF800D000, 0xF0008000, "B T3", C::kBranch, branch_cond, 1},
    {0xF800D000, 0xF0009000, "B T4", C::kBranch, branch, 0},
    {0xF800D000, 0xF000D000, "BL T1", C::kBranch, branch, 1},
    {0xF800D000, 0xF000C000, "BLX (immediate), not on the M3", C::kBranch, opaque, 0},
    {0xFE1F0000, 0xF81F0000, "LDR, LDRB, LDRH, LDRSB, LDRSH (literal), PLD, PLI", C::kLoadLiteral,
     single, kLiteral},
    {0xFE1F0000, 0xF80F0000, "STR, STRB, STRH with Rn PC (undefined)", C::kStore, opaque, 0},
    {0xFE800000, 0xF8800000, "LDR*, STR* (immediate) T2, T3, PLD, PLI", C::kLoad, single, kImm12},
    {0xFE800800, 0xF8000800, "LDR*, STR* (immediate) T4, PLD, PLI", C::kLoad, single, kImm8},
    {0xFE800FC0, 0xF8000000, "LDR*, STR* (register) T2, PLD, PLI", C::kLoad, single, kRegister},
    {0xFE000000, 0xF8000000, "LDR*, STR*, other forms", C::kLoad, single, kOther},
    {0xFFE0F0F0, 0xFA00F000, "LSL (register) T2", C::kAlu, shift_reg, 0},
    {0xFFE0F0F0, 0xFA20F000, "LSR (register) T2", C::kAlu, shift_reg, 0},
    {0xFFE0F0F0, 0xFA40F000, "ASR (register) T2", C::kAlu, shift_reg, 0},
    {0xFFE0F0F0, 0xFA60F000, "ROR (register) T2", C::kAlu, shift_reg, 0},
    {0xFFFFF0C0, 0xFA0FF080, "SXTH T2", C::kAlu, unary32, 0},
    {0xFFFFF0C0, 0xFA1FF080, "UXTH T2", C::kAlu, unary32, 0xFFFF},
    {0xFFFFF0C0, 0xFA4FF080, "SXTB T2", C::kAlu, unary32, 0},
    {0xFFFFF0C0, 0xFA5FF080, "UXTB T2", C::kAlu, unary32, 0xFF},
    {0xFFF0F0F0, 0xFA90F080, "REV T2", C::kAlu, unary32, 0},
    {0xFFF0F0F0, 0xFA90F090, "REV16 T2", C::kAlu, unary32, 0},
    {0xFFF0F0F0, 0xFA90F0A0, "RBIT T1", C::kAlu, unary32, 0},
    {0xFFF0F0F0, 0xFA90F0B0, "REVSH T2", C::kAlu, unary32, 0},
    {0xFFF0F0F0, 0xFAB0F080, "CLZ T1", C::kAlu, unary32, 0},
    {0xFFF0F0F0, 0xFB00F000, "MUL T2", C::kMultiply, multiply, 0},
    {0xFFF000F0, 0xFB000000, "MLA T1", C::kMultiplyAcc, multiply, 0},
    {0xFFF000F0, 0xFB000010, "MLS T1", C::kMultiplyAcc, multiply, 1},
    {0xFFF000F0, 0xFB800000, "SMULL T1", C::kMultiplyLong, multiply_long, 0},
    {0xFFF000F0, 0xFBA00000, "UMULL T1", C::kMultiplyLong, multiply_long, 0},
    {0xFFF000F0, 0xFBC00000, "SMLAL T1", C::kMultiplyLong, multiply_long, 1},
    {0xFFF000F0, 0xFBE00000, "UMLAL T1", C::kMultiplyLong, multiply_long, 1},
    {0xFFF000F0, 0xFB9000F0, "SDIV T1", C::kDivide, divide, 0},
    {0xFFF000F0, 0xFBB000F0, "UDIV T1", C::kDivide, divide, 0},
};

// First-match lookup made cheap: the matching row of every 16-bit halfword, and for every first
// halfword of a 32-bit one the rows its bits leave possible, in table order.
struct Index {
  static constexpr uint8_t kNoRow = 0xFF;
  uint8_t narrow[0x10000];
  std::vector<uint8_t> wide[0x1800];  // first halfwords 0xE800..0xFFFF
  Index() {
    static_assert(std::size(kNarrow) < kNoRow && std::size(kWide) < kNoRow, "row index is a byte");
    for (uint32_t hw = 0; hw < 0x10000; ++hw) {
      narrow[hw] = kNoRow;
      for (size_t k = 0; k < std::size(kNarrow); ++k) {
        if ((hw & kNarrow[k].mask) == kNarrow[k].match) {
          narrow[hw] = static_cast<uint8_t>(k);
          break;
        }
      }
    }
    for (uint32_t hw1 = 0xE800; hw1 < 0x10000; ++hw1) {
      for (size_t k = 0; k < std::size(kWide); ++k) {
        const uint32_t m = kWide[k].mask >> 16;
        if ((hw1 & m) == (kWide[k].match >> 16))
          wide[hw1 - 0xE800].push_back(static_cast<uint8_t>(k));
      }
    }
  }
  const Row *find(uint16_t hw1, uint16_t hw2) const {
    if (!is_wide(hw1)) return narrow[hw1] == kNoRow ? nullptr : &kNarrow[narrow[hw1]];
    const uint32_t bits = static_cast<uint32_t>(hw1) << 16 | hw2;
    for (uint8_t k : wide[hw1 - 0xE800]) {
      if ((bits & kWide[k].mask) == kWide[k].match) return &kWide[k];
    }
    return nullptr;
  }
};

const Index &index() {
  static const Index kIndex;
  return kIndex;
}

}  // namespace

Decoded decode(uint16_t hw1, uint16_t hw2, bool in_it) {
  Decoded d;
  const bool wide = is_wide(hw1);
  d.length = wide ? 4 : 2;
  const Row *row = index().find(hw1, hw2);
  if (!row) return d;
  d.name = row->name;
  d.cls = row->cls;
  Insn insn{hw1, wide ? hw2 : static_cast<uint16_t>(0), in_it, row->arg, &d};
  d.known = row->layout(insn);
  // Anything that writes PC other than as a branch is not followed.
  if (!d.known || (d.flow.writes & kPc)) {
    d.known = false;
    d.flow = Flow{};
  }
  return d;
}

}  // namespace vboard::thumb
