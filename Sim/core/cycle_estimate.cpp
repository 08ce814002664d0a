// Cortex-M3 cycle estimate of executed Thumb code: instruction classes from their encodings,
// costs from the core's timing table, and the windows benchmarks ask about.
#include "vboard/cycle_estimate.h"

namespace vboard {

namespace {

uint32_t half(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8);
}

bool is_32bit(uint32_t hw1) {
  return (hw1 >> 11) >= 0x1Du;
}

uint32_t popcount(uint32_t v) {
  return static_cast<uint32_t>(__builtin_popcount(v));
}

// The 16-bit encodings (ARMv7-M architecture manual, A5.2).
Insn decode16(uint32_t hw) {
  Insn i;
  i.size = 2;
  const uint32_t op = hw >> 10;
  if ((hw >> 14) == 0u) return i;  // shifts, add/sub, mov/cmp immediate
  if (op == 0x10u) {               // data processing
    if (((hw >> 6) & 0xFu) == 0xDu) i.cls = InsnClass::kMultiply;
    return i;
  }
  if (op == 0x11u) {                  // special data processing, BX, BLX
    if ((hw & 0xFF00u) == 0x4700u) {  // BX and BLX always go
      i.cls = InsnClass::kBranch;
      i.writes_pc = true;
    } else if ((hw & 0x87u) == 0x87u && ((hw >> 8) & 3u) != 1u) {  // ADD/MOV to PC, not CMP
      i.writes_pc = true;
    }
    return i;
  }
  if ((hw >> 11) == 0x9u) {  // LDR literal
    i.cls = InsnClass::kLoadLiteral;
    return i;
  }
  if ((hw >> 12) == 0x5u) {  // load/store, register offset: opB 0-2 store, 3-7 load
    i.cls = ((hw >> 9) & 7u) <= 2u ? InsnClass::kStore : InsnClass::kLoad;
    return i;
  }
  if ((hw >> 13) == 0x3u || (hw >> 12) == 0x8u || (hw >> 12) == 0x9u) {  // immediate / SP forms
    i.cls = (hw & 0x0800u) != 0u ? InsnClass::kLoad : InsnClass::kStore;
    return i;
  }
  if ((hw >> 12) == 0xAu) return i;  // ADR, ADD SP
  if ((hw >> 12) == 0xBu) {          // miscellaneous
    if ((hw & 0x0F00u) == 0x0F00u) {
      if ((hw & 0xFu) != 0u) {
        i.cls = InsnClass::kIt;
        i.it_count = 4u - static_cast<uint32_t>(__builtin_ctz(hw & 0xFu));
      }
      return i;  // hints: NOP, WFI, ...
    }
    if ((hw & 0x0600u) == 0x0400u) {  // PUSH (bit 11 clear) / POP (bit 11 set)
      const bool pop = (hw & 0x0800u) != 0u;
      i.cls = pop ? InsnClass::kLoadMultiple : InsnClass::kStoreMultiple;
      i.registers = popcount(hw & 0xFFu) + ((hw & 0x100u) != 0u ? 1u : 0u);
      i.writes_pc = pop && (hw & 0x100u) != 0u;
      return i;
    }
    if ((hw & 0x0500u) == 0x0100u) i.cls = InsnClass::kBranch;  // CBZ / CBNZ
    return i;                                                   // extends, REV, CPS, BKPT
  }
  if ((hw >> 12) == 0xCu) {  // STM / LDM
    i.cls = (hw & 0x0800u) != 0u ? InsnClass::kLoadMultiple : InsnClass::kStoreMultiple;
    i.registers = popcount(hw & 0xFFu);
    return i;
  }
  if ((hw >> 12) == 0xDu) {  // conditional branch, UDF (cond 14), SVC (cond 15)
    if (((hw >> 8) & 0xFu) < 0xEu) i.cls = InsnClass::kBranch;
    return i;
  }
  i.cls = InsnClass::kBranch;  // 11100: unconditional branch
  return i;
}

// The 32-bit encodings (A5.3).
Insn decode32(uint32_t hw1, uint32_t hw2) {
  Insn i;
  i.size = 4;
  const uint32_t op1 = (hw1 >> 11) & 3u;
  if (op1 == 1u) {
    if ((hw1 & 0x0640u) == 0x0000u) {  // load/store multiple (incl. PUSH.W / POP.W)
      const bool load = (hw1 & 0x10u) != 0u;
      i.cls = load ? InsnClass::kLoadMultiple : InsnClass::kStoreMultiple;
      i.registers = popcount(hw2 & 0xFFFFu);
      i.writes_pc = load && (hw2 & 0x8000u) != 0u;
    } else if ((hw1 & 0x0640u) == 0x0040u) {  // dual, exclusive, table branch
      if ((hw1 & 0xFFF0u) == 0xE8D0u && (hw2 & 0xFFE0u) == 0xF000u) {
        i.cls = InsnClass::kBranch;  // TBB/TBH: a table load, then the branch
        i.registers = 1u;
        i.writes_pc = true;
      } else {
        const bool load = (hw1 & 0x10u) != 0u;
        i.cls = load ? InsnClass::kLoadMultiple : InsnClass::kStoreMultiple;
        i.registers = (hw1 & 0x0180u) != 0u ? 2u : 1u;  // LDRD/STRD move two words
      }
    }
    return i;  // data processing (shifted register), coprocessor
  }
  if (op1 == 2u) {
    if ((hw2 & 0x8000u) == 0u) return i;  // data processing, immediate
    // Branches and miscellaneous control: B.W (conditional or not) and BL are branches; MSR,
    // MRS, barriers and hints share the conditional branch's form with op bits 9:7 all set.
    const bool control = (hw2 & 0x5000u) == 0u && ((hw1 >> 7) & 7u) == 7u;
    if (!control) i.cls = InsnClass::kBranch;
    return i;
  }
  // op1 == 3: single loads and stores, data processing (register), multiplies, divides.
  if ((hw1 & 0xFE00u) == 0xF800u) {
    const bool load = (hw1 & 0x10u) != 0u;
    const bool word = (hw1 & 0x60u) == 0x40u;
    const uint32_t rt = hw2 >> 12;
    if (!load) {
      i.cls = InsnClass::kStore;
    } else if (rt == 0xFu && !word) {
      i.cls = InsnClass::kAlu;  // PLD / PLI: hints
    } else {
      i.cls = (hw1 & 0xFu) == 0xFu ? InsnClass::kLoadLiteral : InsnClass::kLoad;
      i.writes_pc = rt == 0xFu;
    }
    return i;
  }
  if ((hw1 & 0xFF80u) == 0xFB00u) {  // MUL, MLA, MLS
    i.cls =
        (hw2 >> 12) == 0xFu && (hw2 & 0xF0u) == 0u ? InsnClass::kMultiply : InsnClass::kMultiplyAcc;
    return i;
  }
  if ((hw1 & 0xFF80u) == 0xFB80u) {  // long multiplies and divides
    const uint32_t op = (hw1 >> 4) & 7u;
    i.cls = (op == 1u || op == 3u) ? InsnClass::kDivide : InsnClass::kMultiplyLong;
    return i;
  }
  return i;
}

bool single_transfer(InsnClass c) {
  return c == InsnClass::kLoad || c == InsnClass::kLoadLiteral || c == InsnClass::kStore;
}

bool can_branch(const Insn &i) {
  return i.cls == InsnClass::kBranch || i.writes_pc;
}

}  // namespace

