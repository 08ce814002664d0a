// The core's memory map: flash and its boot alias, SRAM, the bit-band aliases and the
// peripheral pages, with the accesses that reach the models and the errors for those none owns.
#include <cstdio>
#include <cstring>

#include "cpu_impl.h"
#include "flash.h"
#include "thumb.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

constexpr uint32_t kPage = 0x400;  // Unicorn's ARM target page: the mapping granule
// Bit-band regions: each word of the alias maps one bit of the SRAM or peripheral region.
constexpr uint32_t kRamAlias = 0x22000000u;
constexpr uint32_t kPeriphBase = 0x40000000u;
constexpr uint32_t kPeriphAlias = 0x42000000u;
constexpr uint32_t kPeriphAliasSize = 0x02000000u;

void check(uc_err e, const char *what) {
  if (e != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
  }
}

uint64_t ram_alias_read(uc_engine *, uint64_t off, unsigned, void *user) {
  const auto *c = static_cast<Cpu::Impl *>(user);
  return (c->ram[off >> 5] >> ((off >> 2) & 7u)) & 1u;
}

void ram_alias_write(uc_engine *, uint64_t off, unsigned, uint64_t value, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  if (c->watching && c->watch_access(kRamAlias + static_cast<uint32_t>(off), 4, true, value))
    return;
  const uint8_t bit = static_cast<uint8_t>(1u << ((off >> 2) & 7u));
  const uint8_t old = c->ram[off >> 5];
  if (value & 1u)
    c->ram[off >> 5] |= bit;
  else
    c->ram[off >> 5] &= static_cast<uint8_t>(~bit);
  if (c->ram[off >> 5] != old) c->note_ram(static_cast<uint32_t>(off >> 5), old);
}

uint64_t page_read(uc_engine *, uint64_t off, unsigned size, void *user) {
  auto *p = static_cast<MmioPage *>(user);
  const uint32_t addr = p->base + static_cast<uint32_t>(off);
  return p->cpu->periph_read(p->owner(addr), addr, size);
}

void page_write(uc_engine *, uint64_t off, unsigned size, uint64_t value, void *user) {
  auto *p = static_cast<MmioPage *>(user);
  const uint32_t addr = p->base + static_cast<uint32_t>(off);
  p->cpu->periph_write(p->owner(addr), addr, static_cast<uint32_t>(value), size);
}

// A bit-band access to a peripheral is a read-modify-write of the word holding the bit.
uint64_t periph_alias_read(uc_engine *, uint64_t off, unsigned, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const uint32_t word = kPeriphBase + ((static_cast<uint32_t>(off) >> 5) & ~3u);
  return (c->periph_read(c->owner(word), word, 4) >> ((off >> 2) & 31u)) & 1u;
}

void periph_alias_write(uc_engine *, uint64_t off, unsigned, uint64_t value, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const uint32_t word = kPeriphBase + ((static_cast<uint32_t>(off) >> 5) & ~3u);
  const uint32_t bit = 1u << ((off >> 2) & 31u);
  const MmioPage::Owned *owner = c->owner(word);
  const uint32_t old = c->periph_read(owner, word, 4);
  if (c->failed) return;
  c->periph_write(owner, word, (value & 1u) ? (old | bit) : (old & ~bit), 4);
}

}  // namespace

