// The board's Thumb decoder held against Capstone, a disassembler nobody here wrote: every
// halfword of code in the release image, the images with one wrong setting and the core's test
// images, decoded by both, must agree on the length, the class the cycle estimate uses, the
// registers read and written, whether flags are read and written, the memory operand, and
// whether it is a direct branch (B, B<cond>, CBZ, CBNZ) and where to.
// Inside an IT block both decode with the block's state (Capstone follows IT blocks within one
// disassembly run).
#include <capstone/capstone.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "row_name.h"
#include "thumb_decode.h"
#include "vboard/elf_image.h"

namespace vboard::thumb {
namespace {

// Where the two differ by design, not by fault: each row names the encoding (by our row or by
// Capstone's mnemonic), the field not compared there, and why.
struct Exception {
  const char *row;       // our encoding's row, or nullptr
  const char *mnemonic;  // Capstone's mnemonic, or nullptr
  const char *field;
  const char *why;
};
constexpr const char *kShiftKeepsC =
    "a shift by a register holding 0 leaves C as it was, so the pass walk counts C as read";
const Exception kExceptions[] = {
    {"LSL (register) T1", nullptr, "flags_read", kShiftKeepsC},
    {"LSR (register) T1", nullptr, "flags_read", kShiftKeepsC},
    {"ASR (register) T1", nullptr, "flags_read", kShiftKeepsC},
    {"ROR (register) T1", nullptr, "flags_read", kShiftKeepsC},
    {"LSL (register) T2", nullptr, "flags_read", kShiftKeepsC},
    {"LSR (register) T2", nullptr, "flags_read", kShiftKeepsC},
    {"ASR (register) T2", nullptr, "flags_read", kShiftKeepsC},
    {"ROR (register) T2", nullptr, "flags_read", kShiftKeepsC},
    {"IT T1", nullptr, "flags_read",
     "Capstone gives an IT the block's first condition as its own; the IT reads no flags, the "
     "instructions it covers do"},
    {"SMLAL T1", nullptr, "reads",
     "Capstone 4 lists RdLo and RdHi of SMLAL as written only; the accumulation reads them"},
    {"UMLAL T1", nullptr, "reads",
     "Capstone 4 lists RdLo and RdHi of UMLAL as written only; the accumulation reads them"},
    {nullptr, "pld", "mem", "a preload hint touches no data, so it has no memory operand here"},
    {nullptr, "pli", "mem", "a preload hint touches no data, so it has no memory operand here"},
    {nullptr, "push.w", "writes",
     "Capstone 4 lists the registers PUSH.W stores as written; a store only reads them"},
};

bool excepted(const Decoded &d, const std::string &mnemonic, const char *field) {
  for (const Exception &e : kExceptions) {
    if (std::string(field) != e.field) continue;
    if (e.row && d.name && std::string(d.name) == e.row) return true;
    if (e.mnemonic && mnemonic == e.mnemonic) return true;
  }
  return false;
}

uint16_t reg_bit(uint16_t reg) {
  if (reg >= ARM_REG_R0 && reg <= ARM_REG_R12)
    return static_cast<uint16_t>(1u << (reg - ARM_REG_R0));
  if (reg == ARM_REG_SP) return 1u << 13;
  if (reg == ARM_REG_LR) return 1u << 14;
  return 0;  // PC (flow, not data), flags, IT state
}

bool is_flags(uint16_t reg) {
  return reg == ARM_REG_CPSR || reg == ARM_REG_APSR || reg == ARM_REG_APSR_NZCV;
}

// The cycle class of an instruction as Capstone names it.
InsnClass class_of(const cs_insn &in) {
  const cs_arm &a = in.detail->arm;
  switch (in.id) {
    case ARM_INS_LDR:
    case ARM_INS_LDRB:
    case ARM_INS_LDRH:
    case ARM_INS_LDRSB:
    case ARM_INS_LDRSH:
    case ARM_INS_LDRT:
    case ARM_INS_LDRBT:
    case ARM_INS_LDRHT:
    case ARM_INS_LDRSBT:
    case ARM_INS_LDRSHT:
      for (int k = 0; k < a.op_count; ++k) {
        if (a.operands[k].type == ARM_OP_MEM && a.operands[k].mem.base == ARM_REG_PC)
          return InsnClass::kLoadLiteral;
      }
      return InsnClass::kLoad;
    case ARM_INS_STR:
    case ARM_INS_STRB:
    case ARM_INS_STRH:
    case ARM_INS_STRT:
    case ARM_INS_STRBT:
    case ARM_INS_STRHT:
      return InsnClass::kStore;
    case ARM_INS_LDM:
    case ARM_INS_LDMDB:
    case ARM_INS_POP:
    case ARM_INS_LDRD:
    case ARM_INS_LDREX:
    case ARM_INS_LDREXB:
    case ARM_INS_LDREXH:
      return InsnClass::kLoadMultiple;
    case ARM_INS_STM:
    case ARM_INS_STMDB:
    case ARM_INS_PUSH:
    case ARM_INS_STRD:
    case ARM_INS_STREX:
    case ARM_INS_STREXB:
    case ARM_INS_STREXH:
      return InsnClass::kStoreMultiple;
    case ARM_INS_B:
    case ARM_INS_BL:
    case ARM_INS_BX:
    case ARM_INS_BLX:
    case ARM_INS_CBZ:
    case ARM_INS_CBNZ:
    case ARM_INS_TBB:
    case ARM_INS_TBH:
      return InsnClass::kBranch;
    case ARM_INS_IT:
      return InsnClass::kIt;
    case ARM_INS_MUL:
      return InsnClass::kMultiply;
    case ARM_INS_MLA:
    case ARM_INS_MLS:
      return InsnClass::kMultiplyAcc;
    case ARM_INS_SMULL:
    case ARM_INS_UMULL:
    case ARM_INS_SMLAL:
    case ARM_INS_UMLAL:
      return InsnClass::kMultiplyLong;
    case ARM_INS_SDIV:
    case ARM_INS_UDIV:
      return InsnClass::kDivide;
    default:
      return InsnClass::kAlu;
  }
}

struct Tally {
  uint64_t compared = 0;
  std::map<std::string, std::pair<uint64_t, std::string>> faults;  // what differs: count, example
  void fault(const std::string &what, const std::string &example) {
    auto &f = faults[what];
    if (f.first++ == 0) f.second = example;
  }
};

std::string hex(uint32_t v, int digits) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

void compare(const cs_insn &in, csh cs, uint16_t hw1, uint16_t hw2, bool in_it, Tally &t) {
  const Decoded d = decode(hw1, hw2, in_it);
  const std::string m = in.mnemonic;
  const std::string ex = hex(hw1, 4) + (in.size == 4 ? " " + hex(hw2, 4) : "") + " " + m + " " +
                         in.op_str + (in_it ? " (in IT)" : "");
  // Capstone 4 decodes some Advanced SIMD encodings even for an M-class core; the M3 has none
  // (they are UNDEFINED there), so they are not compared.
  if (cs_insn_group(cs, &in, ARM_GRP_NEON) || cs_insn_group(cs, &in, ARM_GRP_VFP2)) return;
  ++t.compared;
  if (d.length != in.size) {
    t.fault("length", ex);
    return;
  }
  if (d.cls != class_of(in)) t.fault("class " + m, ex);
  const bool direct = in.id == ARM_INS_B || in.id == ARM_INS_CBZ || in.id == ARM_INS_CBNZ;
  if (d.direct_branch != direct) t.fault("direct branch " + m, ex);
  if (direct) {
    const cs_arm_op &target = in.detail->arm.operands[in.detail->arm.op_count - 1];
    const auto to = static_cast<uint32_t>(in.address + 4 + static_cast<int64_t>(d.branch_offset));
    if (target.type != ARM_OP_IMM || static_cast<uint32_t>(target.imm) != to)
      t.fault("branch target " + m, ex);
  }
  const cs_arm &a = in.detail->arm;
  if (!d.known) return;
  cs_regs rr, rw;
  uint8_t nr = 0, nw = 0;
  if (cs_regs_access(cs, &in, rr, &nr, rw, &nw) != CS_ERR_OK) return;
  uint16_t reads = 0, writes = 0;
  bool flags_read = a.cc != ARM_CC_AL && a.cc != ARM_CC_INVALID && !in_it,
       flags_written = a.update_flags;
  for (int k = 0; k < nr; ++k) {
    reads |= reg_bit(rr[k]);
    if (is_flags(rr[k]) && !in_it) flags_read = true;
  }
  for (int k = 0; k < nw; ++k) {
    writes |= reg_bit(rw[k]);
    if (is_flags(rw[k])) flags_written = true;
  }
  const Flow &f = d.flow;
  if (f.reads != reads && !excepted(d, m, "reads"))
    t.fault("reads " + m, ex + " ours " + hex(f.reads, 4) + " capstone " + hex(reads, 4));
  if ((f.writes & 0x7FFF) != writes && !excepted(d, m, "writes"))
    t.fault("writes " + m, ex + " ours " + hex(f.writes, 4) + " capstone " + hex(writes, 4));
  if ((f.flags_read != 0) != flags_read && !excepted(d, m, "flags_read"))
    t.fault("flags read " + m, ex);
  if ((f.flags_written != 0) != flags_written && !excepted(d, m, "flags_written"))
    t.fault("flags written " + m, ex);
  // The memory operand: base, index and its shift, the pre-indexed offset; for a multiple
  // transfer the number of registers.
  const MemOperand &mo = d.mem;
  const cs_arm_op *mem = nullptr;
  int regs = 0;
  for (int k = 0; k < a.op_count; ++k) {
    if (a.operands[k].type == ARM_OP_MEM) mem = &a.operands[k];
    if (a.operands[k].type == ARM_OP_REG) ++regs;
  }
  if (excepted(d, m, "mem")) return;
  if (mem) {
    const int base = mem->mem.base == ARM_REG_PC ? 15 : __builtin_ctz(reg_bit(mem->mem.base));
    const int index = mem->mem.index == ARM_REG_INVALID ? MemOperand::kNone
                                                        : __builtin_ctz(reg_bit(mem->mem.index));
    const int32_t disp = mem->subtracted ? -mem->mem.disp : mem->mem.disp;
    const int shift = mem->shift.type == ARM_SFT_LSL ? static_cast<int>(mem->shift.value) : 0;
    const bool same = mo.present && mo.base == base && mo.index == index &&
                      (index == MemOperand::kNone || mo.shift == shift) &&
                      (mo.post_indexed || mo.offset == disp);
    if (!same) {
      t.fault("mem " + m, ex + " ours base " + std::to_string(mo.base) + " index " +
                              std::to_string(mo.index) + " shift " + std::to_string(mo.shift) +
                              " offset " + std::to_string(mo.offset) +
                              (mo.present ? "" : " (none)"));
    }
  } else if (d.cls == InsnClass::kLoadMultiple || d.cls == InsnClass::kStoreMultiple) {
    // LDM, STM: the base and the list; PUSH, POP: the list alone.
    const int listed = in.id == ARM_INS_PUSH || in.id == ARM_INS_POP ? regs : regs - 1;
    if (!mo.present || mo.count != listed) t.fault("registers transferred " + m, ex);
  } else if (mo.present) {
    t.fault("mem (capstone none) " + m, ex);
  }
}

// Flash segments of an image: code, constants and the vector table, decoded at every halfword.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code_of(const std::string &path) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  const ElfImage img = ElfImage::load(path);
  for (const ElfSegment &s : img.segments()) {
    if (s.paddr < 0x20000000u && !s.data.empty()) out.emplace_back(s.paddr, s.data);
  }
  return out;
}

csh open_capstone() {
  csh cs = 0;
  EXPECT_EQ(cs_open(CS_ARCH_ARM, static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS), &cs),
            CS_ERR_OK);
  cs_option(cs, CS_OPT_DETAIL, CS_OPT_ON);
  return cs;
}

