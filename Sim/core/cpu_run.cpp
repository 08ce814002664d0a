// Running the core: the block hook (time, events, exceptions, halts, skip-ahead), exception
// entry and return, fault escalation, and the uc_emu_start loop that ties them together.
#include <cstdio>
#include <cstring>
#include <optional>

#include "cpu_impl.h"
#include "thumb.h"
#include "thumb_decode.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

constexpr uint32_t kStkalign = 1u << 9;
constexpr uint32_t kFramePad = 1u << 9;  // stacked xPSR bit 9: the frame was realigned
constexpr uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr uint32_t kExcReturnThread = 0xFFFFFFF9u;
constexpr uint32_t kItMask = 0x0600FC00u;  // ICI/IT bits of xPSR

// Whether the block's last instruction is a plain branch (B, B<cond>, CBZ, CBNZ): the only way
// back to a loop head. Calls, returns and other writes of PC are not.
bool ends_in_branch(const uint8_t *code, uint32_t size) {
  uint32_t off = 0, last = 0;
  while (off + 1 < size) {
    last = off;
    off += thumb::is_wide(static_cast<uint16_t>(code[off] | (code[off + 1] << 8))) ? 4 : 2;
  }
  if (off != size) return false;
  const auto hw1 = static_cast<uint16_t>(code[last] | (code[last + 1] << 8));
  const auto hw2 = size - last == 4 ? static_cast<uint16_t>(code[last + 2] | (code[last + 3] << 8))
                                    : uint16_t{0};
  return thumb::decode(hw1, hw2).direct_branch;
}

}  // namespace

Cpu::Impl::BlockInfo Cpu::Impl::block_info(uint32_t addr, uint32_t size) {
  const uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
  if (off < kFlashSize) {
    uint32_t &slot = flash_blocks[off >> 1];
    if ((slot >> 16) == size) return {slot & 0xFFFFu};
    const uint8_t *code = code_ptr(addr, size);
    const uint32_t n = code ? thumb::count_instructions(code, size) : size / 2;
    const bool loop = code && thumb::is_self_branch(code, size);
    const bool branch = code && ends_in_branch(code, size);
    // A head mark outlives a retranslation of the same address with another size.
    const uint32_t head = slot & BlockInfo::kHead;
    slot = (size << 16) | (loop ? BlockInfo::kSelfLoop : 0) | head |
           (branch ? BlockInfo::kBranch : 0) | (n & BlockInfo::kCount);
    return {slot & 0xFFFFu};
  }
  const uint8_t *code = code_ptr(addr, size);
  if (!code) return {(size / 2) & BlockInfo::kCount};
  if (addr - kRamBase < kRamSize) ram_code |= 1u << ((addr - kRamBase) >> 10);
  return {(thumb::count_instructions(code, size) & BlockInfo::kCount) |
          (thumb::is_self_branch(code, size) ? BlockInfo::kSelfLoop : 0) |
          (ends_in_branch(code, size) ? BlockInfo::kBranch : 0)};
}

bool Cpu::Impl::back_edge(uint32_t prev, uint32_t addr) {
  const uint64_t key = (static_cast<uint64_t>(prev) << 32) | addr;
  if (!image || addr - kFlashBase >= kFlashSize || not_back_edges.count(key)) return false;
  const std::string fn = image->function_at(addr);
  if (!fn.empty() && fn == image->function_at(prev)) return true;
  not_back_edges.insert(key);  // a call or return to a lower address
  return false;
}

void Cpu::Impl::mark_head(uint32_t addr) {
  flash_blocks[(addr - kFlashBase) >> 1] |= BlockInfo::kHead;
}

bool Cpu::Impl::ram_restored(uint64_t gen, size_t pos) const {
  if (gen != ram_log_gen || pos > ram_log.size() || ram_log.size() - pos > kRamLogPass)
    return false;
  for (size_t i = pos; i < ram_log.size(); ++i) {
    bool first = true;  // the first entry of a byte holds its value at pos
    for (size_t j = pos; j < i && first; ++j) first = ram_log[j].first != ram_log[i].first;
    if (first && ram[ram_log[i].first] != ram_log[i].second) return false;
  }
  return true;
}

