// Cpu set-up: the Unicorn engine on a genuine Cortex-M3 with its hooks, reset, and the register
// and memory access the board API offers.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cpu_impl.h"
#include "thumb.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

void check(uc_err e, const char *what) {
  if (e != UC_ERR_OK)
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(e));
}

bool hook_unmapped(uc_engine *, uc_mem_type type, uint64_t addr, int size, int64_t value,
                   void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  // A watched store, or one after it in the same block, takes no effect (cpu_watch.cpp).
  if (c->watching && type == UC_MEM_WRITE_PROT &&
      c->watch_access(static_cast<uint32_t>(addr), static_cast<unsigned>(size), true,
                      static_cast<uint64_t>(value))) {
    return true;
  }
  // Every store to SRAM comes here: Unicorn holds SRAM read-only (see map_memory()).
  if (type == UC_MEM_WRITE_PROT &&
      c->ram_store(static_cast<uint32_t>(addr), static_cast<unsigned>(size),
                   static_cast<uint64_t>(value))) {
    return true;
  }
  // And every store into the flash array, which only the flash controller can change.
  if (type == UC_MEM_WRITE_PROT &&
      c->flash_store(static_cast<uint32_t>(addr), static_cast<unsigned>(size),
                     static_cast<uint64_t>(value))) {
    return true;
  }
  // So does every store to a peripheral block the core reads from the model's copy.
  if (type == UC_MEM_WRITE_PROT &&
      c->mirror_store(static_cast<uint32_t>(addr), static_cast<unsigned>(size),
                      static_cast<uint64_t>(value))) {
    return true;
  }
  c->bad_access = true;
  c->bad_addr = static_cast<uint32_t>(addr);
  c->bad_size = static_cast<unsigned>(size);
  c->bad_write = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
  c->bad_fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
  c->bad_prot = type == UC_MEM_WRITE_PROT || type == UC_MEM_READ_PROT || type == UC_MEM_FETCH_PROT;
  return false;
}

void hook_intr(uc_engine *, uint32_t intno, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  c->in_intr = true;
  struct Leave {
    Cpu::Impl *c;
    ~Leave() { c->in_intr = false; }
  } leave{c};
  try {
    c->on_interrupt(intno);
  } catch (const std::exception &e) {
    c->fail(e.what(), 0, c->read_reg(UC_ARM_REG_PC));
  }
}

}  // namespace

// The clock lambda looks at bus on each call, so SysTick runs from 8 MHz until attach() sets the
// bus and follows the bus clock after that. flash_blocks has one entry per halfword, the smallest
// step between Thumb instructions.
Cpu::Impl::Impl(Scheduler &s)
    : sched(s),
      systick(s, exc, [this] { return bus ? bus->hclk_hz() : 8'000'000u; }),
      scs(exc, systick),
      flash(kFlashSize, 0xFF),  // erased flash reads as ones
      ram(kRamSize, 0),
      flash_blocks(kFlashSize / 2, 0) {
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
  // UC_MODE_MCLASS would silently give a Cortex-M33; THUMB plus the model gives a real M3.
  check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "set cpu model");
  int model = -1;
  check(uc_ctl_get_cpu_model(uc, &model), "get cpu model");
  if (model != UC_CPU_ARM_CORTEX_M3) {
    throw std::runtime_error("unicorn: CPU model reads back " + std::to_string(model) +
                             ", not the Cortex-M3 (8)");
  }
  // Mapping memory initialises the engine, after which Unicorn refuses a change of CPU model; the
  // model must be set before this call.
  map_memory();
  uc_hook h;
  // A range whose start (1) lies above its end (0) means every address to Unicorn. The same pair
  // is used for the other hooks here.
  check(uc_hook_add(uc, &h, UC_HOOK_BLOCK, reinterpret_cast<void *>(&Cpu::Impl::hook_block), this,
                    1, 0),
        "block hook");
  check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void *>(hook_intr), this, 1, 0),
        "interrupt hook");
  check(
      uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(hook_unmapped), this, 1, 0),
      "invalid-access hook");
}

Cpu::Impl::~Impl() {
  if (uc) uc_close(uc);
}

// Gives a pointer only if the whole range lies in flash, its alias at 0 or RAM, never to a part of
// it. Comparing len with the space left avoids overflow in addr + len: 16 bytes before the end of
// flash, a length of 20 fails since 20 > 16. An address below RAM wraps to a huge offset and fails
// too.
const uint8_t *Cpu::Impl::code_ptr(uint32_t addr, uint32_t len) const {
  const uint32_t off = addr >= kFlashBase ? addr - kFlashBase : addr;
  if (off < kFlashSize && len <= kFlashSize - off) return flash.data() + off;
  if (addr - kRamBase < kRamSize && len <= kRamSize - (addr - kRamBase))
    return ram.data() + (addr - kRamBase);
  return nullptr;
}

