// Data watchpoints on the board's own access paths: the check of each core store and
// peripheral load, and the stop right after the instruction that hit, without a hook compiled
// into translated code.
#include <cstring>

#include "cpu_impl.h"
#include "thumb.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

constexpr uint32_t kPage = 0x400;          // Unicorn's ARM target page: the mapping granule
constexpr uint32_t kItMask = 0x0600FC00u;  // ICI/IT bits of xPSR

// R0-R12, SP, LR, xPSR, the masks and CONTROL: what the rest of a block may change.
const int kStateRegs[20] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_XPSR,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

void read_state(uc_engine *uc, std::array<uint32_t, 20> &r) {
  void *ptrs[20];
  for (size_t i = 0; i < r.size(); ++i) ptrs[i] = &r[i];
  uc_reg_read_batch(uc, const_cast<int *>(kStateRegs), ptrs, 20);
}

uint16_t halfword(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The one instruction of a block that makes an access overlapping [addr, addr + size) in
// direction write, found from the registers at the access (those of the instructions before
// it have been written, its own not yet) and, for a store, from the value it stores: false
// when none or more than one could.
struct Accessor {
  uint32_t pc = 0;
  uint32_t end = 0;     // where the core halts after it: past the IT block it sits in
  uint32_t count = 0;   // instructions from pc up to end
  uint32_t before = 0;  // instructions of the block ahead of it
  uint32_t it = 0;      // the IT state at it (0: outside IT blocks)
};

// Whether the register a store takes the bytes at addr from holds value.
bool stores_value(const thumb::Flow &f, const thumb::Access &a, const uint32_t r[16], uint32_t addr,
                  unsigned size, uint64_t value) {
  const int n = __builtin_popcount(f.stored);
  if (n == 0) return true;  // nothing to compare with
  const uint32_t elem = a.len / static_cast<uint32_t>(n);
  const uint32_t off = addr - a.addr;
  if (elem == 0 || off % elem != 0 || size > elem) return true;  // a piece of a split store
  uint32_t i = off / elem, reg = 0;
  for (uint16_t m = f.stored;; m &= static_cast<uint16_t>(m - 1)) {
    reg = static_cast<uint32_t>(__builtin_ctz(m));
    if (i-- == 0) break;
  }
  const uint64_t mask = size >= 4 ? 0xFFFFFFFFull : (1ull << (8 * size)) - 1;
  return (r[reg] & mask) == (value & mask);
}

// The IT state after the instruction with state it, as the core advances it.
uint32_t it_advance(uint32_t it) {
  return (it & 7u) == 0 ? 0u : (it & 0xE0u) | ((it << 1) & 0x1Fu);
}

bool find_accessor(const uint8_t *code, uint32_t block, uint32_t len, const uint32_t r[16],
                   uint32_t addr, unsigned size, bool write, uint64_t value, Accessor *out) {
  uint32_t found = 0, n = 0, it = 0, left = 0;
  for (uint32_t off = 0; code && off + 1 < len; ++n) {
    const uint16_t hw1 = halfword(code + off);
    const bool wide = thumb::is_wide(hw1);
    const uint16_t hw2 = wide && off + 3 < len ? halfword(code + off + 2) : uint16_t{0};
    const bool covered = left > 0;
    const uint32_t it_here = covered ? it : 0u;
    thumb::Flow f;
    const bool known = thumb::decode_flow(hw1, hw2, covered, &f);
    thumb::Access a{};
    if (thumb::data_access(hw1, hw2, block + off, r, &a) && a.write == write &&
        addr < uint64_t{a.addr} + a.len && a.addr < uint64_t{addr} + size &&
        (!write || !known || stores_value(f, a, r, addr, size, value))) {
      // (inside an IT block, left counts it and the rest of the block)
      if (found++ == 0) *out = {block + off, 0, covered ? left : 1u, n, it_here};
    }
    if (covered) {
      --left;
      it = it_advance(it);
    } else if (known && f.kind == thumb::Flow::kIt && (f.it_mask & 15u) != 0) {
      it = (static_cast<uint32_t>(f.cond) << 4) | (f.it_mask & 15u);
      left = 4u - static_cast<uint32_t>(__builtin_ctz(f.it_mask & 15u));
    }
    off += wide ? 4 : 2;
  }
  return found == 1;
}

// The end of the instruction at pc and of the count - 1 after it.
uint32_t end_after(const uint8_t *code, uint32_t pc, uint32_t count) {
  uint32_t off = 0;
  for (uint32_t i = 0; i < count; ++i) off += thumb::is_wide(halfword(code + off)) ? 4 : 2;
  return pc + off;
}

}  // namespace