void check_image(const std::string &path, Tally &t) {
  csh cs = open_capstone();
  for (const auto &[addr, bytes] : code_of(path)) {
    for (size_t off = 0; off + 2 <= bytes.size(); off += 2) {
      const uint8_t *p = bytes.data() + off;
      const size_t avail = bytes.size() - off;
      cs_insn *in = nullptr;
      // One instruction outside any IT block, or an IT and the instructions it covers.
      const uint16_t hw1 = static_cast<uint16_t>(p[0] | p[1] << 8);
      const bool it = (hw1 & 0xFF00u) == 0xBF00u && (hw1 & 0xFu) != 0;
      const size_t covered = it ? 4u - static_cast<size_t>(__builtin_ctz(hw1 & 0xFu)) : 0u;
      const size_t n = cs_disasm(cs, p, avail, addr + off, 1 + covered, &in);
      if (n == 0) {
        // An encoding Capstone rejects must not be one the pass walk follows.
        const uint16_t h2 = avail >= 4 ? static_cast<uint16_t>(p[2] | p[3] << 8) : 0;
        if (decode(hw1, h2).known)
          t.fault("followed but undefined", hex(hw1, 4) + " " + hex(h2, 4));
      }
      size_t at = 0;
      for (size_t k = 0; k < n; ++k) {
        const uint8_t *q = p + at;
        const uint16_t h1 = static_cast<uint16_t>(q[0] | q[1] << 8);
        const uint16_t h2 = at + 4 <= avail ? static_cast<uint16_t>(q[2] | q[3] << 8) : 0;
        compare(in[k], cs, h1, h2, k > 0 && k <= covered, t);
        at += in[k].size;
      }
      if (n) cs_free(in, n);
      // Capstone keeps an IT block's state in the handle: one cut short would leak into the
      // next decode, so the handle starts over.
      if (n != 1 + covered) {
        cs_close(&cs);
        cs = open_capstone();
      }
    }
  }
  cs_close(&cs);
}