uint8_t *Cpu::Impl::mem_ptr(uint32_t addr, uint32_t len) {
  return const_cast<uint8_t *>(code_ptr(addr, len));
}

// Must run after any change to the flash bytes, as load() and write_mem() do: besides the
// translations, it drops what was learned about blocks and loops of the old code.
void Cpu::Impl::code_changed() {
  std::fill(flash_blocks.begin(), flash_blocks.end(), 0);
  // Throw away code translated from the old bytes. The flush clears Unicorn's whole
  // translation buffer (a costly memset of it), so skip it while nothing has run yet.
  if (translated) uc_ctl_flush_tlb(uc);  // despite the name: UC_CTL_TB_FLUSH
  translated = false;
  heads.fill(PassHead{});
  std::fill(probe_blocks.begin(), probe_blocks.end(), 0);
  not_back_edges.clear();
  ++epoch;
}

uint32_t Cpu::Impl::read_reg(int uc_reg) const {
  uint32_t v = 0;
  uc_reg_read(uc, uc_reg, &v);
  return v;
}

void Cpu::Impl::write_reg(int uc_reg, uint32_t v) {
  uc_reg_write(uc, uc_reg, &v);
}

void Cpu::Impl::core_reset() {
  exc.reset();
  systick.reset();
  scs.reset();
  for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) write_reg(r, 0);
  write_reg(UC_ARM_REG_PRIMASK, 0);
  write_reg(UC_ARM_REG_BASEPRI, 0);
  write_reg(UC_ARM_REG_FAULTMASK, 0);
  write_reg(UC_ARM_REG_CONTROL, 0);
  write_reg(UC_ARM_REG_IPSR, 0);
  write_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  uint32_t vec[2];
  std::memcpy(vec, flash.data(), sizeof vec);  // SP and reset vector through the alias at 0
  write_reg(UC_ARM_REG_SP, vec[0] & ~3u);
  // A reset vector without the Thumb bit clears EPSR.T: the first instruction faults
  // (INVSTATE), as on silicon.
  write_reg(UC_ARM_REG_PC, vec[1] | 1u);
  if (!(vec[1] & 1u)) write_reg(UC_ARM_REG_XPSR, read_reg(UC_ARM_REG_XPSR) & ~(1u << 24));
  period = period_of(bus ? bus->hclk_hz() : 8'000'000u);
  pending_count = 0;
  cur_block = cur_size = 0;
  cur_branch = false;
  prev_block = prev_size = 0;
  prev_branch = false;
  asleep = false;
  recent_at = 0;
  wait_nseen = 0;
  heads.fill(PassHead{});
  ++epoch;
  ram_log.clear();
  ++ram_log_gen;
  halted = false;
  locked = false;
  halt_info = HaltInfo{};
  failed = false;
  error.clear();
  reset_pending = false;
  bad_access = false;
  entries.clear();
  if (dbg) dbg->on_core_reset();
}

// --- Cpu

Cpu::Cpu(Scheduler &sched) : impl_(std::make_unique<Impl>(sched)) {
  impl_->dbg = std::make_unique<DebugUnit>(*this);
}

DebugUnit &Cpu::debug_unit() {
  return *impl_->dbg;
}
Cpu::~Cpu() = default;

InterruptSink &Cpu::irq_sink() {
  return impl_->exc;
}
void Cpu::attach(SystemBus &bus) {
  impl_->map_peripherals(bus);
}

// Segments go to their physical (load) address, so initialised data lands where the start-up code
// copies it from. Registers stay as they are: reset() must follow for SP and PC to come from the
// new vector table.
void Cpu::load(const ElfImage &img) {
  Impl &c = *impl_;
  for (const ElfSegment &s : img.segments()) {
    uint8_t *dst = c.mem_ptr(s.paddr, s.memsz);
    if (!dst) {
      throw ElfError("segment at " + hex(s.paddr) + " (" + std::to_string(s.memsz) +
                     " bytes) lies outside flash and RAM");
    }
    std::memcpy(dst, s.data.data(), s.data.size());
    // The part of a segment the file holds no bytes for reads as zero: with memsz 0x120 and 0x100
    // bytes of data, the last 0x20 are cleared. memsz must not be below the data size.
    std::memset(dst + s.data.size(), 0, s.memsz - s.data.size());
  }
  c.image = std::make_unique<ElfImage>(img);
  c.code_changed();
}

