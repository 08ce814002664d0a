// The core's debug support: breakpoints anywhere in a block, data watchpoints on RAM, flash and
// peripheral registers, single steps with or without pending interrupts, and the debug port's
// view of memory. Unicorn calls a bounded hook only for the addresses it covers, so nothing
// here costs anything while no breakpoint or watchpoint is set.
#include <algorithm>
#include <cstring>

#include "cpu_impl.h"
#include "flash.h"
#include "thumb.h"

namespace vboard {

namespace {

void flush(Cpu::Impl &c) {
  // Hooks are compiled into the translated code: drop it so that new hooks take effect and
  // removed ones cost nothing.
  if (c.translated) uc_ctl_flush_tlb(c.uc);
  c.translated = false;
}

// A breakpoint's hook is bounded to its address, and Unicorn compiles it only into the blocks
// that cover that address: dropping those is enough. Flushing everything instead clears the
// whole translation buffer, a third of a second the first time (its pages are touched then),
// and seconds on a loaded machine, for each breakpoint GDB inserts or removes.
void retranslate(const Cpu::Impl &c, uint32_t addr) {
  if (c.translated) uc_ctl_remove_cache(c.uc, addr, uint64_t{addr} + 4u);
}

// Whether a code hook fires for nothing: in the rest of a block after a watchpoint hit, whose
// effects are dropped, or in the replay of the access alone.
bool serving_watch(const Cpu::Impl &c) {
  return c.watch_mode == Cpu::Impl::WatchMode::kSuppress ||
         c.watch_mode == Cpu::Impl::WatchMode::kReplay;
}

void hook_breakpoint(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  // The instruction a run starts on is the one the debugger continues from: it runs.
  if (serving_watch(*c) || (addr == c->run_start_pc && c->blocks_in_run <= 1)) return;
  // A watchpoint hit earlier in the block stays the reason (both would be set on silicon).
  if (c->watch_mode == Cpu::Impl::WatchMode::kOff) c->debug_stop = DebugStop{};
  c->debug_stop_at(addr);
}

void hook_step(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  // The first instruction is the stepped one, unless an exception was entered before it (the
  // step then ends at the handler's first instruction).
  if (serving_watch(*c) || (++c->step_calls == 1 && addr == c->run_start_pc)) return;
  if (c->watch_mode == Cpu::Impl::WatchMode::kOff) c->debug_stop = DebugStop{};
  c->debug_stop_at(addr);
}

// At every instruction while watchpoints exist: the instruction before made a watched access.
void hook_watch_step(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  if (!c->watch_hit || serving_watch(*c)) return;
  c->watch_hit = false;
  c->debug_stop_at(static_cast<uint32_t>(address));
}

// A load from host memory (SRAM, flash, a mirrored page) under a read or access watch: its
// stores and peripheral loads are the access paths' (watch_access()).
void hook_watch(uc_engine *, uc_mem_type, uint64_t address, int size, int64_t, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  if (serving_watch(*c) || c->watch_mode == Cpu::Impl::WatchMode::kLate) return;
  for (const Cpu::Impl::Watch &w : c->watches) {
    const bool overlaps = addr < w.addr + w.len && w.addr < addr + static_cast<uint32_t>(size);
    if (w.hook != 0 && !w.parked && overlaps && !c->watch_hit) {
      c->watch_hit = true;
      c->debug_stop = DebugStop{true, w.kind, std::max(addr, w.addr)};
    }
  }
}

uc_hook add_hook(Cpu::Impl &c, int type, void *fn, uint64_t lo, uint64_t hi) {
  uc_hook h = 0;
  const uc_err e = uc_hook_add(c.uc, &h, type, fn, &c, lo, hi);
  if (e != UC_ERR_OK)
    throw std::runtime_error(std::string("unicorn: debug hook: ") + uc_strerror(e));
  return h;
}

}  // namespace

void Cpu::Impl::debug_stop_at(uint32_t addr) {
  // Unicorn calls no code hook after the one that stopped the run: the seek's, added after a
  // breakpoint's (a point set again in the replay before the seek began), would miss the hit
  // there, and a continue in the past would not find the stop it is looking for. The stop's
  // reason stays the hook's.
  if (seek && seek_last != addr) {
    const DebugStop why = debug_stop;
    seek_visit(addr);
    debug_stop = why;
  }
  // The block's instructions were counted as a whole at its start; only those before addr ran.
  const uint8_t *code = code_ptr(cur_block, cur_size);
  if (code && addr >= cur_block && addr < cur_block + cur_size) {
    pending_count = thumb::count_instructions(code, addr - cur_block);
  } else {
    pending_count = 0;
  }
  code_hook_stop = true;
  request_stop(StopReason::kBreakpoint);
}

void Cpu::Impl::recount_to_pc() {
  // With two code hooks in a block (a step's and a breakpoint's, or an observer's) Unicorn
  // skips the hooks of the instruction after an IT block once a stop is pending, so the last
  // hook that asked may sit inside the IT block; PC, which the hooked code keeps, says where
  // the core stopped.
  const uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1u;
  const uint8_t *code = code_ptr(cur_block, cur_size);
  if (code && pc >= cur_block && pc <= cur_block + cur_size)
    pending_count = thumb::count_instructions(code, pc - cur_block);
}

void Cpu::Impl::debug_rehook(bool translation_changed) {
  const bool hooked =
      std::any_of(watches.begin(), watches.end(), [](const Watch &w) { return w.hook != 0; });
  if (hooked && !watch_step_hook) {
    watch_step_hook =
        add_hook(*this, UC_HOOK_CODE, reinterpret_cast<void *>(hook_watch_step), 1, 0);
  } else if (!hooked && watch_step_hook) {
    uc_hook_del(uc, watch_step_hook);
    watch_step_hook = 0;
  }
  // Breakpoints need no look at every block: their hooks sit in the blocks that hold them, and
  // a pass that repeats has run through them once already (see on_block()).
  // Watches on the access paths need neither: a pass with a watched access stops on it.
  // The history's seek counts every instruction: no pass may repeat unseen while it is set.
  debug_armed = watch_step_hook != 0 || step_hook != 0 || seek_hook != 0;
  watching = std::any_of(watches.begin(), watches.end(), [](const Watch &w) { return !w.parked; });
  parked_watches =
      std::any_of(watches.begin(), watches.end(), [](const Watch &w) { return w.parked; });
  watch_hit = false;
  if (translation_changed) flush(*this);
}

void Cpu::add_breakpoint(uint32_t addr) {
  Impl &c = *impl_;
  addr &= ~1u;
  for (const auto &b : c.breakpoints) {
    if (b.first == addr) return;
  }
  c.breakpoints.emplace_back(
      addr, add_hook(c, UC_HOOK_CODE, reinterpret_cast<void *>(hook_breakpoint), addr, addr));
  retranslate(c, addr);
  c.debug_rehook(false);
}

void Cpu::remove_breakpoint(uint32_t addr) {
  Impl &c = *impl_;
  addr &= ~1u;
  auto it = std::find_if(c.breakpoints.begin(), c.breakpoints.end(),
                         [addr](const auto &b) { return b.first == addr; });
  if (it == c.breakpoints.end()) return;
  uc_hook_del(c.uc, it->second);
  c.breakpoints.erase(it);
  retranslate(c, addr);
  c.debug_rehook(false);
}

void Cpu::add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  Impl &c = *impl_;
  if (len == 0) len = 1;
  for (Impl::Watch &w : c.watches) {
    if (w.parked && w.addr == addr && w.len == len && w.kind == kind) {
      w.parked = false;  // its hook is still in place: no flush
      return c.debug_rehook(false);
    }
  }
  // Stores, and loads from peripheral pages, reach the board whatever is translated. Loads
  // from host memory take Unicorn's inline path: only a read hook sees them, and any memory
  // hook sends every load and store of code translated from then on through the slow path,
  // so its coming and going flushes all translated code.
  uc_hook h = 0;
  if (kind != WatchKind::kWrite && !c.loads_reach_board(addr, len)) {
    // Unicorn matches a hook's range against the access's first byte only: start three bytes
    // early so that a word access overlapping the watched bytes is seen too.
    const uint64_t lo = addr >= 3 ? addr - 3u : 0u;
    h = add_hook(c, UC_HOOK_MEM_READ, reinterpret_cast<void *>(hook_watch), lo,
                 uint64_t{addr} + len - 1);
  }
  c.watches.push_back({addr, len, kind, h, false});
  c.debug_rehook(h != 0);
}

