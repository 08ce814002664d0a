// The walk over a pass's path: taint from each counter read over the registers and the flags,
// decisions on tainted flags checked over the counter's range, and the liveness of whatever is
// still tainted at the end.
#include "pass_flow.h"

#include <algorithm>
#include <cstddef>

#include "thumb.h"

namespace vboard::passflow {

namespace {

using thumb::Flow;

constexpr uint16_t kSp = 1u << 13;
constexpr int kFlagBits[4] = {thumb::kFlagN, thumb::kFlagZ, thumb::kFlagC, thumb::kFlagV};

// A register's value: clean (the same in every pass), or derived from a counter read. A value
// that is the read itself (or a copy of it) keeps the read's bounds and the value it had in
// the recorded pass.
struct Value {
  bool tainted = false;
  bool ranged = false;
  uint32_t lo = 0, hi = 0, actual = 0;
};

// Flags set by comparing a counter-derived value x with a clean one: those of x - other,
// other - x, x + other.
struct Pred {
  Flow::Arith op;
  bool x_first;
  uint32_t other;
  uint32_t lo, hi, actual;
};

uint8_t flags_of(const Pred &p, uint32_t x) {
  const uint32_t a = p.x_first ? x : p.other, b = p.x_first ? p.other : x;
  uint32_t res;
  bool c, v;
  if (p.op == Flow::kSub) {
    res = a - b;
    c = a >= b;
    v = (((a ^ b) & (a ^ res)) >> 31) != 0;
  } else {
    res = a + b;
    c = res < a;
    v = ((~(a ^ b) & (a ^ res)) >> 31) != 0;
  }
  return static_cast<uint8_t>(((res >> 31) ? thumb::kFlagN : 0) | (res == 0 ? thumb::kFlagZ : 0) |
                              (c ? thumb::kFlagC : 0) | (v ? thumb::kFlagV : 0));
}

// Whether condition cond on the flags of p comes out the same for every x in [lo, hi] and as
// it did in the recorded pass; *passed: that outcome.
bool constant(const Pred &p, uint32_t cond, bool *passed) {
  const bool at_actual = thumb::condition_passed(cond, flags_of(p, p.actual));
  const bool at_lo = thumb::condition_passed(cond, flags_of(p, p.lo));
  const bool at_hi = thumb::condition_passed(cond, flags_of(p, p.hi));
  *passed = at_actual;
  if (p.lo == p.hi) return at_lo == at_actual;
  switch ((cond >> 1) & 7u) {
    case 0: {  // EQ, NE: Z is set for one x alone
      const uint32_t zero_at = p.op == Flow::kSub ? p.other : 0u - p.other;
      if (zero_at >= p.lo && zero_at <= p.hi) return false;
      return at_lo == at_actual;
    }
    case 1:  // CS, CC
    case 4:  // HI, LS: unsigned orders, monotone in x
      return at_lo == at_actual && at_hi == at_actual;
    case 5:  // GE, LT
    case 6:  // GT, LE: signed orders, monotone where the range keeps one sign
      if (((p.lo ^ p.hi) >> 31) != 0) return false;
      return at_lo == at_actual && at_hi == at_actual;
    default:  // MI, PL, VS, VC: not monotone
      return false;
  }
}

// Whether flag i (0 N, 1 Z, 2 C, 3 V) of p comes out the same for every x in [lo, hi]. The
// result moves with x by one per step, up or down, so over the range it covers one arc of
// the 32-bit circle: N holds while the arc keeps to one half, Z while it misses 0, and V
// while x and the result each keep their sign. C is the unsigned order of the operands (or
// the carry of the sum), which turns at one value of x.
bool flag_constant(const Pred &p, int i) {
  if (p.lo == p.hi) return true;
  const uint32_t span = p.hi - p.lo;
  const bool down = p.op == Flow::kSub && !p.x_first;  // other - x
  const uint32_t at_lo =
      p.op == Flow::kAdd ? p.lo + p.other : (p.x_first ? p.lo - p.other : p.other - p.lo);
  const uint32_t first = down ? at_lo - span : at_lo;  // the arc's lower end, going up
  const bool one_half = span <= 0x7FFFFFFFu && (first & 0x7FFFFFFFu) <= 0x7FFFFFFFu - span;
  switch (i) {
    case 0:
      return one_half;
    case 1:
      return first != 0 && first <= 0xFFFFFFFFu - span;  // 0 lies outside [first, first+span]
    case 2: {
      if (p.op == Flow::kAdd) {
        if (p.other == 0) return true;        // never a carry
        const uint32_t turn = ~p.other + 1u;  // 2^32 - other: the carry starts at x == turn
        return turn <= p.lo || turn > p.hi;
      }
      // x - other borrows below other; other - x borrows above it
      return p.x_first ? !(p.other > p.lo && p.other <= p.hi)
                       : !(p.other >= p.lo && p.other < p.hi);
    }
    default:
      return one_half && ((p.lo ^ p.hi) >> 31) == 0;
  }
}

struct Walk {
  Value regs[16];
  uint16_t taint = 0;  // bit n: regs[n].tainted
  uint8_t flag_taint = 0;
  int flag_pred[4] = {-1, -1, -1, -1};
  std::vector<Pred> preds;
  // What came first along the path from the head, a read or a write: bit n of each mask.
  uint16_t reg_read_first = 0, reg_written_first = 0;
  uint8_t flag_read_first = 0, flag_written_first = 0;
  // The path's block number of each register's and flag's first write, where it came first.
  uint32_t block = 0;
  uint32_t reg_first_write[16] = {}, flag_first_write[4] = {};
  Result res;

