// Inside of the Cpu: the Unicorn engine, memories, mapped blocks and the run state the hooks
// share. Private to Sim/core.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"
#include "scs.h"
#include "systick.h"
#include "vboard/cpu.h"

namespace vboard {

// One mapped 1 KiB page of peripheral address space and the models that own parts of it.
struct MmioPage {
  Cpu::Impl *cpu;
  uint32_t base;
  struct Owned {
    uint32_t base, size;  // cached: the virtual calls cost on every access
    Peripheral *model;
    bool gated;  // behind an RCC clock enable (every model but the core's own SCS)
  };
  std::vector<Owned> owners;
  // The model owning addr in this page, nullptr for a hole.
  const Owned *owner(uint32_t addr) const {
    for (const Owned &o : owners) {
      if (addr - o.base < o.size) return &o;
    }
    return nullptr;
  }
};

struct Cpu::Impl {
  explicit Impl(Scheduler &s);
  ~Impl();

  // --- set-up (cpu.cpp)
  void map_memory();
  void map_peripherals(SystemBus &bus);
  const MmioPage::Owned *owner(uint32_t addr) const;
  // A core store into SRAM, from the write-protection hook; false outside SRAM.
  bool ram_store(uint32_t addr, unsigned size, uint64_t value) {
    const uint32_t off = addr - kRamBase;
    if (off >= kRamSize) return false;
    uint8_t *p = ram.data() + off;  // a little-endian host, as the core
    if (size == 4 && off <= kRamSize - 4) {
      const auto v = static_cast<uint32_t>(value);
      std::memcpy(p, &v, 4);
    } else if (size == 1) {
      *p = static_cast<uint8_t>(value);
    } else {
      // An unaligned store at the top of SRAM keeps only the bytes inside it.
      std::memcpy(p, &value, std::min<uint32_t>(size, kRamSize - off));
    }
    return true;
  }
  // A core store into a mirrored peripheral page, from the write-protection hook; false
  // outside them.
  bool mirror_store(uint32_t addr, unsigned size, uint64_t value);
  // Accesses through the page's owner o (nullptr: nobody owns addr, an error).
  uint32_t periph_read(const MmioPage::Owned *o, uint32_t addr, unsigned width);
  void periph_write(const MmioPage::Owned *o, uint32_t addr, uint32_t value, unsigned width);
  const uint8_t *code_ptr(uint32_t addr, uint32_t len) const;
  uint8_t *mem_ptr(uint32_t addr, uint32_t len);
  void core_reset();
  void code_changed();
  uint32_t read_reg(int uc_reg) const;
  void write_reg(int uc_reg, uint32_t v);

  // --- running (cpu_run.cpp)
  StopReason run(Picos until, const std::function<bool()> &cond, Picos every);
  struct BlockInfo {
    uint16_t count;
    bool self_loop;
  };
  // The UC_HOOK_BLOCK callback: counts time and takes the fast path when nothing is due.
  static void hook_block(uc_engine *uc, uint64_t addr, uint32_t size, void *user);
  // The rest of the block hook: events, end of run, breakpoint, condition, exceptions, halts
  // and skip-ahead.
  void on_block(uint32_t addr, BlockInfo bi);
  void set_horizon();
  void on_interrupt(uint32_t intno);
  void commit();
  void skip_to(Picos t);
  bool try_exception(uint32_t return_addr);
  int execution_priority() const;
  void enter(int exc, uint32_t return_addr);
  void exception_return(uint32_t exc_return);
  // A synchronous fault of kind exc (with its CFSR bits) at return_addr, escalated as silicon
  // does; the fault handler runs next, or the core locks up.
  void raise_fault(int exc, uint32_t cfsr_bits, uint32_t return_addr, uint32_t hfsr_bits = 0);
  void halt(uint32_t pc, const std::string &reason);
  // Records an error (first one wins) and stops the emulation for good.
  void fail(const std::string &msg, uint32_t addr, uint32_t pc);
  void access_error(uint32_t addr, unsigned width, bool write, const char *what);
  uint32_t locate_pc(uint32_t addr, bool write) const;
  void request_stop(StopReason r);
  void after_wfi();