Insn decode_thumb(const uint8_t *code) {
  const uint32_t hw1 = half(code);
  return is_32bit(hw1) ? decode32(hw1, half(code + 2)) : decode16(hw1);
}

uint32_t instruction_cycles(const Insn &insn, bool taken, bool pipelined, const CoreTiming &t) {
  uint32_t c = 1u;
  switch (insn.cls) {
    case InsnClass::kAlu:
    case InsnClass::kMultiply:
    case InsnClass::kIt:
      c = 1u;
      break;
    case InsnClass::kMultiplyAcc:
      c = 2u;
      break;
    case InsnClass::kMultiplyLong:
      c = 4u;
      break;
    case InsnClass::kDivide:
      c = t.divide;
      break;
    case InsnClass::kLoad:
    case InsnClass::kStore:
      c = pipelined ? 1u : 2u;
      break;
    case InsnClass::kLoadLiteral:
      c = (pipelined ? 1u : 2u) + t.flash_wait_states;
      break;
    case InsnClass::kLoadMultiple:
    case InsnClass::kStoreMultiple:
    case InsnClass::kBranch:  // registers: 1 for a table branch's load, else 0
      c = 1u + insn.registers;
      break;
  }
  if (taken && can_branch(insn)) c += t.refill();
  return c;
}