  void set_reg(int r, const Value &v) {
    regs[r] = v;
    taint = v.tainted ? static_cast<uint16_t>(taint | (1u << r))
                      : static_cast<uint16_t>(taint & ~(1u << r));
  }
  bool fail(const char *why) {
    res.why = why;
    return false;
  }
  void note_reads(uint16_t regs_read, uint8_t flags_read) {
    reg_read_first |= static_cast<uint16_t>(regs_read & ~reg_written_first);
    flag_read_first |= static_cast<uint8_t>(flags_read & ~flag_written_first);
  }
  void note_writes(uint16_t regs_written, uint8_t flags_written) {
    const auto regs_new =
        static_cast<uint16_t>(regs_written & ~reg_read_first & ~reg_written_first);
    const auto flags_new =
        static_cast<uint8_t>(flags_written & ~flag_read_first & ~flag_written_first);
    for (int r = 0; r < 16; ++r) {
      if ((regs_new >> r) & 1u) reg_first_write[r] = block;
    }
    for (int i = 0; i < 4; ++i) {
      if (flags_new & kFlagBits[i]) flag_first_write[i] = block;
    }
    reg_written_first |= regs_new;
    flag_written_first |= flags_new;
  }
  // The blocks the next pass runs before it has rewritten every tainted register and every
  // tainted flag whose value depends on the counter's value: a flag last set by a compare
  // that sets it the same way for every value in the range holds the same in every pass.
  uint32_t dead_by() const {
    uint32_t n = 0;
    for (int r = 0; r < 16; ++r) {
      if ((taint >> r) & 1u) n = std::max(n, reg_first_write[r] + 1);
    }
    for (int i = 0; i < 4; ++i) {
      if (!(flag_taint & kFlagBits[i])) continue;
      if (flag_pred[i] >= 0 && flag_constant(preds[static_cast<size_t>(flag_pred[i])], i)) continue;
      n = std::max(n, flag_first_write[i] + 1);
    }
    return n;
  }
  bool flags_tainted(uint8_t flags) const { return (flags & flag_taint) != 0; }
  // A decision on cond: its outcome, or false when it is known to depend on no counter read
  // (*known false) or to stay the same over the range (*known true). Fails when it may vary.
  bool decide(uint32_t cond, bool *known, bool *passed) {
    const uint8_t need = thumb::condition_flags(cond);
    *known = false;
    if (!flags_tainted(need)) return true;
    int pred = -2;
    for (int i = 0; i < 4; ++i) {
      if (!(need & kFlagBits[i])) continue;
      if (!(flag_taint & kFlagBits[i]) || flag_pred[i] < 0)
        return fail("a decision on flags no compare set");
      if (pred != -2 && pred != flag_pred[i]) return fail("a decision on flags of two compares");
      pred = flag_pred[i];
    }
    if (!constant(preds[static_cast<size_t>(pred)], cond, passed))
      return fail("a decision on the counter goes both ways over its range");
    *known = true;
    return true;
  }
};

// Whether no instruction from offset `from` to the end of block b writes register reg.
bool kept_to_block_end(const Block &b, uint32_t from, uint32_t reg) {
  for (uint32_t off = from; off + 1 < b.size;) {
    const auto hw1 = static_cast<uint16_t>(b.code[off] | (b.code[off + 1] << 8));
    const bool is_wide = thumb::is_wide(hw1);
    if (is_wide && off + 3 >= b.size) return false;
    const uint16_t hw2 =
        is_wide ? static_cast<uint16_t>(b.code[off + 2] | (b.code[off + 3] << 8)) : 0;
    off += is_wide ? 4 : 2;
    Flow f;
    if (!thumb::decode_flow(hw1, hw2, false, &f) || ((f.writes >> reg) & 1u)) return false;
  }
  return true;
}

}  // namespace

Result analyse(const std::vector<Block> &path, const std::vector<TimedRead> &reads,
               const std::vector<Probe> &probes) {
  Walk w;
  size_t next_read = 0, next_probe = 0;
  uint8_t itstate = 0;
  auto run = [&]() -> bool {
    for (size_t bi = 0; bi < path.size(); ++bi) {
      const Block &b = path[bi];
      w.block = static_cast<uint32_t>(bi);
      if (!b.code) return w.fail("a block without code");
      for (uint32_t off = 0; off + 1 < b.size;) {
        const uint32_t pc = b.addr + off;
        const auto hw1 = static_cast<uint16_t>(b.code[off] | (b.code[off + 1] << 8));
        const bool is_wide = thumb::is_wide(hw1);
        if (is_wide && off + 3 >= b.size) return w.fail("a block ends inside an instruction");
        const uint16_t hw2 =
            is_wide ? static_cast<uint16_t>(b.code[off + 2] | (b.code[off + 3] << 8)) : 0;
        off += is_wide ? 4 : 2;
        const bool in_it = itstate != 0;
        const uint32_t cond = in_it ? (itstate >> 4) : 14u;
        if (in_it)
          itstate = (itstate & 7u) == 0 ? 0 : ((itstate & 0xE0u) | ((itstate << 1) & 0x1Fu));
        Flow f;
        if (!thumb::decode_flow(hw1, hw2, in_it, &f)) return w.fail("an instruction not known");
        // Conditional execution: a known outcome makes the instruction plain or absent; an
        // outcome that depends on clean flags alone is the same in every pass but not known
        // here, so its writes may or may not happen.
        bool maybe = false;
        if (cond != 14) {
          bool known = false, passed = true;
          w.note_reads(0, thumb::condition_flags(cond));
          if (!w.decide(cond, &known, &passed)) return false;
          if (known && !passed) continue;
          maybe = !known;
        }
        w.note_reads(f.reads, f.flags_read);
        const uint16_t tainted = w.taint;
        if (f.address & tainted) return w.fail("a counter-derived address or branch target");
        if (f.stored & tainted) return w.fail("a counter-derived value stored");
        const bool src = (f.reads & tainted) != 0 || w.flags_tainted(f.flags_read);
        if (f.kind == Flow::kCondBranch) {
          bool known = false, passed = true;
          if (!w.decide(f.cond, &known, &passed)) return false;
          continue;
        }
        if (f.kind == Flow::kCompareBranch) {
          const Value &v = w.regs[f.rn];
          if (v.tainted) {
            if (!v.ranged) return w.fail("CBZ on a counter-derived value without bounds");
            const bool zero_now = v.actual == 0;
            const bool always = v.lo == 0 && v.hi == 0, never = v.lo > 0;
            if (!(zero_now ? always : never)) return w.fail("CBZ on the counter goes both ways");
          }
          continue;
        }
        if (f.kind == Flow::kIt) {
          itstate = static_cast<uint8_t>((f.cond << 4) | f.it_mask);
          continue;
        }
        if ((f.writes & kSp) && src) return w.fail("a counter-derived stack pointer");
        // The flags.
        if (f.flags_written) {
          int pred = -1;
          if (f.arith != Flow::kNoArith && src && !maybe && !w.flags_tainted(f.flags_read)) {
            const Value &a = w.regs[f.rn];
            const bool b_reg = f.rm != Flow::kNone;
            const Value o = b_reg ? w.regs[f.rm] : Value{};
            const Value *x = nullptr;
            bool x_first = true;
            uint8_t other_reg = Flow::kNone;
            if (a.tainted && a.ranged && !o.tainted) {
              x = &a;
              other_reg = b_reg ? f.rm : Flow::kNone;
            } else if (!a.tainted && o.tainted && o.ranged && f.arith == Flow::kSub) {
              x = &o;
              x_first = false;
              other_reg = f.rn;
            } else if (!a.tainted && o.tainted && o.ranged) {
              x = &o;  // rn + x: the same as x + rn
              other_reg = f.rn;
            }
            if (x) {
              uint32_t other = f.imm;
              if (other_reg != Flow::kNone) {
                // The probe holds the block's last value of the register: the compare's own
                // result must not land in it either (subs r2, r1, r2).
                if (((f.writes >> other_reg) & 1u) || !kept_to_block_end(b, off, other_reg))
                  return w.fail("a compare whose other operand changes before its block ends");
                while (next_probe < probes.size() && probes[next_probe].block < bi) ++next_probe;
                if (next_probe == probes.size() || probes[next_probe].block != bi) {
                  w.res.want_probes.push_back(b.addr);
                  return w.fail("a compare whose other operand no probe saw");
                }
                other = probes[next_probe].r[other_reg];
                w.res.used.push_back({static_cast<uint32_t>(bi), other_reg, other});
              }
              w.preds.push_back({f.arith, x_first, other, x->lo, x->hi, x->actual});
              pred = static_cast<int>(w.preds.size() - 1);
            }
          }
          for (int i = 0; i < 4; ++i) {
            const uint8_t fb = static_cast<uint8_t>(kFlagBits[i]);
            if (!(f.flags_written & fb)) continue;
            if (maybe) {
              if (src) w.flag_taint |= fb;
              w.flag_pred[i] = -1;
              continue;
            }
            w.flag_taint = static_cast<uint8_t>(src ? (w.flag_taint | fb) : (w.flag_taint & ~fb));
            w.flag_pred[i] = src ? pred : -1;
          }
          if (!maybe) w.note_writes(0, f.flags_written);
        }
        // The registers.
        if (!f.writes) continue;
        Value out;
        out.tainted = src;
        if (f.move_src != Flow::kNone && w.regs[f.move_src].tainted) {
          const Value &s = w.regs[f.move_src];
          out = s;
          out.actual &= f.keep;
          out.ranged = s.ranged && s.hi <= f.keep;
        }
        if (f.kind == Flow::kLoad && next_read < reads.size() && reads[next_read].pc == pc &&
            reads[next_read].block == bi) {
          const TimedRead &t = reads[next_read++];
          const bool one = (f.writes & (f.writes - 1)) == 0;
          if (!one || f.load_width != t.width || (t.width < 4 && t.hi >> (8 * t.width)))
            return w.fail("a counter read by a load that does not keep its value");
          out = Value{true, true, t.lo, t.hi, t.value};
        }
        for (uint32_t m = f.writes; m != 0; m &= m - 1) {
          const int r = __builtin_ctz(m);
          if (maybe) {
            if (out.tainted || w.regs[r].tainted) w.set_reg(r, Value{true, false, 0, 0, 0});
            continue;
          }
          w.set_reg(r, out);
        }
        if (!maybe) w.note_writes(f.writes, 0);
      }
    }
    return true;
  };
  if (!run()) return w.res;
  if (itstate != 0) return w.fail("the pass ends inside an IT block"), w.res;
  if (next_read != reads.size()) return w.fail("a counter read no load on the path made"), w.res;
  if (w.taint & ~w.reg_written_first)
    return w.fail("a counter-derived register live at the head"), w.res;
  if (w.flag_taint & ~w.flag_written_first)
    return w.fail("a counter-derived flag live at the head"), w.res;
  w.res.dead_regs = w.taint;
  w.res.dead_flags = w.flag_taint;
  w.res.dead_by = w.dead_by();
  w.res.ok = true;
  return w.res;
}

}  // namespace vboard::passflow