void Cpu::remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind) {
  Impl &c = *impl_;
  if (len == 0) len = 1;
  auto it = std::find_if(c.watches.begin(), c.watches.end(), [&](const Impl::Watch &w) {
    return !w.parked && w.addr == addr && w.len == len && w.kind == kind;
  });
  if (it == c.watches.end()) return;
  // GDB removes every point at each stop and inserts them again before it resumes: a read
  // hook waits for that until the next run (drop_parked_watches()), as its going and coming
  // would flush all translated code twice for each stop.
  if (it->hook != 0) {
    it->parked = true;
  } else {
    c.watches.erase(it);
  }
  c.debug_rehook(false);
}

void Cpu::Impl::drop_parked_watches() {
  for (const Watch &w : watches) {
    if (w.parked) uc_hook_del(uc, w.hook);
  }
  watches.erase(
      std::remove_if(watches.begin(), watches.end(), [](const Watch &w) { return w.parked; }),
      watches.end());
  debug_rehook(true);
}

void Cpu::clear_debug() {
  Impl &c = *impl_;
  for (const auto &b : c.breakpoints) {
    uc_hook_del(c.uc, b.second);
    retranslate(c, b.first);
  }
  bool hooked = false;
  for (const Impl::Watch &w : c.watches) {
    if (w.hook != 0) uc_hook_del(c.uc, w.hook);
    hooked = hooked || w.hook != 0;
  }
  c.breakpoints.clear();
  c.watches.clear();
  c.debug_rehook(hooked);
}