namespace {

const int kPassRegs[20] = {
    UC_ARM_REG_R0,      UC_ARM_REG_R1,      UC_ARM_REG_R2,        UC_ARM_REG_R3,
    UC_ARM_REG_R4,      UC_ARM_REG_R5,      UC_ARM_REG_R6,        UC_ARM_REG_R7,
    UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12,     UC_ARM_REG_SP,      UC_ARM_REG_LR,        UC_ARM_REG_XPSR,
    UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

// One more block of the pass being followed; with the registers at the end of the block
// before it when an analysis asked for them.
void Cpu::Impl::record_block(uint32_t addr, uint32_t size) {
  if (rec_path.size() >= kRecMax) {
    recording = false;  // too long a pass to follow
    return;
  }
  if (probe_at(rec_path.back().addr)) {
    static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                  UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                  UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                  UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
    passflow::Probe p{static_cast<uint32_t>(rec_path.size() - 1), {}};
    void *ptrs[16];
    for (int i = 0; i < 16; ++i) ptrs[i] = &p.r[i];
    uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 16);
    rec_probes.push_back(p);
  }
  rec_path.push_back({addr, size, nullptr});
}

void Cpu::Impl::start_recording(uint32_t head) {
  recording = true;
  rec_head = head;
  rec_path.clear();
  rec_probes.clear();
  rec_path.push_back({head, cur_size, nullptr});
}

// A pass that changed nothing but what it read from a running counter, followed block by
// block with probes on the compares: repeat it if the counter's values reach only decisions
// that go the same way over the counter's whole range up to the next event and die before the
// next pass reads them. The registers and flags the counter fed must hold what executing every
// pass would leave in them whenever anything can look: the pass the next event (or the end of
// the run) falls in rewrites them in its first blocks, so every whole pass before it repeats
// when that moment comes after those blocks; otherwise the last whole pass runs.
bool Cpu::Impl::follow(PassHead &h, const std::array<uint32_t, 20> &r, uint64_t n) {
  const Picos now = sched.now();
  if (!h.regs_valid || n == 0 || h.period != period || now - h.time != n * period) return false;
  if (rec_path.empty() || rec_path.size() >= kRecMax || rec_path.back().addr != h.addr)
    return false;
  rec_path.pop_back();  // the head again: the next pass's first block
  uint64_t count = 0;
  for (passflow::Block &b : rec_path) {
    b.code = code_ptr(b.addr, b.size);
    if (!b.code) return false;
    count += block_info(b.addr, b.size).count();  // cached per block
  }
  if (count != n) return false;
  const Picos span = n * period;
  const Picos limit = std::min(sched.next_time(), horizon);
  const uint64_t k = limit > now ? (limit - now) / span : 0;
  if (k < 2) return false;  // too close to the next event to gain anything: not a failure
  ++analyses;
  auto give_up = [&h] {
    h.hot = false;
    h.fails = std::min<uint32_t>(h.fails + 1, 12);
    h.wait = 1u << h.fails;
    return false;
  };
  std::vector<passflow::TimedRead> reads;
  for (size_t i = h.timed_pos; i < timed_reads.size(); ++i) {
    const TimedEntry &e = timed_reads[i];
    uint32_t lo = 0, hi = 0;
    if ((e.offset & 3u) || e.block == UINT32_MAX ||
        !e.model->read_range(e.offset, now, limit, lo, hi)) {
      return give_up();
    }
    reads.push_back({e.block, e.pc, e.value, e.width, lo, hi});
  }
  // The reads all within their bounds: a pass like the last accepted one is accepted again.
  bool within = true;
  for (const passflow::TimedRead &t : reads) within = within && t.value >= t.lo && t.value <= t.hi;
  PassHead::Accepted &acc = h.accepted;
  bool same = within && acc.valid && acc.path.size() == rec_path.size() &&
              acc.reads.size() == 5 * reads.size();
  for (size_t i = 0; same && i < rec_path.size(); ++i)
    same = acc.path[i].first == rec_path[i].addr && acc.path[i].second == rec_path[i].size;
  for (size_t i = 0; same && i < reads.size(); ++i) {
    const uint32_t *a = &acc.reads[5 * i];
    same = a[0] == reads[i].block && a[1] == reads[i].pc && a[2] == reads[i].width &&
           a[3] == reads[i].lo && a[4] == reads[i].hi;
  }
  for (const passflow::Result::Use &u : acc.used) {
    if (!same) break;
    const passflow::Probe *p = nullptr;
    for (const passflow::Probe &q : rec_probes) {
      if (q.block == u.block) p = &q;
    }
    same = p && p->r[u.reg] == u.value;
  }
  passflow::Result res;
  if (same) {
    res.ok = true;
    res.dead_regs = acc.dead_regs;
    res.dead_flags = acc.dead_flags;
    res.dead_by = acc.dead_by;
  } else {
    res = passflow::analyse(rec_path, reads, rec_probes);
    acc.valid = res.ok && within;
    if (acc.valid) {
      acc.path.clear();
      for (const passflow::Block &b : rec_path) acc.path.emplace_back(b.addr, b.size);
      acc.reads.clear();
      for (const passflow::TimedRead &t : reads) {
        for (uint32_t v : {t.block, t.pc, t.width, t.lo, t.hi}) acc.reads.push_back(v);
      }
      acc.used = res.used;
      acc.dead_regs = res.dead_regs;
      acc.dead_flags = res.dead_flags;
      acc.dead_by = res.dead_by;
    }
  }
  if (!res.ok) {
    bool more = false;
    for (uint32_t a : res.want_probes) more = mark_probe(a) || more;
    return more ? false : give_up();  // with the registers there, the next pass may repeat
  }
  for (size_t i = 0; i < r.size(); ++i) {
    uint32_t ignore = 0;
    if (i < 15 && ((res.dead_regs >> i) & 1u)) ignore = ~0u;
    if (i == 15) ignore = static_cast<uint32_t>(res.dead_flags) << 28;  // NZCV
    if ((r[i] & ~ignore) != (h.regs[i] & ~ignore)) return give_up();
  }
  ++analyses_ok;
  h.hot = true;
  h.fails = 0;
  // The pass after the k-th one starts at now + k * span along the same blocks (its reads lie
  // within the bounds up to the limit, so its decisions go the same way) until the limit stops
  // it at a block boundary. If the last of the blocks that rewrite what the counter fed starts
  // before the limit, nothing can see the values the k-th pass would have left: repeat all k.
  uint64_t before_last = 0;  // instructions of the blocks before the last rewriting one
  for (uint32_t i = 0; i + 1 < res.dead_by && i < rec_path.size(); ++i)
    before_last += block_info(rec_path[i].addr, rec_path[i].size).count();
  const uint64_t m = res.dead_by == 0 || now + k * span + before_last * period < limit ? k : k - 1;
  instructions += m * n;
  repeated += m * n;
  sched.advance_to(now + m * span);
  return true;
}

bool Cpu::Impl::repeat_passes(uint32_t addr) {
  const int *const kRegs = kPassRegs;
  PassHead *h = nullptr;
  for (PassHead &e : heads) {
    if (e.addr == addr) h = &e;
  }
  if (!h) {
    h = &heads[next_head];
    next_head = (next_head + 1) % heads.size();
    *h = PassHead{};
    h->addr = addr;
  }
  const Picos now = sched.now();
  const bool followed = recording && rec_head == addr;
  if (followed) recording = false;
  std::array<uint32_t, 20> r{};
  void *ptrs[20];
  for (size_t i = 0; i < r.size(); ++i) ptrs[i] = &r[i];
  if (h->epoch != epoch || exc.changed() || !ram_restored(h->ram_gen, h->ram_pos) ||
      h->timed_gen != timed_gen) {
    // Something changed during the pass: look again at the end of the next one. A loop whose
    // every pass changes something costs no more than these comparisons; but a loop whose
    // passes repeated before has the registers taken here, so that the first pass after the
    // change that changes nothing repeats at once (one whose passes read a running counter has
    // the next pass followed as well).
    h->epoch = epoch;
    h->ram_gen = ram_log_gen;
    h->ram_pos = ram_log.size();
    h->timed_gen = timed_gen;
    h->timed_pos = timed_reads.size();
    h->regs_valid = false;
    const bool follow_next = h->hot && !recording;
    if (follow_next || h->repeats) {
      uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 20);
      h->regs_valid = true;
      h->instructions = instructions;
      h->time = now;
      h->period = period;
      h->regs = r;
      if (follow_next) start_recording(addr);
    }
    return false;
  }
  const uint64_t n = instructions - h->instructions;
  if (h->regs_valid && n == 0) return false;  // the same visit again, after a stop at the head
  bool moved = false;
  const bool timed = timed_reads.size() > h->timed_pos;
  // The registers are read where this visit needs them or the next one will: to compare, to
  // follow, or at the start of a pass to be followed. A head inside a followed pass, or one
  // waiting out its refusals, does without.
  bool have_regs = false;
  auto read_regs = [&] {
    uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 20);
    have_regs = true;
  };
  // The pass since the last visit changed nothing and took no time but its instructions' own,
  // and the registers are as they were then: from the same state the next pass runs the same
  // way, block for block, and so does every one after it until an event can change something.
  // Repeat it in whole passes up to the event (or the end of the run, or the next condition
  // check), so that the board meets it at the same instruction and time as by executing.
  if (timed) {
    h->repeats = false;  // its passes read a counter: following them takes the registers
    if (followed) {
      read_regs();
      moved = follow(*h, r, n);
    } else if (h->wait > 0) {
      --h->wait;
    } else if (!recording && std::min(sched.next_time(), horizon) - now >= 2 * n * period) {
      // (a pass that an event will cut short, or that leaves no room for a repeat after
      // it, is not worth following)
      read_regs();
      start_recording(addr);
    }
  } else {
    read_regs();
    if (h->regs_valid && n != 0 && h->period == period && now - h->time == n * period &&
        r == h->regs) {
      const Picos span = n * period;
      const Picos limit = std::min(sched.next_time(), horizon);
      const uint64_t k = limit > now ? (limit - now) / span : 0;
      if (k != 0) {
        instructions += k * n;
        repeated += k * n;
        sched.advance_to(now + k * span);
        moved = true;
      }
    }
    h->repeats = moved;
  }
  h->regs_valid = have_regs;
  h->ram_gen = ram_log_gen;
  h->ram_pos = ram_log.size();
  h->timed_pos = timed_reads.size();
  h->instructions = instructions;
  h->time = sched.now();
  h->period = period;
  h->regs = r;
  return moved;
}