TEST(ThumbOracle, AgreesWithCapstoneOnEveryImage) {
  std::vector<std::string> images = {VBOARD_FIRMWARE_ELF};
  for (const char *v : {"can_prescaler", "led_mode", "systick_reload"})
    images.push_back(std::string(VBOARD_VARIANT_DIR) + "/variant-" + v + "/firmware.elf");
  for (const char *v : {"exceptions", "faults", "halt", "delay", "bench", "gpio_mirror", "pass"})
    images.push_back(std::string(VBOARD_TEST_IMAGES) + "/" + v + ".elf");
  Tally t;
  for (const std::string &path : images) {
    if (!std::ifstream(path)) {
      ADD_FAILURE() << "no image at " << path;
      continue;
    }
    check_image(path, t);
  }
  std::printf("[ figure ] instructions compared with Capstone: %llu\n",
              static_cast<unsigned long long>(t.compared));
  for (const auto &[what, f] : t.faults)
    ADD_FAILURE() << what << ": " << f.first << " times, e.g. " << f.second;
}

// The modified immediates of the wide compares (ThumbExpandImm): each of the four byte
// patterns, 0x000000XY, 0x00XY00XY, 0xXY00XY00, 0xXYXYXYXY, and the rotated forms, every
// imm12 of each, decoded by both. The pass walk bounds a compare by this value, so a wrong
// expansion would let it call a varying decision fixed.
struct ImmPattern {
  const char *name;
  uint32_t first, last;  // imm12 (i:imm3:imm8)
};