  BlockInfo block_info(uint32_t addr, uint32_t size);

  // --- debugging (cpu_debug.cpp)
  // A run begins: the breakpoint at its first instruction lets that instruction run.
  void debug_run_start() {
    run_start_pc = read_reg(UC_ARM_REG_PC) & ~1u;
    blocks_in_run = 0;
  }
  // A code hook asks to stop before the instruction at addr: only the part of the block before
  // it has run.
  void debug_stop_at(uint32_t addr);
  void debug_rehook();
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
    uc_hook hook;
  };
  std::vector<std::pair<uint32_t, uc_hook>> breakpoints;
  std::vector<Watch> watches;
  uc_hook watch_step_hook = 0;  // checks watch_hit at every instruction while watches exist
  uc_hook step_hook = 0;
  int step_calls = -1;       // instructions the step hook has seen, -1 outside a step
  bool debug_armed = false;  // anything above is set: every block goes through on_block
  bool irq_hold = false;     // a single step that must not take pending interrupts
  uint32_t run_start_pc = 1;
  uint32_t blocks_in_run = 0;
  bool watch_hit = false;
  DebugStop debug_stop;

  Scheduler &sched;
  ExceptionState exc;
  SysTick systick;
  Scs scs;
  SystemBus *bus = nullptr;
  uc_engine *uc = nullptr;
  std::vector<uint8_t> flash;
  std::vector<uint8_t> ram;
  std::vector<std::unique_ptr<MmioPage>> pages;
  // The pages among them mapped as host memory from their one owner's read_mirror(): loads
  // read the copy, stores come through the write-protection hook.
  std::vector<const MmioPage *> mirrors;
  std::unique_ptr<ElfImage> image;
  std::function<void()> system_reset;
  std::function<void(const ExceptionRecord &)> on_return;

  // Block cache for flash: (size << 16) | count per halfword address, 0 when not yet seen; bit
  // 15 of the count field marks a self-loop.
  std::vector<uint32_t> flash_blocks;
  bool translated = false;  // uc_emu_start has run since the last flush

  // Time keeping.
  Picos period = 125'000;  // one HCLK cycle
  uint64_t instructions = 0;
  uint32_t pending_count = 0;  // instructions of the block that started last, not yet counted
  uint32_t cur_block = 0, cur_size = 0;

  // The current run.
  Picos stop_at = 0;
  bool stop_requested = false;
  StopReason stop_reason = StopReason::kTimeReached;
  const std::function<bool()> *cond = nullptr;
  Picos next_check = 0, check_every = 0;
  Picos horizon = 0;  // the earlier of stop_at and, with a condition, next_check
  uint32_t breakpoint = 1;
  uint32_t breakpoint_skip = 1;  // the breakpoint the run starts on does not stop it again

  // Waiting-loop fast-forward.
  uint32_t wait_lo = 0, wait_span = 0;
  std::array<uint32_t, 8> wait_seen{};
  uint32_t wait_nseen = 0;
  bool skip_ahead = true;
  Picos skipped = 0;

  // Outcome.
  bool halted = false;
  HaltInfo halt_info;
  bool failed = false;
  std::string error;
  uint32_t error_addr = 0, error_pc = 0;
  bool reset_pending = false;

  // The unmapped-access hook's record, for the error after uc_emu_start returns.
  bool bad_access = false;
  uint32_t bad_addr = 0;
  unsigned bad_size = 0;
  bool bad_write = false;
  bool bad_fetch = false;
  bool bad_prot = false;

  struct Entry {
    int exc;
    uint64_t instructions;
    Picos time;
  };
  std::vector<Entry> entries;
};

}  // namespace vboard