void Cpu::Impl::commit() {
  if (pending_count == 0) return;
  instructions += pending_count;
  sched.advance_to(sched.now() + pending_count * period);
  pending_count = 0;
}

void Cpu::Impl::skip_to(Picos t) {
  if (t <= sched.now()) return;
  ++epoch;  // time jumps without instructions: no pass across this repeats
  skipped += t - sched.now();
  sched.advance_to(t);
}

bool Cpu::Impl::skip_wait(uint32_t addr) {
  // An event that ends the wait, even one due just as the run ends, is met as by executing:
  // the block runs once more and the event comes at the next block boundary, where the
  // polling loop looks again.
  if (sched.next_time() <= stop_at) {
    skip_to(sched.next_time());
    return false;
  }
  // The wait outlasts the run: the run ends here, before the block runs once more, so that
  // the next run goes on waiting from this block. A run cut into slices (the GDB server's, a
  // paced one's) then counts the instructions one run does, not one more turn of the loop for
  // every slice.
  skip_to(stop_at);
  stop_before_block(StopReason::kTimeReached, addr);
  return true;
}

void Cpu::Impl::request_stop(StopReason r, uint32_t resume_at) {
  recording = false;  // the block it stops at runs again: the path would hold it twice
  stop_requested = true;
  stop_in_intr = in_intr;
  stop_reason = r;
  stop_pc = resume_at;
  uc_emu_stop(uc);
}