bool Cpu::debug_armed() const {
  return !impl_->breakpoints.empty() || impl_->watching;
}

StopReason Cpu::step(bool take_irqs) {
  Impl &c = *impl_;
  // The run starts with the block at PC; any other block starts with the block hook, where
  // on_block() ends the step. So the hook only needs to sit in the block that starts at PC:
  // it sees the stepped instruction and stops at the next one, or after an IT block (which
  // cannot be stopped inside) at the first one after it. Only that block is translated again,
  // and Unicorn drops it once more when the hook goes, where a flush of all translated code
  // took a sixth of a second on a loaded machine.
  const uint32_t pc = c.read_reg(UC_ARM_REG_PC) & ~1u;
  constexpr uint32_t kStepSpan = 24;  // an IT and four 32-bit instructions after a wide one
  c.step_hook = add_hook(c, UC_HOOK_CODE, reinterpret_cast<void *>(hook_step), pc, pc + kStepSpan);
  if (c.translated) uc_ctl_remove_cache(c.uc, pc, uint64_t{pc} + 2u);
  c.step_calls = 0;
  c.irq_hold = !take_irqs;
  c.debug_rehook(false);
  auto done = [&c] {
    uc_hook_del(c.uc, c.step_hook);
    c.step_hook = 0;
    c.step_calls = -1;
    c.irq_hold = false;
    c.debug_rehook(false);
  };
  StopReason r;
  try {
    // One instruction, or a sleep (WFI, an idle `b .`) up to the next event.
    r = c.run(c.sched.now() + kPicosPerSecond, nullptr, 0);
  } catch (...) {
    done();
    throw;
  }
  done();
  return r;
}

const DebugStop &Cpu::last_stop() const {
  return impl_->debug_stop;
}

bool Cpu::debug_read(uint32_t addr, uint8_t *out, uint32_t len) {
  Impl &c = *impl_;
  if (len == 0) return true;
  // A read of the flash array waits for the controller's operation in progress. With read
  // protection on, the debug port reads no flash at all: the bus answers with an error.
  if (c.fpec && addr - kRamBase >= kRamSize && c.code_ptr(addr, len)) {
    if (c.fpec->read_protected()) return false;
    c.fpec->finish_pending();
  }
  if (const uint8_t *p = c.code_ptr(addr, len)) {
    std::memcpy(out, p, len);
    return true;
  }
  if (uint64_t{addr} + len > 0x100000000ull) return false;
  // Registers: whole aligned words, as the debug port's 32-bit accesses read them.
  std::vector<uint8_t> buf(len);
  for (uint32_t i = 0; i < len;) {
    const uint32_t a = addr + i;
    const uint32_t word = a & ~3u;
    const MmioPage::Owned *o = c.owner(word);
    if (!c.answers(word)) return false;
    uint32_t v = 0;  // what the chip answers where the board has no model
    if (o && (!o->gated || c.bus->responds(o->model))) {
      try {
        v = o->model->read(word - o->base, 4);
      } catch (const std::exception &) {
        return false;
      }
    }
    for (uint32_t b = a - word; b < 4 && i < len; ++b, ++i)
      buf[i] = static_cast<uint8_t>(v >> (8 * b));
  }
  std::memcpy(out, buf.data(), len);
  return true;
}