void Cpu::Impl::map_memory() {
  // One host buffer behind flash and its boot alias at 0 (BOOT0 low boots from flash).
  for (uint32_t at : {kFlashBase, 0u}) {
    check(uc_mem_map_ptr(uc, at, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()),
          "map flash");
  }
  // SRAM is the host buffer, held read-only inside Unicorn: loads then take the emulator's
  // inline fast path (about 1 ns), and each store arrives at ram_store() through the
  // write-protection hook (about 30 ns), after which Unicorn discards it. Writable RAM would
  // send every store through Unicorn 2.0.1's dirty-page tracking (about 170 ns), and a
  // uc_mmio_map region costs about 45 ns for every load and store alike. Only uc_mem_protect
  // marks the region read-only inside QEMU; the permission given to uc_mem_map_ptr alone still
  // takes the dirty-tracking path. SRAM is executable, as on the chip (a debugger's loader runs
  // there); a store into a page code ran from drops that page's translations before the next
  // run (drop_stale_code()).
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_EXEC, ram.data()), "map RAM");
  check(uc_mem_protect(uc, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_EXEC), "protect RAM");
  check(uc_mmio_map(uc, kRamAlias, static_cast<size_t>(kRamSize) * 32, ram_alias_read, this,
                    ram_alias_write, this),
        "map RAM bit-band");
  check(uc_mmio_map(uc, kPeriphAlias, kPeriphAliasSize, periph_alias_read, this, periph_alias_write,
                    this),
        "map peripheral bit-band");
}

void Cpu::Impl::map_peripherals(SystemBus &b) {
  bus = &b;
  std::vector<Peripheral *> all = b.peripherals();
  // The debug unit's windows come before the SCS they sit inside, so that they own their
  // addresses there. Neither is behind a clock gate.
  std::vector<Peripheral *> ungated = dbg->windows();
  ungated.push_back(&scs);
  all.insert(all.end(), ungated.begin(), ungated.end());
  auto gated = [&ungated](const Peripheral *p) {
    return std::find(ungated.begin(), ungated.end(), p) == ungated.end();
  };
  // A model that keeps a copy of what its reads return and owns its 1 KiB page alone is mapped
  // as host memory, read-only inside Unicorn as SRAM is: its loads then run at memory speed
  // instead of costing about 45 ns each through a uc_mmio_map callback, and its stores still
  // reach write() through the write-protection hook (mirror_store()).
  auto alone = [&all](const Peripheral *p) {
    for (const Peripheral *q : all) {
      if (q != p && q->base() < p->base() + kPage && p->base() < q->base() + q->size())
        return false;
    }
    return true;
  };
  for (Peripheral *p : all) {
    if (auto *f = dynamic_cast<Flash *>(p)) {
      fpec = f;
      f->attach_array(flash.data(), kFlashSize, [this](uint32_t off, uint32_t len) {
        stale_lo = std::min(stale_lo, off);
        stale_hi = std::max(stale_hi, off + len);
        // The array no longer holds the image the waiting loop was found in.
        wait_span = 0;
      });
      // Read protection guards every page in debug mode, which halting debug turns on.
      f->set_debug_mode([this] { return dbg->debug_enabled(); });
    }
  }
  for (Peripheral *p : all) {
    const uint8_t *copy = p->read_mirror();
    if (!copy || p->base() % kPage != 0 || p->size() != kPage || !alone(p)) continue;
    pages.push_back(std::make_unique<MmioPage>(MmioPage{this, p->base(), {}}));
    pages.back()->owners.push_back({p->base(), p->size(), p, gated(p)});
    mirrors.push_back(pages.back().get());
    // Unicorn only reads the buffer: stores are discarded once the hook has taken them.
    void *host = const_cast<uint8_t *>(copy);
    check(uc_mem_map_ptr(uc, p->base(), kPage, UC_PROT_READ, host), "map peripheral copy");
    check(uc_mem_protect(uc, p->base(), kPage, UC_PROT_READ), "protect peripheral copy");
  }
  for (Peripheral *p : all) {
    auto copied = [p](const MmioPage *m) { return m->owners[0].model == p; };
    if (std::any_of(mirrors.begin(), mirrors.end(), copied)) continue;
    for (uint32_t a = p->base() & ~(kPage - 1); a < p->base() + p->size(); a += kPage) {
      MmioPage *page = nullptr;
      for (auto &q : pages) {
        if (q->base == a) page = q.get();
      }
      if (!page) {
        pages.push_back(std::make_unique<MmioPage>(MmioPage{this, a, {}}));
        page = pages.back().get();
        check(uc_mmio_map(uc, a, kPage, page_read, page, page_write, page), "map peripheral");
      }
      page->owners.push_back({p->base(), p->size(), p, gated(p)});
    }
  }
  // The pages the chip answers without a model: every access there is a hole, read as 0.
  for (const auto &[lo, hi] : b.unmodelled_ranges()) {
    for (uint32_t a = lo & ~(kPage - 1); a < hi; a += kPage) {
      if (std::any_of(pages.begin(), pages.end(), [a](const auto &q) { return q->base == a; }))
        continue;
      pages.push_back(std::make_unique<MmioPage>(MmioPage{this, a, {}}));
      MmioPage *page = pages.back().get();
      check(uc_mmio_map(uc, a, kPage, page_read, page, page_write, page), "map unmodelled page");
    }
  }
}