const ElfImage *Cpu::image() const {
  return impl_->image.get();
}
void Cpu::reset() {
  impl_->core_reset();
}
void Cpu::on_system_reset(std::function<void()> fn) {
  impl_->system_reset = std::move(fn);
}

// Needs attach() first: unlike core_reset(), it has no default clock to fall back on.
void Cpu::clock_changed() {
  Impl &c = *impl_;
  c.period = period_of(c.bus->hclk_hz());
  c.systick.retime();
}

StopReason Cpu::run(Picos until, const std::function<bool()> &cond, Picos check_every) {
  const StopReason r = impl_->run(until, cond, check_every);
  // A comparator of the debug unit made the stop: the core is halted in debug state.
  if (r == StopReason::kBreakpoint) impl_->dbg->on_debug_stop(impl_->debug_stop);
  return r;
}

StopReason Cpu::run_to_event(Picos from, Picos until) {
  struct Restore {
    Impl &c;
    ~Restore() { c.soft_stop = UINT64_MAX; }
  } restore{*impl_};
  impl_->soft_stop = from;
  const StopReason r = impl_->run(until, nullptr, 0);
  if (r == StopReason::kBreakpoint) impl_->dbg->on_debug_stop(impl_->debug_stop);
  return r;
}

void Cpu::set_breakpoint(uint32_t addr) {
  impl_->breakpoint = addr & ~1u;
}
void Cpu::clear_breakpoint() {
  // Instruction addresses are even, so 1 matches none of them.
  impl_->breakpoint = 1;
}

void Cpu::set_wait_function(uint32_t lo, uint32_t hi) {
  impl_->wait_lo = lo & ~1u;
  // The range is kept as start and length, with hi exclusive: 0x08000101 to 0x08000121 gives
  // 0x08000100 and 0x20. If hi is not above lo, the length is 0 and the range is empty.
  impl_->wait_span = hi > lo ? (hi & ~1u) - (lo & ~1u) : 0;
  impl_->wait_nseen = 0;
}
void Cpu::set_skip_ahead(bool on) {
  impl_->skip_ahead = on;
}
Picos Cpu::skipped() const {
  return impl_->skipped;
}
void Cpu::set_pass_skip(bool on) {
  impl_->pass_skip = on;
  // Loop records made under the old setting must not be used under the new one.
  impl_->heads.fill(Impl::PassHead{});
  ++impl_->epoch;
}
bool Cpu::pass_skip() const {
  return impl_->pass_skip;
}
uint64_t Cpu::repeated_instructions() const {
  return impl_->repeated;
}

void Cpu::pend_irq(int irq) {
  if (irq < 0 || irq >= kIrqCount) throw std::out_of_range("no IRQ " + std::to_string(irq));
  impl_->exc.set_pending(kFirstIrq + irq);
}
void Cpu::set_irq_level(int irq, bool asserted) {
  impl_->exc.set_irq_level(irq, asserted);
}
void Cpu::raise_nmi() {
  impl_->exc.set_pending(kNmi);
}
void Cpu::force_hardfault() {
  // Marks the fault as an escalated one before it is pended, so that a handler reading HFSR finds
  // the cause.
  impl_->exc.hfsr |= kHfsrForced;
  impl_->exc.set_pending(kHardFault);
}
ExceptionState &Cpu::exceptions() {
  return impl_->exc;
}
SysTick &Cpu::systick() {
  return impl_->systick;
}