bool Cpu::debug_write(uint32_t addr, const uint8_t *data, uint32_t len) {
  Impl &c = *impl_;
  if (len == 0) return true;
  if (addr - kRamBase < kRamSize && len <= kRamSize - (addr - kRamBase)) {
    std::memcpy(c.ram.data() + (addr - kRamBase), data, len);
    // Code the core ran from there is translated again before it runs next.
    const uint32_t first = (addr - kRamBase) >> 10, last = (addr - kRamBase + len - 1) >> 10;
    for (uint32_t page = first; page <= last; ++page) c.ram_code_stale |= c.ram_code & (1u << page);
    return true;
  }
  if (c.code_ptr(addr, len)) {
    // The flash array takes half-words through its controller (FLASH_CR.PG), nothing else. A
    // write of one or four bytes is one access of that width, as the AHB-AP's byte and word
    // transfers make it, and the controller answers it with a bus error; longer ones (a GDB
    // packet) go in half-words, as a probe's flash routine writes them.
    if (!c.fpec || (len % 2 != 0 && len != 1)) return false;
    struct DebugAccess {
      Flash *f;
      ~DebugAccess() { f->set_debug_access(false); }
    } scope{c.fpec};
    c.fpec->set_debug_access(true);
    if (len == 1 || len == 4) {
      uint32_t v = 0;
      std::memcpy(&v, data, len);
      return c.flash_store(addr, len, v) && !c.failed;
    }
    for (uint32_t i = 0; i < len; i += 2) {
      const uint32_t v = data[i] | static_cast<uint32_t>(data[i + 1]) << 8;
      if (!c.flash_store(addr + i, 2, v)) return false;
    }
    return !c.failed;
  }
  // Operations the debug port starts on the flash controller complete while the core is held.
  struct DebugAccess {
    Flash *f;
    ~DebugAccess() {
      if (f) f->set_debug_access(false);
    }
  } scope{c.fpec};
  if (c.fpec) c.fpec->set_debug_access(true);
  // A register write must be one naturally aligned access of 1, 2 or 4 bytes, or whole words.
  const bool single = (len == 1 || len == 2 || len == 4) && addr % len == 0;
  if (!single && (addr % 4 != 0 || len % 4 != 0)) return false;
  const uint32_t width = single ? len : 4;
  for (uint32_t i = 0; i < len; i += width) {
    if (!c.answers(addr + i)) return false;
  }
  for (uint32_t i = 0; i < len; i += width) {
    const MmioPage::Owned *o = c.owner(addr + i);
    uint32_t v = 0;
    std::memcpy(&v, data + i, width);
    if (!o || (o->gated && !c.bus->responds(o->model))) continue;  // no model, clock off: dropped
    try {
      o->model->write(addr + i - o->base, v, width);
    } catch (const std::exception &) {
      return false;
    }
  }
  if (c.exc.reset_requested) {
    // AIRCR.SYSRESETREQ (or VECTRESET, the core alone) from the debug port: the reset happens
    // now, not at the core's next instruction, which a halted core would never reach.
    if (c.system_reset && !c.exc.core_reset_only)
      c.system_reset();
    else
      c.core_reset();
  }
  return true;
}

uint32_t Cpu::msp() {
  return impl_->read_reg(UC_ARM_REG_MSP);
}
uint32_t Cpu::psp() {
  return impl_->read_reg(UC_ARM_REG_PSP);
}
void Cpu::set_msp(uint32_t v) {
  impl_->write_reg(UC_ARM_REG_MSP, v);
}
void Cpu::set_psp(uint32_t v) {
  impl_->write_reg(UC_ARM_REG_PSP, v);
}

}  // namespace vboard