bool Cpu::Impl::mirror_store(uint32_t addr, unsigned size, uint64_t value) {
  for (const MmioPage *m : mirrors) {
    if (addr - m->base >= kPage) continue;
    const MmioPage::Owned &o = m->owners[0];
    const uint32_t v = size >= 4 ? static_cast<uint32_t>(value)
                                 : static_cast<uint32_t>(value) & ((1u << (8 * size)) - 1);
    periph_write(&o, addr, v, size);
    if (!failed && !o.model->read_mirror()) {
      fail(std::string(o.model->name()) +
               ": not implemented: after this write the next read has a side effect, which the "
               "copy of the block the core reads cannot follow",
           addr, locate_pc(addr, true));
    }
    return true;
  }
  return false;
}

bool Cpu::Impl::flash_store(uint32_t addr, unsigned size, uint64_t value) {
  const uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
  if (!fpec || off >= kFlashSize) return false;
  try {
    return fpec->array_write(off, size, static_cast<uint32_t>(value));
  } catch (const std::exception &e) {
    fail(std::string("FLASH: ") + e.what(), addr, locate_pc(addr, true));
    return true;
  }
}

void Cpu::Impl::drop_stale_code() {
  if (stale_lo < stale_hi) {
    // Only the translations of the pages that changed go: a whole flush clears Unicorn's
    // translation buffer, far too costly once per programmed half-word's run. A block that
    // starts up to a page before the change may run into it.
    constexpr uint32_t kMargin = 0x400;
    const uint32_t lo = stale_lo > kMargin ? stale_lo - kMargin : 0;
    const uint32_t hi = stale_hi;
    for (uint32_t at : {kFlashBase, 0u}) uc_ctl_remove_cache(uc, at + lo, at + hi);
    std::fill(flash_blocks.begin() + lo / 2, flash_blocks.begin() + hi / 2, 0);
    heads.fill(PassHead{});
    std::fill(probe_blocks.begin(), probe_blocks.end(), 0);
    not_back_edges.clear();
    ++epoch;
    stale_lo = UINT32_MAX;
    stale_hi = 0;
  }
  for (uint32_t page = 0; ram_code_stale && page < kRamSize / 1024; ++page) {
    const uint32_t bit = 1u << page;
    if (!(ram_code_stale & bit)) continue;
    const uint64_t at = kRamBase + page * 1024u;
    uc_ctl_remove_cache(uc, at, at + 1024u);
    ram_code &= ~bit;
    ram_code_stale &= ~bit;
  }
}

bool Cpu::Impl::answers(uint32_t addr) const {
  for (const auto &q : pages) {
    if (addr - q->base < kPage) return !strict_bus || q->owner(addr) != nullptr;
  }
  return false;
}

const MmioPage::Owned *Cpu::Impl::owner(uint32_t addr) const {
  for (const auto &q : pages) {
    if (addr - q->base < kPage) return q->owner(addr);
  }
  return nullptr;
}

