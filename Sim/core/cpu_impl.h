// Inside of the Cpu: the Unicorn engine, memories, mapped blocks and the run state the hooks
// share. Private to Sim/core.
#pragma once

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "exceptions.h"
#include "pass_flow.h"
#include "scs.h"
#include "systick.h"
#include "vboard/cpu.h"
#include "vboard/debug_unit.h"

namespace vboard {
class Flash;
}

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
  // Whether anything answers addr on the peripheral side: a mapped page (its holes read 0),
  // with the strict bus only a model.
  bool answers(uint32_t addr) const;
  // A core store into SRAM, from the write-protection hook; false outside SRAM.
  bool ram_store(uint32_t addr, unsigned size, uint64_t value) {
    const uint32_t off = addr - kRamBase;
    if (off >= kRamSize) return false;
    if (ram_code) ram_code_stale |= ram_code & (1u << (off >> 10));
    uint8_t *p = ram.data() + off;  // a little-endian host, as the core
    if (size == 4 && off <= kRamSize - 4) {
      const auto v = static_cast<uint32_t>(value);
      uint32_t old;
      std::memcpy(&old, p, 4);
      if (old == v) return true;  // the bytes already there: nothing changes
      const auto *b = reinterpret_cast<const uint8_t *>(&v);
      for (uint32_t i = 0; i < 4; ++i) {
        if (p[i] != b[i]) note_ram(off + i, p[i]);
      }
      std::memcpy(p, &v, 4);
    } else if (size == 1) {
      if (*p != static_cast<uint8_t>(value)) {
        note_ram(off, *p);
        *p = static_cast<uint8_t>(value);
      }
    } else {
      // An unaligned store at the top of SRAM keeps only the bytes inside it.
      const uint32_t n = std::min<uint32_t>(size, kRamSize - off);
      const auto *b = reinterpret_cast<const uint8_t *>(&value);
      for (uint32_t i = 0; i < n; ++i) {
        if (p[i] != b[i]) note_ram(off + i, p[i]);
      }
      std::memcpy(p, &value, n);
    }
    return true;
  }
  // Pass skip: the log of changed SRAM bytes (offset, value before), from which a loop head
  // tells whether a pass left RAM as it found it. A pass that calls two functions from two
  // places writes two return addresses into one stack slot: RAM changed during the pass, but
  // not over it. A full log starts again, and heads that looked at the old one see a change.
  void note_ram(uint32_t off, uint8_t old) {
    if (ram_log.size() >= kRamLogMax) {
      ram_log.clear();
      ++ram_log_gen;
    }
    ram_log.push_back({off, old});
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
  // A translated block's instruction count and flags, as the block cache keeps them: one word,
  // cheap to pass around on every block.
  struct BlockInfo {
    static constexpr uint32_t kCount = 0x1FFFu;
    static constexpr uint32_t kBranch = 0x2000u;    // ends in B, B<cond>, CBZ or CBNZ, as a
                                                    // loop's back-edge does
    static constexpr uint32_t kHead = 0x4000u;      // the target of a loop's back-edge: where a
                                                    // pass of that loop starts
    static constexpr uint32_t kSelfLoop = 0x8000u;  // `b .`
    uint32_t bits;
    uint32_t count() const { return bits & kCount; }
    bool branch() const { return (bits & kBranch) != 0; }
    bool head() const { return (bits & kHead) != 0; }
    bool self_loop() const { return (bits & kSelfLoop) != 0; }
  };
  // The UC_HOOK_BLOCK callback: counts time and takes the fast path when nothing is due.
  static void hook_block(uc_engine *uc, uint64_t addr, uint32_t size, void *user);
  // The rest of the block hook: events, end of run, breakpoint, condition, exceptions, halts
  // and skip-ahead.
  // prev: the block before, when it branched back to addr (a loop's back-edge perhaps), else 0.
  void on_block(uint32_t addr, BlockInfo bi, uint32_t prev);
  // Pass skip: whether prev -> addr is a branch back within one function, and marking addr as
  // a loop head; at a head, repeating the pass that just ran while it leaves the machine as it
  // found it. True when time moved on.
  bool back_edge(uint32_t prev, uint32_t addr);
  void mark_head(uint32_t addr);
  bool repeat_passes(uint32_t addr);
  // Pass skip over a running counter: following one pass block by block, and the analysis at
  // its end. True when time moved on.
  struct PassHead;
  void start_recording(uint32_t head);
  void record_block(uint32_t addr, uint32_t size);
  bool follow(PassHead &h, const std::array<uint32_t, 20> &r, uint64_t n);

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
  // --- faults (faults.cpp)
  // A precise BusFault on the data access at addr by the instruction at pc (BFAR valid).
  void data_bus_fault(uint32_t addr, uint32_t pc);
  // A fetch at addr found nothing to execute: MemManage (IACCVIOL) in the default memory map's
  // execute-never regions, BusFault (IBUSERR) elsewhere.
  void fetch_fault(uint32_t addr);
  // Not even HardFault can run: the core stops fetching until a reset or a debugger's halt.
  void lockup(int fault, uint32_t from_pc, const std::string &why);
  // After entering the handler of a fault with these status bits: halts the core there when
  // the debugger's DEMCR catches that kind.
  void vector_catch(int target, uint32_t cfsr_bits);
  // An access no model owns at an address the chip answers: reads 0, writes are dropped, and
  // the first one is noted (strict: an error).
  void unmodelled_access(uint32_t addr, unsigned width, bool write);
  // The address of the last instruction of the block that started last.
  uint32_t last_insn_addr() const;
  // CCR's UNALIGN_TRP and DIV_0_TRP: a code hook while either is set (traps_differ(): it must
  // come or go), and the instruction it stopped before with the fault's CFSR bits.
  bool traps_differ() const;
  void sync_trap_hook();
  uc_hook trap_hook = 0;
  uint32_t trap_pc = 0, trap_bits = 0;
  bool locked = false;
  bool in_intr = false;       // inside the interrupt hook, where uc_emu_stop is not honoured
  bool stop_in_intr = false;  // the stop requested was asked for there
  bool strict_bus = false;
  UnmodelledAccess unmodelled;
  std::function<void(const UnmodelledAccess &)> on_unmodelled;

  void halt(uint32_t pc, const std::string &reason);
  // Records an error (first one wins) and stops the emulation for good.
  void fail(const std::string &msg, uint32_t addr, uint32_t pc);
  void access_error(uint32_t addr, unsigned width, bool write, const char *what);
  uint32_t locate_pc(uint32_t addr, bool write) const;
  // Stops the emulation at the next block boundary. resume_at is the address of the block
  // whose hook asks (that block has not run), or 0 where Unicorn leaves PC right itself.
  void request_stop(StopReason r, uint32_t resume_at = 0);
  // Jumps a waiting loop at addr to the next event, or to the end of the run, which then
  // stops at addr (true).
  bool skip_wait(uint32_t addr);
  // Stops the run before the block that starts now at addr executes; the next run starts
  // there, with the block before it as its predecessor.
  void stop_before_block(StopReason r, uint32_t addr);
  // After events ran in the middle of a run: with a soft stop due, the run ends here.
  void note_events_ran();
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
  bool code_hook_stop = false;  // the stop asked for is debug_stop_at()'s
  // After such a stop: the instructions of the block up to where PC is.
  void recount_to_pc();
  // After a debug hook came or went: the watchpoints' step hook, debug_armed and, when the
  // change reaches translated code beyond one breakpoint's blocks, a flush of all of it.
  void debug_rehook(bool translation_changed = true);
  struct Watch {
    uint32_t addr, len;
    WatchKind kind;
    uc_hook hook;  // a read hook, for reads that load from host memory; 0: none needed
    bool parked;   // removed, its hook kept until the next run in case it comes back
  };
  bool parked_watches = false;
  void drop_parked_watches();
  // Watchpoints on the access paths (cpu_watch.cpp). Every core store reaches the board (SRAM,
  // flash and the mirrored pages are read-only inside Unicorn), and so does every load from a
  // peripheral page: a watch there needs no hook, no translation and no look at every block.
  // A hit drops the access and everything the rest of the block does (kSuppress); the stop
  // then puts back the registers as they were at the access and runs the accessing
  // instruction alone (kReplay), so that the core halts right after it, as with a hook at
  // every instruction. Where the block does not say which instruction made the access, the
  // block runs to its end and the core halts after it (kLate).
  enum class WatchMode : uint8_t { kOff, kSuppress, kReplay, kLate };
  WatchMode watch_mode = WatchMode::kOff;
  bool watching = false;  // a watch is set: the access paths look at every access
  // The hit: the accessing instruction, where the core halts after it, the instructions from
  // it up to there and those of the block before it, its IT state and the registers it saw.
  uint32_t watch_pc = 0, watch_end = 0, watch_count = 0, watch_before = 0, watch_it = 0;
  std::array<uint32_t, 20> watch_regs{};
  // A core access of [addr, addr + size) (a store of value): true when it must not take
  // effect (it hit a watch, or comes after a hit in the same block).
  bool watch_access(uint32_t addr, unsigned size, bool write, uint64_t value = 0);
  // After uc_emu_start returned from a block in kSuppress: the stop right after the access.
  StopReason finish_watch_stop();
  // Whether every load from [addr, addr + len) reaches a peripheral page's read callback.
  bool loads_reach_board(uint32_t addr, uint32_t len) const;
  std::vector<std::pair<uint32_t, uc_hook>> breakpoints;
  std::vector<Watch> watches;
  uc_hook watch_step_hook = 0;  // checks watch_hit at every instruction while read hooks exist
  uc_hook step_hook = 0;
  // The history's seek (cpu_seek.cpp): its code hook over every address and data hooks.
  Seek *seek = nullptr;
  uc_hook seek_hook = 0;
  std::vector<uc_hook> seek_data_hooks;
  uint32_t seek_last = 0;    // the instruction the code hook saw last
  bool seek_access = false;  // it accessed watched data: the next place ends the hit
  // The seek's look at the instruction at addr, from its code hook or, when another code hook
  // stops the run there before the seek's is called, from that stop.
  void seek_visit(uint32_t addr);
  // The place before the instruction at addr of the block running now.
  uint64_t position_at(uint32_t addr) const;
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
  std::unique_ptr<DebugUnit> dbg;  // the core's debug registers, mapped like a block
  // The flash interface's program and erase controller, when the bus has one: stores into the
  // array go to it, as on the chip.
  Flash *fpec = nullptr;
  // A core store into the flash array (or its alias at 0); false outside it or when the
  // controller answers with a bus error.
  bool flash_store(uint32_t addr, unsigned size, uint64_t value);
  // The part of the array that changed under translated code (programmed or erased), as
  // [stale_lo, stale_hi): its translations and block cache entries are thrown away before the
  // core runs again.
  uint32_t stale_lo = UINT32_MAX, stale_hi = 0;
  // SRAM pages (1 KiB each) the core has executed code from, and those among them that a store
  // changed since: their translations are dropped before the next run.
  uint32_t ram_code = 0, ram_code_stale = 0;
  void drop_stale_code();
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
  std::function<void(int)> on_entry;
  // The opt-in instruction observer and its code hook (0 while none is installed).
  std::function<void(const InstructionStep &)> on_insn;
  uc_hook insn_hook = 0;

  // Block cache for flash: (size << 16) | BlockInfo bits per halfword address, 0 when not yet
  // seen.
  std::vector<uint32_t> flash_blocks;
  bool translated = false;  // uc_emu_start has run since the last flush

  // Time keeping.
  Picos period = 125'000;  // one HCLK cycle
  uint64_t instructions = 0;
  uint32_t pending_count = 0;  // instructions of the block that started last, not yet counted
  uint32_t cur_block = 0, cur_size = 0;
  bool cur_branch = false;  // the block that started last ends in a plain branch
  // The block before it. A run that stops before cur_block executes hands these back, so that
  // the next run, which starts at cur_block again, sees the same predecessor (a block that ends
  // in a branch is no branch back to itself).
  uint32_t prev_block = 0, prev_size = 0;
  bool prev_branch = false;

  // The current run.
  Picos stop_at = 0;
  bool stop_requested = false;
  StopReason stop_reason = StopReason::kTimeReached;
  uint32_t stop_pc = 0;  // where the run resumes after a stop a block hook asked for; 0: none
  const std::function<bool()> *cond = nullptr;
  Picos next_check = 0, check_every = 0;
  Picos horizon = 0;  // the earlier of stop_at and, with a condition, next_check
  uint32_t breakpoint = 1;
  uint32_t breakpoint_skip = 1;  // the breakpoint the run starts on does not stop it again
  // With run_to_event(): the run also stops at the block where the first event due at or after
  // this time ran (UINT64_MAX: no such stop).
  Picos soft_stop = UINT64_MAX;
  // WFI slept up to the end of the last run: the next one sleeps on before it executes.
  bool asleep = false;
  // The starts of the last blocks executed, for the DWT's PC sampler: a probe reads it between
  // runs, and the PC there is always one of the few where runs end.
  std::array<uint32_t, 1024> recent_blocks{};
  uint32_t recent_at = 0;
  uint32_t pc_samples = 0;

  // Waiting-loop fast-forward.
  uint32_t wait_lo = 0, wait_span = 0;
  std::array<uint32_t, 8> wait_seen{};
  uint32_t wait_nseen = 0;
  bool skip_ahead = true;
  Picos skipped = 0;

  // Pass skip. epoch counts every change the firmware could see: a store that changed RAM, a
  // peripheral write that was not idle, a read that was not steady, an event, an exception
  // entry or return, anything done from outside between runs. A loop head whose last visit saw
  // the same epoch and finds the core registers as they were then has run a pass that changed
  // nothing, and that pass repeats exactly until the next event.
  struct PassHead {
    uint32_t addr = 1;  // 1: unused
    uint64_t epoch = 0, instructions = 0;
    uint64_t ram_gen = 0;
    size_t ram_pos = 0;
    bool regs_valid = false;  // regs, instructions, time and period hold the last visit's
    Picos time = 0, period = 0;
    std::array<uint32_t, 20> regs{};  // R0-R12, SP, LR, xPSR and the masks, CONTROL
    uint64_t timed_gen = 0;
    size_t timed_pos = 0;
    // Following passes that read a running counter: hot after a pass that could be repeated
    // (the next one is followed even after a change); after one that could not, the next
    // `wait` passes are left alone, longer each time.
    bool hot = false;
    uint32_t fails = 0, wait = 0;
    // The last pass from here that changed nothing repeated without a counter read: after a
    // change the registers are taken at once, so the first pass that changes nothing is the
    // one compared.
    bool repeats = false;
    // The last pass the rule accepted here: its blocks (address, size), its reads (block, pc,
    // width, lo, hi each), the probe values it used, and what was dead at the end. A pass
    // along the same blocks whose reads lie within the same bounds decides every branch the
    // same way, so it needs no walk.
    struct Accepted {
      bool valid = false;
      std::vector<std::pair<uint32_t, uint32_t>> path;
      std::vector<uint32_t> reads;
      std::vector<passflow::Result::Use> used;
      uint16_t dead_regs = 0;
      uint8_t dead_flags = 0;
      uint32_t dead_by = 0;
    } accepted;
  };
  bool pass_skip = true;
  uint64_t epoch = 0;
  static constexpr size_t kRamLogMax = 4096;
  static constexpr size_t kRamLogPass = 64;  // more changed bytes than this in a pass: a change
  std::vector<std::pair<uint32_t, uint8_t>> ram_log;
  uint64_t ram_log_gen = 0;
  // Whether every byte logged since position `pos` of generation `gen` holds again the value
  // it had there.
  bool ram_restored(uint64_t gen, size_t pos) const;
  std::array<PassHead, 8> heads{};
  uint32_t next_head = 0;                       // the slot the next new head takes
  std::unordered_set<uint64_t> not_back_edges;  // (prev << 32) | addr pairs that are not loops
  uint64_t repeated = 0;  // instructions counted for passes that were repeated, not run
  // Reads of time-varying registers whose model bounds their values (Peripheral::read_range),
  // logged instead of counting as a change; heads remember their position as in the RAM log.
  struct TimedEntry {
    Peripheral *model;
    uint32_t offset, width, value;
    uint32_t block, pc;  // while following a pass: its block number and the load's address
  };
  static constexpr size_t kTimedMax = 256;
  std::vector<TimedEntry> timed_reads;
  uint64_t timed_gen = 0;
  // The pass being followed: the head it started at, its blocks, the registers at the end of
  // the blocks listed in probe_blocks.
  bool recording = false;
  uint32_t rec_head = 1;
  static constexpr size_t kRecMax = 1024;
  std::vector<passflow::Block> rec_path;
  std::vector<passflow::Probe> rec_probes;
  // One flag per flash halfword: a block starting there has its registers captured at its
  // end while a pass is followed.
  std::vector<uint8_t> probe_blocks;
  bool probe_at(uint32_t addr) const {
    const uint32_t off = (addr - kFlashBase) >> 1;
    return off < probe_blocks.size() && probe_blocks[off] != 0;
  }
  // Marks addr; false when it was marked already or is outside flash.
  bool mark_probe(uint32_t addr) {
    const uint32_t off = (addr - kFlashBase) >> 1;
    if (addr < kFlashBase || off >= kFlashSize / 2) return false;
    if (probe_blocks.empty()) probe_blocks.assign(kFlashSize / 2, 0);
    if (probe_blocks[off]) return false;
    probe_blocks[off] = 1;
    return true;
  }
  uint64_t analyses = 0, analyses_ok = 0;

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
