// Cortex-M3 cycle estimate of executed Thumb code: instruction classes from the board's decoder,
// costs from the core's timing table, and the windows benchmarks ask about.
#include "vboard/cycle_estimate.h"

#include "thumb_decode.h"

namespace vboard {

namespace {

uint16_t half(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

bool single_transfer(InsnClass c) {
  return c == InsnClass::kLoad || c == InsnClass::kLoadLiteral || c == InsnClass::kStore;
}

bool can_branch(const Insn &i) {
  return i.cls == InsnClass::kBranch || i.writes_pc;
}

}  // namespace

Insn decode_thumb(const uint8_t *code) {
  const thumb::Decoded d = thumb::decode(half(code), half(code + 2));
  Insn i;
  i.cls = d.cls;
  i.size = d.length;
  i.registers = d.transfers;
  i.writes_pc = d.writes_pc;
  i.it_count = d.it_count;
  return i;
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