CycleEstimator::CycleEstimator(CoreTiming t, uint32_t history)
    : timing_(t), starts_(history == 0u ? 1u : history, 0u) {}

void CycleEstimator::record(uint64_t start) {
  starts_[count_ % starts_.size()] = start;
  ++count_;
}

void CycleEstimator::settle(uint32_t next_addr) {
  total_ += pending_base_;
  if (next_addr != last_fall_through_ && can_branch(last_)) total_ += timing_.refill();
  pending_ = false;
}

void CycleEstimator::step(uint32_t addr, const uint8_t *code, uint32_t avail, int depth) {
  if (it_left_ > 0u && depth != depth_) it_left_ = 0u;  // an exception cut the block short
  if (it_left_ > 0u) {
    // The members of the open IT block that the hook did not report before this address had
    // their condition fail: each still takes its issue cycle.
    uint32_t found = it_pos_;
    while (found < it_count_ && it_addr_[found] != addr) ++found;
    for (uint32_t k = it_pos_; k < found; ++k) {
      if (pending_) settle(it_addr_[k]);
      record(total_);
      last_ = Insn{};
      pending_base_ = 1u;
      last_fall_through_ = it_addr_[k] + it_size_[k];
      last_was_single_transfer_ = false;
      pending_ = true;
    }
    it_pos_ = found < it_count_ ? found + 1u : it_count_;
    it_left_ = it_count_ - it_pos_;
  }
  if (pending_) {
    // Across an exception entry or return the refill is part of the 12 cycles.
    if (depth == depth_) {
      settle(addr);
    } else {
      total_ += pending_base_;
      pending_ = false;
    }
  }
  if (depth > depth_) {
    total_ +=
        static_cast<uint64_t>(timing_.exception_entry) * static_cast<uint64_t>(depth - depth_);
  }
  if (depth < depth_) {
    total_ += static_cast<uint64_t>(timing_.exception_exit) * static_cast<uint64_t>(depth_ - depth);
  }
  depth_ = depth;

  uint8_t buf[4] = {0, 0, 0, 0};
  auto at = [&](uint32_t offset) -> const uint8_t * {
    if (offset + 4u <= avail) return code + offset;
    for (uint32_t k = 0; k < 4u; ++k) buf[k] = offset + k < avail ? code[offset + k] : 0u;
    return buf;
  };
  const Insn insn = decode_thumb(at(0));
  const bool pipelined = single_transfer(insn.cls) && last_was_single_transfer_;
  last_was_single_transfer_ = single_transfer(insn.cls);
  record(total_);
  if (insn.cls == InsnClass::kIt) {
    // Note where the covered instructions lie: the hook reports those that execute.
    it_count_ = 0u;
    for (uint32_t offset = insn.size; it_count_ < insn.it_count && offset + 2u <= avail;) {
      const Insn member = decode_thumb(at(offset));
      it_addr_[it_count_] = addr + offset;
      it_size_[it_count_] = member.size;
      ++it_count_;
      offset += member.size;
    }
    it_pos_ = 0u;
    it_left_ = it_count_;
  }
  last_ = insn;
  pending_base_ = instruction_cycles(insn, false, pipelined, timing_);
  last_fall_through_ = addr + insn.size;
  pending_ = true;
}

uint64_t CycleEstimator::cycles() const {
  return total_ + (pending_ ? pending_base_ : 0u);
}

uint64_t CycleEstimator::cycles_at(uint64_t index) const {
  if (index >= count_ || count_ - index > starts_.size()) return 0u;
  return starts_[index % starts_.size()];
}

}  // namespace vboard