void Cpu::Impl::stop_before_block(StopReason r, uint32_t addr) {
  cur_block = prev_block;
  cur_size = prev_size;
  cur_branch = prev_branch;
  request_stop(r, addr);
}

void Cpu::Impl::note_events_ran() {
  if (sched.now() >= soft_stop && sched.now() < stop_at) {
    stop_at = sched.now();
    set_horizon();
  }
}

void Cpu::Impl::hook_block(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  c->recent_blocks[c->recent_at++ % c->recent_blocks.size()] = addr;
  try {
    // After a watchpoint hit the block has ended, its effects dropped: the stop comes now
    // (finish_watch_stop()). The replay of the accessing instruction (with the rest of its IT
    // block) is one block that needs nothing but running.
    if (c->watch_mode == WatchMode::kSuppress) return c->request_stop(StopReason::kBreakpoint);
    if (c->watch_mode == WatchMode::kReplay) {
      // A taken branch at the end of the IT block ends the replay before its target.
      if (addr != c->watch_pc) {
        c->stop_requested = true;
        c->stop_pc = addr;
        uc_emu_stop(c->uc);
      }
      return;
    }
    // The block before this one has run: its time passes now.
    c->commit();
    const uint32_t prev = c->cur_block;
    const bool prev_branch = c->cur_branch;
    c->prev_block = prev;
    c->prev_size = c->cur_size;
    c->prev_branch = prev_branch;
    c->cur_block = addr;
    c->cur_size = size;
    const BlockInfo bi = c->block_info(addr, size);
    c->cur_branch = bi.branch();
    ++c->blocks_in_run;
    const bool back = prev_branch && addr <= prev;
    // Nearly every block needs nothing else: no event, end of run, breakpoint, condition or
    // exception is due, and the block is neither a self-loop nor part of a waiting loop, nor
    // a loop head or a branch back that may lead to one.
    const Picos now = c->sched.now();
    if (now < c->horizon && now < c->sched.next_time() && !c->failed && !c->stop_in_intr &&
        !c->exc.changed() && !c->debug_armed && c->watch_mode == WatchMode::kOff &&
        addr != c->breakpoint && !bi.self_loop() && addr - c->wait_lo >= c->wait_span &&
        (!c->pass_skip || (!bi.head() && !back))) {
      c->breakpoint_skip = 1;
      c->pending_count = bi.count();
      if (c->recording) c->record_block(addr, size);
      return;
    }
    c->on_block(addr, bi, back ? prev : 0);
  } catch (const std::exception &e) {
    c->fail(e.what(), 0, addr);
  }
}

void Cpu::Impl::set_horizon() {
  horizon = cond ? std::min(stop_at, next_check) : stop_at;
}