bool Cpu::Impl::loads_reach_board(uint32_t addr, uint32_t len) const {
  for (uint64_t a = addr & ~(kPage - 1); a < uint64_t{addr} + len; a += kPage) {
    const MmioPage *page = nullptr;
    for (const auto &q : pages) {
      if (q->base == a) page = q.get();
    }
    if (!page || std::find(mirrors.begin(), mirrors.end(), page) != mirrors.end()) return false;
  }
  return true;
}

bool Cpu::Impl::watch_access(uint32_t addr, unsigned size, bool write, uint64_t value) {
  if (watch_mode == WatchMode::kSuppress) return true;
  if (watch_mode != WatchMode::kOff) return false;  // the replay, or a block running to its end
  for (const Watch &w : watches) {
    const bool kind_ok = w.kind == WatchKind::kAccess || (w.kind == WatchKind::kWrite) == write;
    // A read that loads from host memory is the read hook's (hook_watch()).
    if (!kind_ok || w.parked || (!write && w.hook != 0)) continue;
    if (!(addr < uint64_t{w.addr} + w.len && w.addr < uint64_t{addr} + size)) continue;
    debug_stop = DebugStop{true, w.kind, std::max(addr, w.addr)};
    static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    uint32_t r[16];
    void *ptrs[16];
    for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
    uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 16);
    Accessor a;
    const uint8_t *code = code_ptr(cur_block, cur_size);
    if (!find_accessor(code, cur_block, cur_size, r, addr, size, write, value, &a) ||
        !code_ptr(a.pc, 20)) {
      watch_mode = WatchMode::kLate;
      return false;
    }
    // An access inside an IT block halts after the block: Unicorn cannot stop inside one.
    a.end = end_after(code_ptr(a.pc, 20), a.pc, a.count);
    watch_pc = a.pc;
    watch_end = a.end;
    watch_count = a.count;
    watch_it = a.it;
    watch_before = a.before;
    read_state(uc, watch_regs);
    watch_mode = WatchMode::kSuppress;
    return true;
  }
  return false;
}

StopReason Cpu::Impl::finish_watch_stop() {
  // Whatever ended the block after the hit (the next block's hook, an exception return to
  // nowhere, a fetch from garbage) did nothing the board keeps.
  bad_access = false;
  std::array<uint32_t, 20> now{};
  read_state(uc, now);
  // CONTROL first, as it picks the stack pointer SP names; then the IT state the accessing
  // instruction runs in, whatever the register file last held.
  if (now[19] != watch_regs[19]) write_reg(kStateRegs[19], watch_regs[19]);
  watch_regs[15] = (watch_regs[15] & ~kItMask) | ((watch_it & 3u) << 25) | ((watch_it >> 2) << 10);
  for (size_t i = 0; i < 19; ++i) {
    if (now[i] != watch_regs[i] || i == 15) write_reg(kStateRegs[i], watch_regs[i]);
  }
  // The instruction alone (with the rest of its IT block): a block of it, ended by Unicorn's
  // exit address after it, or by a branch at the end of the IT block (hook_block()). Its
  // access comes at the time of the block it hit in, as every access of a block does, and the
  // time of the instructions up to and including it passes after it.
  // (stop_pc is 0 here: the stop the hit asked for named no block to resume at)
  pending_count = 0;
  stop_requested = false;
  watch_mode = WatchMode::kReplay;
  uc_ctl_remove_cache(uc, watch_pc, watch_end);
  const uc_err err = uc_emu_start(uc, watch_pc | 1u, watch_end, 0, 0);
  watch_mode = WatchMode::kOff;
  if (stop_pc != 0) write_reg(UC_ARM_REG_PC, stop_pc | 1u);
  pending_count = watch_before + watch_count;
  commit();
  if (failed) throw RunError(error, error_addr, error_pc);
  if (err != UC_ERR_OK || bad_access) {
    fail("replaying the access at " + hex(watch_pc) + " that hit a watchpoint: " +
             (bad_access ? std::string("bad access") : std::string(uc_strerror(err))),
         bad_addr, watch_pc);
    throw RunError(error, error_addr, error_pc);
  }
  cur_block = watch_pc;
  cur_size = watch_end - watch_pc;
  cur_branch = false;
  ++epoch;
  return StopReason::kBreakpoint;
}

}  // namespace vboard