void PrintTo(const ImmPattern &row, std::ostream *os) {
  *os << row.name;
}

const ImmPattern kImmPatterns[] = {
    {"byte_00_00_00_XY", 0x000, 0x0FF},      {"halfwords_00_XY_00_XY", 0x100, 0x1FF},
    {"halfwords_XY_00_XY_00", 0x200, 0x2FF}, {"bytes_XY_XY_XY_XY", 0x300, 0x3FF},
    {"rotated_1XXXXXXX", 0x400, 0xFFF},
};

class ModifiedImmediate : public ::testing::TestWithParam<ImmPattern> {};

TEST_P(ModifiedImmediate, AgreesWithCapstone) {
  csh cs = open_capstone();
  // CMP.W r1, #c; CMN.W r1, #c; SUBS.W r2, r1, #c: the compares the pass walk follows.
  const struct {
    const char *what;
    uint16_t hw1;
    uint16_t hw2_base;
  } kForms[] = {{"cmp.w", 0xF1B1, 0x0F00}, {"cmn.w", 0xF111, 0x0F00}, {"subs.w", 0xF1B1, 0x0200}};
  int faults = 0;
  for (uint32_t imm12 = GetParam().first; imm12 <= GetParam().last; ++imm12) {
    for (const auto &form : kForms) {
      const uint16_t hw1 = static_cast<uint16_t>(form.hw1 | ((imm12 >> 11) & 1u) << 10);
      const uint16_t hw2 =
          static_cast<uint16_t>(form.hw2_base | ((imm12 >> 8) & 7u) << 12 | (imm12 & 0xFFu));
      const uint8_t bytes[4] = {static_cast<uint8_t>(hw1), static_cast<uint8_t>(hw1 >> 8),
                                static_cast<uint8_t>(hw2), static_cast<uint8_t>(hw2 >> 8)};
      cs_insn *in = nullptr;
      const size_t n = cs_disasm(cs, bytes, sizeof bytes, 0x08000000, 1, &in);
      Flow f;
      const bool ours = decode_flow(hw1, hw2, false, &f);
      uint32_t theirs = 0;
      bool found = false;
      for (int k = 0; n == 1 && k < in[0].detail->arm.op_count; ++k) {
        if (in[0].detail->arm.operands[k].type != ARM_OP_IMM) continue;
        theirs = static_cast<uint32_t>(in[0].detail->arm.operands[k].imm);
        found = true;
      }
      if (!ours || !found || f.imm != theirs || f.rm != Flow::kNone) {
        if (++faults <= 5) {
          ADD_FAILURE() << form.what << " imm12 0x" << std::hex << imm12 << ": ours 0x" << f.imm
                        << (ours ? "" : " (not decoded)") << ", Capstone's 0x" << theirs
                        << (found ? "" : " (no immediate)");
        }
      }
      if (n) cs_free(in, n);
    }
  }
  cs_close(&cs);
  EXPECT_EQ(faults, 0);
}

INSTANTIATE_TEST_SUITE_P(ThumbOracle, ModifiedImmediate, ::testing::ValuesIn(kImmPatterns),
                         test_support::RowName());

}  // namespace
}  // namespace vboard::thumb