void Cpu::Impl::on_block(uint32_t addr, BlockInfo bi, uint32_t prev) {
  if (failed) {
    uc_emu_stop(uc);
    return;
  }
  if (stop_requested && stop_in_intr) {
    // A stop asked for in an interrupt hook, where Unicorn does not honour it: it happens
    // before this block runs, with PC where the stop wanted it.
    return stop_before_block(stop_reason, stop_pc ? stop_pc : addr);
  }
  // A watched access the block could not pin to one instruction: the core halts after it.
  if (watch_mode == WatchMode::kLate) {
    watch_mode = WatchMode::kOff;
    return stop_before_block(StopReason::kBreakpoint, addr);
  }
  if (recording) record_block(addr, cur_size);
  if (sched.now() >= sched.next_time()) {
    sched.run_until(sched.now());
    ++epoch;
    wait_nseen = 0;  // what a waiting loop polls may have changed: let it look again
    note_events_ran();
  }
  if (sched.now() >= stop_at) return stop_before_block(StopReason::kTimeReached, addr);
  if (addr == breakpoint && addr != breakpoint_skip)
    return stop_before_block(StopReason::kBreakpoint, addr);
  breakpoint_skip = 1;
  if (cond && sched.now() >= next_check) {
    next_check = sched.now() + check_every;
    set_horizon();
    const bool met = (*cond)();
    ++epoch;  // the condition may have looked at, or changed, anything
    if (met) return stop_before_block(StopReason::kCondition, addr);
  }
  if (exc.changed() && !irq_hold) {
    // CCR's traps turned on or off: the run goes on with the trap hook added or removed.
    if (traps_differ()) return stop_before_block(StopReason::kTimeReached, addr);
    if (exc.reset_requested) {
      reset_pending = true;
      return request_stop(StopReason::kTimeReached, addr);
    }
    if (try_exception(addr)) return;
  }
  if (bi.self_loop()) {
    // Only an exception can leave `b .`. In a handler or with interrupts masked nothing will:
    // that is how the firmware halts. In thread mode it is an idle loop: wait for the next
    // event instead of spinning through it.
    if (exc.nesting() > 0 || read_reg(UC_ARM_REG_PRIMASK) != 0 ||
        read_reg(UC_ARM_REG_FAULTMASK) != 0) {
      return halt(addr, "spins in a self-loop that no exception can leave");
    }
    if (sched.empty()) return halt(addr, "spins in thread mode with nothing left to happen");
    if (skip_wait(addr)) return;
  } else if (addr - wait_lo < wait_span && skip_ahead) {
    // A block of the wait function seen again since its entry means the polling loop runs.
    if (addr == wait_lo) wait_nseen = 0;
    bool seen = false;
    for (uint32_t i = 0; i < wait_nseen; ++i) seen = seen || wait_seen[i] == addr;
    if (seen && !exc.changed()) {
      if (skip_wait(addr)) return;
    } else if (!seen && wait_nseen < wait_seen.size()) {
      wait_seen[wait_nseen++] = addr;
    }
  } else if (pass_skip && breakpoint == 1 && insn_hook == 0 && !debug_armed && exc.nesting() == 0) {
    // Loop heads are found as the firmware runs: the target of a branch back within one
    // function. A pass repeats only after it ran in full within this run, from the same state:
    // a breakpoint or a watched access in it would have stopped that pass, so the repeats
    // would meet none either, and the skip stays on with them set. A single step, a read
    // watch that needs every instruction hooked, and an observer of every instruction turn
    // it off (a repeated pass runs no hooks).
    if (!bi.head() && prev != 0 && back_edge(prev, addr)) {
      mark_head(addr);
      bi.bits |= BlockInfo::kHead;
    }
    // Time moved on to a later visit of the head: the checks above are due again there. That
    // visit cannot repeat again (no pass has run since), so this recurses once at most.
    if (bi.head() && repeat_passes(addr)) return on_block(addr, bi, prev);
  }
  // A single step ends before any block but its first, the one at the stepped instruction
  // (unless that one is entered again after it ran): the block after it, a branch target, or
  // the first block of an exception handler entered instead.
  if (step_hook != 0 && (step_calls > 0 || addr != run_start_pc)) {
    debug_stop = DebugStop{};
    return stop_before_block(StopReason::kBreakpoint, addr);
  }
  pending_count = bi.count();
}

int Cpu::Impl::execution_priority() const {
  int p = exc.active_priority();
  if (read_reg(UC_ARM_REG_FAULTMASK)) return -1;
  if (read_reg(UC_ARM_REG_PRIMASK) && p > 0) p = 0;
  const uint32_t basepri = read_reg(UC_ARM_REG_BASEPRI) & 0xF0u;
  if (basepri) p = std::min(p, exc.group_priority(static_cast<int>(basepri)));
  return p;
}

bool Cpu::Impl::try_exception(uint32_t return_addr) {
  const int e = exc.highest_pending();
  if (e == 0) {
    exc.clear_changed();
    return false;
  }
  const int prio = exc.group_priority(exc.priority(e));
  if (prio >= exc.active_priority()) {
    exc.clear_changed();  // it waits for an exception return, which marks the state changed
    return false;
  }
  // Masked by PRIMASK, BASEPRI or FAULTMASK: the firmware can lift the mask at any instruction
  // without the board noticing, so keep looking at every block until it does.
  if (prio >= execution_priority()) return false;
  enter(e, return_addr);
  return true;
}

