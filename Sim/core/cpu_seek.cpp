// Exact places in the instruction stream for the debugger's history: a code hook over every
// address that stops a run at a given instruction count, and notes (without stopping) where
// given code ran and given data was accessed. Nothing here runs while no seek is set.
#include <cstdio>
#include <cstring>

#include "cpu_impl.h"
#include "thumb.h"

namespace vboard {

namespace {

void note(const Cpu::Impl &c, const SeekHit &h) {
  if (h.before >= c.seek->note_from) c.seek->hits.push_back(h);
}

void hook_seek_code(uc_engine *, uint64_t address, uint32_t, void *user) {
  static_cast<Cpu::Impl *>(user)->seek_visit(static_cast<uint32_t>(address));
}

void hook_seek_data(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t,
                    void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  const bool write = type == UC_MEM_WRITE;
  for (const Seek::Data &d : c->seek->data) {
    const bool kind_ok = d.kind == WatchKind::kAccess || (d.kind == WatchKind::kWrite) == write;
    const bool overlaps = addr < d.addr + d.len && d.addr < addr + static_cast<uint32_t>(size);
    if (!kind_ok || !overlaps || c->seek_access) continue;
    c->seek_access = true;
    note(*c,
         SeekHit{c->position_at(c->seek_last), UINT64_MAX, true, d.kind, std::max(addr, d.addr)});
  }
}

}  // namespace

void Cpu::Impl::seek_visit(uint32_t addr) {
  Seek &s = *seek;
  // The pending data hit ends here: this is where a watchpoint stops going forward.
  if (seek_access) {
    seek_access = false;
    const uint64_t after = position_at(addr);
    for (size_t i = s.hits.size(); i-- > 0 && s.hits[i].after == UINT64_MAX;)
      s.hits[i].after = after;
  }
  seek_last = addr;
  // Only the block that reaches the target needs its place counted.
  const bool reaches = instructions + pending_count >= s.stop_at;
  bool code = false;
  for (uint32_t a : s.code) code = code || a == addr;
  if (!reaches && !code) return;
  const uint64_t here = position_at(addr);
  if (here >= s.stop_at) {
    debug_stop = DebugStop{};
    debug_stop_at(addr);
    return;
  }
  if (code) note(*this, SeekHit{here, here, false, WatchKind::kWrite, addr});
}

uint64_t Cpu::Impl::position_at(uint32_t addr) const {
  if (addr <= cur_block || addr >= cur_block + cur_size) return instructions;
  const uint8_t *code = code_ptr(cur_block, cur_size);
  return instructions + (code ? thumb::count_instructions(code, addr - cur_block) : 0);
}

bool Cpu::debug_read_pure(uint32_t addr, uint32_t len) {
  Impl &c = *impl_;
  if (len == 0 || c.code_ptr(addr, len)) return true;
  if (uint64_t{addr} + len > 0x100000000ull) return true;  // refused: nothing is read
  // Counted in 64 bits: a read that ends at the top of the address space (GDB unwinding a
  // frame whose LR is 0xFFFFFFFF reads 0xFFFFFFFB) must not wrap round to 0.
  const uint64_t end = uint64_t{addr} + len;
  for (uint64_t w = addr & ~3u; w < end; w += 4) {
    const uint32_t word = static_cast<uint32_t>(w);
    const MmioPage::Owned *o = c.owner(word);
    if (!o || (o->gated && !c.bus->responds(o->model))) continue;
    const uint32_t off = word - o->base;
    uint32_t lo = 0, hi = 0;
    const Picos now = c.sched.now();
    if (o->model->read_mirror() || o->model->read_steady(off) ||
        o->model->read_range(off, now, now, lo, hi))
      continue;
    return false;
  }
  return true;
}

void Cpu::set_seek(Seek *seek) {
  Impl &c = *impl_;
  if (c.seek_hook) {
    uc_hook_del(c.uc, c.seek_hook);
    c.seek_hook = 0;
  }
  for (uc_hook h : c.seek_data_hooks) uc_hook_del(c.uc, h);
  c.seek_data_hooks.clear();
  c.seek = seek;
  c.seek_access = false;
  if (seek) {
    auto add = [&c](int type, void *fn, uint64_t lo, uint64_t hi) {
      uc_hook h = 0;
      if (uc_hook_add(c.uc, &h, type, fn, &c, lo, hi) != UC_ERR_OK)
        throw std::runtime_error("unicorn: the history's seek hook could not be added");
      return h;
    };
    c.seek_hook = add(UC_HOOK_CODE, reinterpret_cast<void *>(hook_seek_code), 1, 0);
    for (const Seek::Data &d : seek->data) {
      const int type = d.kind == WatchKind::kWrite  ? UC_HOOK_MEM_WRITE
                       : d.kind == WatchKind::kRead ? UC_HOOK_MEM_READ
                                                    : UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE;
      // A hook's range is matched against an access's first byte: start three bytes early.
      const uint64_t lo = d.addr >= 3 ? d.addr - 3u : 0u;
      c.seek_data_hooks.push_back(add(type, reinterpret_cast<void *>(hook_seek_data), lo,
                                      uint64_t{d.addr} + (d.len ? d.len : 1) - 1));
    }
  }
  // The hooks are compiled into translated code: drop what was translated from flash (and its
  // alias) and RAM, where all code lives, rather than the whole translation buffer, whose
  // flush writes all of it (a third of a second on a board just built).
  c.debug_rehook(false);
  if (c.translated) {
    uc_ctl_remove_cache(c.uc, 0, kFlashSize);
    uc_ctl_remove_cache(c.uc, kFlashBase, uint64_t{kFlashBase} + kFlashSize);
    uc_ctl_remove_cache(c.uc, kRamBase, uint64_t{kRamBase} + kRamSize);
  }
}

}  // namespace vboard