namespace {
int uc_reg_of(CoreReg r) {
  // Indexed by the value of CoreReg, so the order here must match the enum's.
  static const int kMap[] = {UC_ARM_REG_R0,      UC_ARM_REG_R1,        UC_ARM_REG_R2,
                             UC_ARM_REG_R3,      UC_ARM_REG_R4,        UC_ARM_REG_R5,
                             UC_ARM_REG_R6,      UC_ARM_REG_R7,        UC_ARM_REG_R8,
                             UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
                             UC_ARM_REG_R12,     UC_ARM_REG_SP,        UC_ARM_REG_LR,
                             UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_PRIMASK,
                             UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
  return kMap[static_cast<int>(r)];
}
}  // namespace

uint32_t Cpu::reg(CoreReg r) {
  uint32_t v = impl_->read_reg(uc_reg_of(r));
  if (r == CoreReg::PC) v &= ~1u;
  return v;
}

void Cpu::set_reg(CoreReg r, uint32_t value) {
  // Callers see PC without the Thumb bit: setting 0x08000200 writes 0x08000201, and reg() returns
  // 0x08000200.
  if (r == CoreReg::PC) value |= 1u;
  impl_->write_reg(uc_reg_of(r), value);
  ++impl_->epoch;
}

void Cpu::read_mem(uint32_t addr, void *out, uint32_t len) const {
  const uint8_t *p = impl_->code_ptr(addr, len);
  if (!p)
    throw std::out_of_range("read of " + std::to_string(len) + " bytes at " + hex(addr) +
                            " is outside flash and RAM");
  std::memcpy(out, p, len);
}

void Cpu::write_mem(uint32_t addr, const void *data, uint32_t len) {
  uint8_t *p = impl_->mem_ptr(addr, len);
  if (!p)
    throw std::out_of_range("write of " + std::to_string(len) + " bytes at " + hex(addr) +
                            " is outside flash and RAM");
  std::memcpy(p, data, len);
  ++impl_->epoch;
  // mem_ptr() has already accepted the range, so an address outside RAM is in flash or its alias.
  // RAM is not executable and has no translated code to drop.
  if (addr - kRamBase >= kRamSize) impl_->code_changed();
}

uint32_t Cpu::read_u32(uint32_t addr) const {
  uint32_t v;
  read_mem(addr, &v, 4);
  return v;
}

void Cpu::write_u32(uint32_t addr, uint32_t value) {
  write_mem(addr, &value, 4);
}

uint64_t Cpu::instructions() const {
  return impl_->instructions;
}
bool Cpu::exception_due() {
  const Impl &c = *impl_;
  const int e = c.exc.highest_pending();
  return e != 0 && c.exc.group_priority(c.exc.priority(e)) < c.execution_priority();
}

bool Cpu::sleeping() const {
  return impl_->asleep;
}

uint32_t Cpu::sampled_pc() {
  Impl &c = *impl_;
  const uint32_t filled = std::min<uint32_t>(c.recent_at, c.recent_blocks.size());
  if (c.asleep || filled == 0) return c.read_reg(UC_ARM_REG_PC) & ~1u;
  // A multiplicative walk over the ring, so that successive samples spread over it.
  c.pc_samples = c.pc_samples * 1103515245u + 12345u;
  return c.recent_blocks[(c.pc_samples >> 8) % filled];
}

bool Cpu::halted() const {
  return impl_->halted;
}
const HaltInfo &Cpu::halt_info() const {
  return impl_->halt_info;
}
void Cpu::on_exception_return(std::function<void(const ExceptionRecord &)> fn) {
  impl_->on_return = std::move(fn);
}

void Cpu::on_exception_entry(std::function<void(int)> fn) {
  impl_->on_entry = std::move(fn);
}

namespace {

void hook_code(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  // Instructions after a watchpoint hit are dropped, and its replay was observed already.
  if (c->watch_mode == Cpu::Impl::WatchMode::kSuppress ||
      c->watch_mode == Cpu::Impl::WatchMode::kReplay) {
    return;
  }
  // Enough code for an IT and the four instructions it covers; less near the end of memory.
  uint32_t avail = 20u;
  const uint8_t *code = c->code_ptr(addr, avail);
  while (!code && avail > 2u) code = c->code_ptr(addr, avail -= 2u);
  if (!code) avail = 0u;
  c->on_insn(InstructionStep{addr, code, avail, c->exc.nesting()});
}

}  // namespace

// Translated code carries its hooks: the cache is flushed whenever the code hook comes or goes,
// so that neither stale blocks without it nor blocks calling a removed one survive.
void Cpu::on_instruction(std::function<void(const InstructionStep &)> fn) {
  Impl &c = *impl_;
  c.on_insn = std::move(fn);
  const bool want = static_cast<bool>(c.on_insn);
  // hook_code() calls whatever on_insn holds, so swapping one callback for another needs neither a
  // new hook nor a flush.
  if (want == (c.insn_hook != 0)) return;
  if (want) {
    check(uc_hook_add(c.uc, &c.insn_hook, UC_HOOK_CODE, reinterpret_cast<void *>(hook_code), &c, 1,
                      0),
          "instruction hook");
  } else {
    check(uc_hook_del(c.uc, c.insn_hook), "remove instruction hook");
    c.insn_hook = 0;
  }
  check(uc_ctl_flush_tlb(c.uc), "flush translations");
}

}  // namespace vboard