void Cpu::Impl::enter(int e, uint32_t return_addr) {
  static const int kRegs[8] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3,
                               UC_ARM_REG_R12, UC_ARM_REG_LR, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  uint32_t v[8];
  void *ptrs[8];
  for (int i = 0; i < 8; ++i) ptrs[i] = &v[i];
  uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 8);
  if (exc.nesting() == 0 && (read_reg(UC_ARM_REG_CONTROL) & 2u)) {
    return fail("exception entry from thread mode on the process stack is not modelled", 0,
                return_addr);
  }
  const uint32_t sp = v[6];
  const bool pad = (exc.ccr & kStkalign) && (sp & 4u);
  const uint32_t frame_at = (sp - 32u) & (pad ? ~7u : ~3u);
  uint8_t *frame = mem_ptr(frame_at, 32);
  uint32_t derived = 0;  // the CFSR bits of a fault on the way in
  if (!frame || frame_at < kRamBase) {
    // The push reaches no RAM (a stack pointer gone astray): a BusFault on stacking takes the
    // place of the exception being entered, which stays pending if it is an interrupt. In
    // HardFault or NMI, or with FAULTMASK set, the core locks up.
    exc.cfsr |= kCfsrStkerr;
    const int now = execution_priority();
    if (e <= kHardFault || now <= -1) {
      return lockup(kBusFault, return_addr,
                    std::string("BusFault stacking the frame for ") + exception_name(e) + " at " +
                        hex(frame_at));
    }
    if (exc.enabled(kBusFault) && exc.group_priority(exc.priority(kBusFault)) < now) {
      e = kBusFault;
    } else {
      e = kHardFault;
      exc.hfsr |= kHfsrForced;
    }
    derived = kCfsrStkerr;
  } else {
    const uint32_t xpsr =
        (v[7] & ~0x3FFu) | (static_cast<uint32_t>(exc.current()) & 0x1FFu) | (pad ? kFramePad : 0);
    const uint32_t words[8] = {v[0], v[1], v[2], v[3], v[4], v[5], return_addr & ~1u, xpsr};
    std::memcpy(frame, words, sizeof words);
  }
  const uint8_t *vp = code_ptr(exc.vtor + 4u * static_cast<uint32_t>(e), 4);
  if (!vp) {
    // A bus error on the vector read: HardFault with HFSR.VECTTBL, or lockup when it was
    // HardFault's own vector (or NMI's).
    const uint32_t at = exc.vtor + 4u * static_cast<uint32_t>(e);
    if (e > kHardFault && execution_priority() > -1) {
      exc.hfsr |= kHfsrVecttbl;
      e = kHardFault;
      vp = code_ptr(exc.vtor + 4u * kHardFault, 4);
    }
    if (!vp) {
      return lockup(e, return_addr,
                    std::string("the vector of ") + exception_name(e) + " at " + hex(at) +
                        " reads no memory");
    }
    derived = derived ? derived : kHfsrVecttbl;
  }
  uint32_t vector = 0;
  std::memcpy(&vector, vp, 4);

  const uint32_t exc_return = exc.nesting() == 0 ? kExcReturnThread : kExcReturnHandler;
  exc.enter(e);
  ++epoch;
  exc.mark_changed();  // another pending exception may still out-rank this one
  write_reg(UC_ARM_REG_SP, frame_at);
  write_reg(UC_ARM_REG_LR, exc_return);
  write_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(e));
  if (v[7] & kItMask)
    write_reg(UC_ARM_REG_XPSR, (v[7] & ~kItMask & ~0x1FFu) | static_cast<uint32_t>(e));
  write_reg(UC_ARM_REG_PC, vector | 1u);
  entries.push_back({e, instructions, sched.now()});
  pending_count = 0;
  if (on_entry) on_entry(e);
  if (derived) vector_catch(e, derived & ~kHfsrVecttbl);
  // A vector without the Thumb bit faults on the handler's first instruction (INVSTATE), with
  // that address stacked, as on silicon.
  if (!(vector & 1u) && !halted) raise_fault(kUsageFault, kCfsrInvstate, vector & ~1u);
}