uint32_t Cpu::Impl::periph_read(const MmioPage::Owned *o, uint32_t addr, unsigned width) {
  if (failed || (watching && watch_access(addr, width, false))) return 0;
  if (!o) {
    unmodelled_access(addr, width, false);
    return 0;
  }
  if (o->gated && !bus->responds(o->model)) return 0;  // clock off: reads 0
  try {
    const uint32_t off = (addr - o->base) & ~3u;
    if (o->model->read_steady(off)) return o->model->read(addr - o->base, width);
    // A running counter the model can bound: the loop head decides whether the pass's use of
    // it lets the pass repeat. Anything else unsteady is a change.
    uint32_t lo = 0, hi = 0;
    const Picos now = sched.now();
    if (!pass_skip || !o->model->read_range(off, now, now, lo, hi)) {
      ++epoch;
      return o->model->read(addr - o->base, width);
    }
    if (timed_reads.size() >= kTimedMax) {
      timed_reads.clear();
      ++timed_gen;
    }
    const uint32_t v = o->model->read(addr - o->base, width);
    TimedEntry e{o->model, addr - o->base, width, v, UINT32_MAX, 0};
    if (recording && !rec_path.empty()) {
      // Which load made the read, from the registers as they are now (one batch: this runs
      // once per read while a pass is followed).
      static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                    UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                    UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
      uint32_t r[16];
      void *ptrs[16];
      for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
      uc_reg_read_batch(uc, const_cast<int *>(kRegs), ptrs, 16);
      const uint8_t *code = code_ptr(cur_block, cur_size);
      e.block = static_cast<uint32_t>(rec_path.size() - 1);
      // The load whose address, from the registers now, is the one read; the load making the
      // read always is one. A second one may be a load the block skipped (a condition inside
      // an IT block that failed) or one still to come: either could be taken for the load
      // that read, so the read is left to no instruction (1), which stops the analysis.
      e.pc = 1;  // no instruction's address: a read no load explains stops the analysis
      uint32_t found = 0;
      for (uint32_t at = 0; code && at + 1 < cur_size;) {
        const auto hw1 = static_cast<uint16_t>(code[at] | (code[at + 1] << 8));
        const bool wide = thumb::is_wide(hw1);
        const auto hw2 = wide && at + 3 < cur_size
                             ? static_cast<uint16_t>(code[at + 2] | (code[at + 3] << 8))
                             : uint16_t{0};
        thumb::Access a;
        if (thumb::data_access(hw1, hw2, cur_block + at, r, &a) && !a.write && a.addr == addr &&
            a.len == width) {
          if (found++ == 0) e.pc = cur_block + at;
        }
        at += wide ? 4 : 2;
      }
      if (found > 1) e.pc = 1;
    }
    timed_reads.push_back(e);
    return v;
  } catch (const std::exception &e) {
    fail(std::string(o->model->name()) + ": " + e.what(), addr, locate_pc(addr, false));
    return 0;
  }
}

void Cpu::Impl::periph_write(const MmioPage::Owned *o, uint32_t addr, uint32_t value,
                             unsigned width) {
  if (failed || (watching && watch_access(addr, width, true, value))) return;
  if (!o) {
    unmodelled_access(addr, width, true);
    return;
  }
  if (o->gated && !bus->responds(o->model)) return;  // clock off: writes are dropped
  try {
    o->model->write(addr - o->base, value, width);
    if (!o->model->last_write_idle()) ++epoch;
  } catch (const std::exception &e) {
    fail(std::string(o->model->name()) + ": " + e.what(), addr, locate_pc(addr, true));
  }
}

void Cpu::Impl::access_error(uint32_t addr, unsigned width, bool write, const char *what) {
  const uint32_t pc = locate_pc(addr, write);
  std::string fn = image ? image->function_at(pc) : "";
  fail(std::string(write ? "write" : "read") + " of " + std::to_string(width) + " byte(s) at " +
           hex(addr) + ": " + what + " this address (PC " + hex(pc) +
           (fn.empty() ? "" : " in " + fn) + ")",
       addr, pc);
}

uint32_t Cpu::Impl::locate_pc(uint32_t addr, bool write) const {
  const uint8_t *code = code_ptr(cur_block, cur_size);
  if (!code) return cur_block;
  static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  uint32_t r[16];
  for (int i = 0; i < 16; ++i) r[i] = read_reg(kRegs[i]);
  return thumb::locate_access(code, cur_block, cur_size, r, addr, write);
}

}  // namespace vboard