void Cpu::Impl::exception_return(uint32_t exc_return) {
  const int nesting = exc.nesting();
  const bool to_thread = exc_return == kExcReturnThread;
  if (nesting == 0 || (exc_return != kExcReturnThread && exc_return != kExcReturnHandler) ||
      to_thread != (nesting == 1)) {
    // An EXC_RETURN the nesting does not allow (or one for the process stack, which the board
    // does not model): a UsageFault (INVPC) on the instruction that loaded it into PC.
    return raise_fault(kUsageFault, kCfsrInvpc, last_insn_addr());
  }
  const uint32_t sp = read_reg(UC_ARM_REG_SP);
  const uint8_t *frame = code_ptr(sp, 32);
  if (!frame || sp < kRamBase) return raise_fault(kBusFault, kCfsrUnstkerr, last_insn_addr());
  uint32_t w[8];
  std::memcpy(w, frame, sizeof w);
  const int e = exc.leave();
  ++epoch;
  wait_nseen = 0;  // the handler may have changed what a waiting loop polls
  static const int kRegs[6] = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                               UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
  void *ptrs[6];
  for (int i = 0; i < 6; ++i) ptrs[i] = &w[i];
  uc_reg_write_batch(uc, const_cast<int *>(kRegs), ptrs, 6);
  write_reg(UC_ARM_REG_XPSR, (w[7] & ~(kFramePad | 0x1FFu)) | static_cast<uint32_t>(exc.current()));
  write_reg(UC_ARM_REG_IPSR, static_cast<uint32_t>(exc.current()));
  write_reg(UC_ARM_REG_SP, sp + 32u + ((w[7] & kFramePad) ? 4u : 0u));
  write_reg(UC_ARM_REG_PC, w[6] | 1u);
  if (!entries.empty()) {
    const Entry en = entries.back();
    entries.pop_back();
    if (on_return)
      on_return(ExceptionRecord{e, en.time, sched.now(), instructions - en.instructions});
  }
}

void Cpu::Impl::halt(uint32_t pc, const std::string &reason) {
  halted = true;
  halt_info.pc = pc;
  halt_info.function = image ? image->function_at(pc) : "";
  halt_info.exception = exc.current();
  halt_info.exception_name = exception_name(exc.current());
  halt_info.reason = reason;
  request_stop(StopReason::kHalted, pc);
}

void Cpu::Impl::fail(const std::string &msg, uint32_t addr, uint32_t pc) {
  if (!failed) {
    failed = true;
    error = msg;
    error_addr = addr;
    error_pc = pc;
  }
  uc_emu_stop(uc);
}

void Cpu::Impl::after_wfi() {
  // Asleep until an exception can run: jump to the next event, or give up if none is left.
  while (!failed && !halted) {
    if (exc.highest_pending() != 0 &&
        exc.group_priority(exc.priority(exc.highest_pending())) < execution_priority()) {
      return;
    }
    const Picos next = std::min(sched.next_time(), stop_at);
    if (next == UINT64_MAX) {
      const uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1u;
      halted = true;
      halt_info = HaltInfo{};
      halt_info.pc = pc;
      halt_info.function = image ? image->function_at(pc) : "";
      halt_info.exception = exc.current();
      halt_info.exception_name = exception_name(exc.current());
      halt_info.reason = "sleeps with nothing left to wake it";
      return;
    }
    skip_to(next);
    const bool event = sched.next_time() <= sched.now();
    sched.run_until(sched.now());
    ++epoch;
    if (event) note_events_ran();
    if (sched.now() >= stop_at) {
      asleep = true;  // still asleep unless an exception can run: the next run looks again
      return;
    }
  }
}

StopReason Cpu::Impl::run(Picos until, const std::function<bool()> &c, Picos every) {
  if (failed) throw RunError(error, error_addr, error_pc);
  if (halted) {
    // A halted core spins for good; the peripherals and the outside world carry on.
    sched.run_until(std::min(until, soft_stop));
    return StopReason::kHalted;
  }
  ++epoch;  // anything may have changed from outside since the last run
  drop_stale_code();
  // (a step keeps them: GDB steps over a watch stop with its points removed, then inserts them)
  if (parked_watches && step_hook == 0) drop_parked_watches();
  stop_at = until;
  cond = c ? &c : nullptr;
  check_every = every ? every : 1;
  next_check = sched.now();
  set_horizon();
  breakpoint_skip = read_reg(UC_ARM_REG_PC) & ~1u;
  debug_run_start();
  watch_mode = WatchMode::kOff;
  if (asleep) {
    asleep = false;
    after_wfi();
    if (halted) return StopReason::kHalted;
  }
  // The block ran up to the instruction at pc, which did not run: count only that part.
  auto ran_up_to = [this](uint32_t at) {
    const uint8_t *code = code_ptr(cur_block, at - cur_block);
    pending_count = code && at >= cur_block ? thumb::count_instructions(code, at - cur_block) : 0;
    commit();
  };
  // After a fault: the handler runs next, unless the core locked up or a vector catch halted
  // it there.
  auto after_fault = [this]() -> std::optional<StopReason> {
    if (failed) throw RunError(error, error_addr, error_pc);
    if (halted) return StopReason::kHalted;
    if (stop_requested) {
      if (stop_pc != 0) write_reg(UC_ARM_REG_PC, stop_pc | 1u);
      return stop_reason;
    }
    return std::nullopt;
  };
  for (;;) {
    if (sched.now() >= stop_at) return StopReason::kTimeReached;
    stop_requested = false;
    stop_in_intr = false;
    stop_pc = 0;
    code_hook_stop = false;
    bad_access = false;
    const uint32_t start = read_reg(UC_ARM_REG_PC);
    sync_trap_hook();
    if ((start & ~1u) == 0xFFFFFFFEu) {
      // Resumed where lockup left the core (a debugger's halt ended it): the fetch from the
      // execute-never system space faults again.
      fetch_fault(0xFFFFFFFEu);
      if (auto r = after_fault()) return *r;
      continue;
    }
    if (!(read_reg(UC_ARM_REG_XPSR) & (1u << 24))) {
      // EPSR.T clear (a reset vector without the Thumb bit): the M3 executes nothing in that
      // state, the first instruction faults (INVSTATE). Unicorn would spin translating it.
      raise_fault(kUsageFault, kCfsrInvstate, start & ~1u);
      if (auto r = after_fault()) return *r;
      continue;
    }
    translated = true;
    const uc_err err = uc_emu_start(uc, start | 1u, 0, 0, 0);
    if (watch_mode == WatchMode::kSuppress) return finish_watch_stop();
    if (failed) {
      commit();
      throw RunError(error, error_addr, error_pc);
    }
    if (err == UC_ERR_OK && stop_requested) {
      // A stop asked for from the block hook leaves the block unexecuted, and Unicorn 2.0.1
      // puts PC back to that block's start only while no code hook exists at all (it assumes
      // a code hook has kept PC current, which one bounded to other addresses has not): with a
      // breakpoint, watchpoint, single step or instruction observer set, PC would still hold
      // wherever it was last written, and the next run would start there with the registers
      // of the stopped block's code.
      if (stop_pc != 0) {
        write_reg(UC_ARM_REG_PC, stop_pc | 1u);
      } else if (code_hook_stop) {
        recount_to_pc();
      }
      if (locked) write_reg(UC_ARM_REG_PC, 0xFFFFFFFFu);  // lockup's 0xFFFFFFFE
      commit();
      if (trap_pc != 0) {
        // The trap hook stopped before a division by zero or an unaligned access.
        const uint32_t at = trap_pc;
        trap_pc = 0;
        stop_requested = false;
        stop_pc = 0;
        raise_fault(kUsageFault, trap_bits, at);
        if (auto r = after_fault()) return *r;
        continue;
      }
      if (reset_pending) {
        reset_pending = false;
        if (system_reset && !exc.core_reset_only)
          system_reset();
        else
          core_reset();
        continue;
      }
      if (stop_reason == StopReason::kTimeReached) continue;  // the loop head decides
      return stop_reason;
    }
    const uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1u;
    if (err == UC_ERR_OK) {
      // uc_emu_start returns by itself only after WFI/WFE, with PC past the instruction.
      commit();
      after_wfi();
      if (halted) return StopReason::kHalted;
      continue;
    }
    if (err == UC_ERR_INSN_INVALID) {
      ran_up_to(pc);
      // With EPSR.T clear (a branch to an even address) nothing executes: INVSTATE.
      const bool thumb = (read_reg(UC_ARM_REG_XPSR) & (1u << 24)) != 0;
      raise_fault(kUsageFault, thumb ? kCfsrUndefinstr : kCfsrInvstate, pc);
      if (auto r = after_fault()) return *r;
      continue;
    }
    if (bad_access && !bad_fetch && !strict_bus) {
      // Unicorn stops at the access with the registers as the instructions before it left
      // them: the fault is precise, its stacked PC the load or store.
      // Unicorn leaves PC at the block's start: the access's own instruction is found by
      // decoding the block against the registers, which hold what ran before it.
      const uint32_t at = locate_pc(bad_addr, bad_write);
      ran_up_to(at);
      data_bus_fault(bad_addr, at);
      if (auto r = after_fault()) return *r;
      continue;
    }
    if (bad_access && bad_fetch && !strict_bus) {
      commit();
      fetch_fault(bad_addr);
      if (auto r = after_fault()) return *r;
      continue;
    }
    if (bad_access && !bad_fetch) {
      pending_count = 0;
      access_error(bad_addr, bad_size, bad_write,
                   bad_prot ? "the memory map forbids this access to" : "no model owns");
      throw RunError(error, error_addr, error_pc);
    }
    if (bad_access && bad_fetch) {
      fail("instruction fetch at " + hex(bad_addr) + ": nothing executable is mapped there",
           bad_addr, bad_addr);
      throw RunError(error, error_addr, error_pc);
    }
    fail(std::string("emulation stopped: ") + uc_strerror(err) + " at PC " + hex(pc), 0, pc);
    throw RunError(error, error_addr, error_pc);
  }
}

}  // namespace vboard
