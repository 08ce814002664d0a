// The Cortex-M3's faults as the architecture takes them (ARMv7-M B1.5): which fault each
// trap of the emulator is, escalation to HardFault, the debugger's fault vector catch, lockup
// when not even HardFault can run, and the answer to addresses the board does not model.
#include "cpu_impl.h"
#include "thumb.h"
#include "vboard/debug_unit.h"
#include "vboard/hex.h"

namespace vboard {

namespace {

// Unicorn's interrupt numbers (QEMU's EXCP_*) for the M3.
constexpr uint32_t kIntUdef = 1, kIntSwi = 2, kIntPrefetchAbort = 3, kIntDataAbort = 4,
                   kIntBkpt = 7, kIntExceptionExit = 8, kIntNocp = 17, kIntInvstate = 18,
                   kIntUnaligned = 22;

// Where a locked-up core sits: the PC reads 0xFFFFFFFE (ARMv7-M B1.5.15).
constexpr uint32_t kLockupPc = 0xFFFFFFFEu;

// DEMCR's fault vector catches (ARMv7-M C1.6.5).
constexpr uint32_t kVcMmerr = 1u << 4, kVcNocperr = 1u << 5, kVcChkerr = 1u << 6,
                   kVcStaterr = 1u << 7, kVcBuserr = 1u << 8, kVcInterr = 1u << 9,
                   kVcHarderr = 1u << 10;

// The catch that halts at the handler of fault `target` entered with these CFSR bits.
uint32_t catch_of(int target, uint32_t cfsr) {
  if (target == kHardFault) return kVcHarderr;
  if (cfsr & (kCfsrStkerr | kCfsrUnstkerr | kCfsrMstkerr)) return kVcInterr;
  if (target == kBusFault) return kVcBuserr;
  if (target == kMemManage) return kVcMmerr;
  if (target != kUsageFault) return 0;
  if (cfsr & kCfsrNocp) return kVcNocperr;
  if (cfsr & (kCfsrUnaligned | kCfsrDivbyzero)) return kVcChkerr;
  return kVcStaterr;
}

// The default memory map's execute-never regions: peripherals, devices and the system space.
bool execute_never(uint32_t addr) {
  return (addr >= 0x40000000u && addr < 0x60000000u) || addr >= 0xA0000000u;
}

}  // namespace

void Cpu::Impl::raise_fault(int kind, uint32_t cfsr_bits, uint32_t return_addr,
                            uint32_t hfsr_bits) {
  exc.cfsr |= cfsr_bits;
  const int current = execution_priority();
  int target = kind;
  if (kind != kHardFault &&
      (!exc.enabled(kind) || exc.group_priority(exc.priority(kind)) >= current)) {
    target = kHardFault;  // a configurable fault that cannot run now escalates
    hfsr_bits |= kHfsrForced;
  }
  exc.hfsr |= hfsr_bits;
  if (target == kHardFault && current <= -1) {
    return lockup(
        kind, return_addr,
        std::string(exception_name(kind)) + " in " +
            (exc.current() ? exception_name(exc.current()) : "thread mode") +
            (exc.current() == 0 || exc.current() > kHardFault ? " with FAULTMASK set" : ""));
  }
  enter(target, return_addr);
  if (!halted && !failed) vector_catch(target, cfsr_bits);
}

void Cpu::Impl::data_bus_fault(uint32_t addr, uint32_t pc) {
  exc.bfar = addr;
  raise_fault(kBusFault, kCfsrPreciserr | kCfsrBfarvalid, pc);
}

void Cpu::Impl::fetch_fault(uint32_t addr) {
  if (execute_never(addr)) return raise_fault(kMemManage, kCfsrIaccviol, addr);
  raise_fault(kBusFault, kCfsrIbuserr, addr);
}

void Cpu::Impl::lockup(int fault, uint32_t from_pc, const std::string &why) {
  locked = true;
  halted = true;
  halt_info = HaltInfo{};
  halt_info.pc = kLockupPc;
  halt_info.exception = exc.current();
  halt_info.exception_name = exception_name(exc.current());
  halt_info.reason = "locked up: " + why;
  halt_info.lockup = true;
  halt_info.fault = fault;
  halt_info.fault_name = exception_name(fault);
  halt_info.fault_pc = from_pc & ~1u;
  halt_info.fault_function = image ? image->function_at(from_pc & ~1u) : "";
  // Inside an interrupt hook Unicorn goes on to the next block whatever uc_emu_stop says:
  // there PC points at code that translates (the faulting block), whose block hook stops the
  // run; the run loop then leaves PC at the lockup address.
  write_reg(UC_ARM_REG_PC, (in_intr ? cur_block : kLockupPc) | 1u);
  pending_count = 0;
  request_stop(StopReason::kHalted, kLockupPc);
}

void Cpu::Impl::vector_catch(int target, uint32_t cfsr_bits) {
  const uint32_t vc = catch_of(target, cfsr_bits);
  if (vc == 0 || dbg->halted() || !dbg->catches(vc)) return;
  // The frame is stacked and PC holds the handler's first instruction, which has not run.
  dbg->vector_catch_halt();
  debug_stop = DebugStop{};
  request_stop(StopReason::kBreakpoint, read_reg(UC_ARM_REG_PC) & ~1u);
}

void Cpu::Impl::unmodelled_access(uint32_t addr, unsigned width, bool write) {
  if (strict_bus) return access_error(addr, width, write, "no model owns");
  if (unmodelled.count++ == 0) {
    unmodelled.addr = addr;
    unmodelled.width = width;
    unmodelled.write = write;
    unmodelled.pc = locate_pc(addr, write);
    unmodelled.function = image ? image->function_at(unmodelled.pc) : "";
    if (on_unmodelled) on_unmodelled(unmodelled);
  }
}

uint32_t Cpu::Impl::last_insn_addr() const {
  const uint8_t *code = code_ptr(cur_block, cur_size);
  if (!code) return cur_block;
  uint32_t off = 0, last = 0;
  while (off + 1 < cur_size) {
    last = off;
    off += thumb::is_wide(static_cast<uint16_t>(code[off] | (code[off + 1] << 8))) ? 4 : 2;
  }
  return cur_block + last;
}

void Cpu::Impl::on_interrupt(uint32_t intno) {
  // In the rest of a block after a watchpoint hit nothing counts: the stop comes instead.
  if (watch_mode == WatchMode::kSuppress) {
    uc_emu_stop(uc);
    return;
  }
  if (stop_in_intr) {
    // A stop already asked for here (a vector catch whose handler cannot be fetched, say):
    // back to code that translates, where the next block hook makes the stop.
    write_reg(UC_ARM_REG_PC, cur_block | 1u);
    return;
  }
  // Return, SVC and BKPT end their translated block, so the block has run in full; a BKPT
  // that halts the core does not retire.
  if (intno == kIntBkpt && dbg->debug_enabled() && pending_count > 0) --pending_count;
  commit();
  const uint32_t pc = read_reg(UC_ARM_REG_PC);
  switch (intno) {
    case kIntPrefetchAbort:
    case kIntExceptionExit:
      // EXC_RETURN loaded into PC: the M3 model treats it as a branch to 0xFFFFFFFx.
      if ((pc & 0xFFFFFFF0u) == 0xFFFFFFF0u) return exception_return(pc | 1u);
      return fetch_fault(pc & ~1u);
    case kIntSwi:
      return raise_fault(kSvcall, 0, pc);  // SVCall must run at once or it escalates
    case kIntBkpt:
      if (dbg->debug_enabled()) {
        // Halting debug on: BKPT halts the core on the instruction, which has not retired;
        // resuming there executes it again and halts again, as on the chip.
        dbg->bkpt_halt();
        debug_stop = DebugStop{};
        return request_stop(StopReason::kBreakpoint, pc & ~1u);
      }
      return raise_fault(kHardFault, 0, pc, kHfsrDebugevt);  // no debugger attached
    case kIntUdef:
      return raise_fault(kUsageFault, kCfsrUndefinstr, pc);
    case kIntNocp:
      return raise_fault(kUsageFault, kCfsrNocp, pc);
    case kIntInvstate:
      return raise_fault(kUsageFault, kCfsrInvstate, pc);
    case kIntDataAbort:
    case kIntUnaligned:
      return raise_fault(kUsageFault, kCfsrUnaligned, pc);
  }
  fail("the CPU raised exception " + std::to_string(intno) + " at " + hex(pc) +
           ", which the board does not model",
       0, pc);
}

namespace {

constexpr uint32_t kCcrUnalignTrp = 1u << 3, kCcrDiv0Trp = 1u << 4;

// While CCR enables a trap: before each instruction, whether it divides by zero or makes an
// unaligned half-word or word access. Unicorn's M3 has neither trap, and its code hook sees an
// IT block as one step, so the instructions inside one are not checked.
void hook_trap(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto *c = static_cast<Cpu::Impl *>(user);
  const auto addr = static_cast<uint32_t>(address);
  const uint8_t *code = c->code_ptr(addr, size >= 4 ? 4 : 2);
  if (c->trap_pc != 0 || !code) return;
  const auto hw1 = static_cast<uint16_t>(code[0] | (code[1] << 8));
  const auto hw2 = size >= 4 ? static_cast<uint16_t>(code[2] | (code[3] << 8)) : uint16_t{0};
  static const int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};
  uint32_t r[16] = {};
  void *ptrs[16];
  for (int i = 0; i < 16; ++i) ptrs[i] = &r[i];
  uc_reg_read_batch(c->uc, const_cast<int *>(kRegs), ptrs, 16);
  uint32_t bits = 0;
  // SDIV (0xFB9n) and UDIV (0xFBBn), T1: hw2 = 1111 Rd 1111 Rm.
  if ((c->exc.ccr & kCcrDiv0Trp) && (hw1 & 0xFFD0u) == 0xFB90u && (hw2 & 0xF0F0u) == 0xF0F0u &&
      r[hw2 & 0xFu] == 0) {
    bits = kCfsrDivbyzero;
  }
  thumb::Access a{};
  if ((c->exc.ccr & kCcrUnalignTrp) && thumb::data_access(hw1, hw2, addr, r, &a) && a.len > 1 &&
      (a.addr & (a.len == 2 ? 1u : 3u)) != 0) {
    bits = kCfsrUnaligned;
  }
  if (bits == 0) return;
  // Only the instructions of the block before this one ran; this one does not.
  const uint8_t *block = c->code_ptr(c->cur_block, c->cur_size);
  c->pending_count = block && addr >= c->cur_block && addr < c->cur_block + c->cur_size
                         ? thumb::count_instructions(block, addr - c->cur_block)
                         : 0;
  c->trap_pc = addr;
  c->trap_bits = bits;
  c->request_stop(StopReason::kTimeReached);
}

}  // namespace

bool Cpu::Impl::traps_differ() const {
  return ((exc.ccr & (kCcrUnalignTrp | kCcrDiv0Trp)) != 0) != (trap_hook != 0);
}

void Cpu::Impl::sync_trap_hook() {
  if (!traps_differ()) return;
  if (trap_hook) {
    uc_hook_del(uc, trap_hook);
    trap_hook = 0;
  } else {
    uc_hook_add(uc, &trap_hook, UC_HOOK_CODE, reinterpret_cast<void *>(hook_trap), this, 1, 0);
  }
  // The hook is compiled into translated code: what was translated without it goes.
  if (translated) uc_ctl_flush_tlb(uc);
  translated = false;
}

// --- Cpu

bool Cpu::locked_up() const {
  return impl_->locked && impl_->halted;
}

void Cpu::leave_lockup() {
  Impl &c = *impl_;
  if (!c.locked) return;
  // Debug state ends lockup; the PC stays at 0xFFFFFFFE, where a resume faults again.
  c.locked = false;
  c.halted = false;
}

void Cpu::set_strict_bus(bool on) {
  impl_->strict_bus = on;
}

const UnmodelledAccess &Cpu::unmodelled() const {
  return impl_->unmodelled;
}

void Cpu::on_unmodelled(std::function<void(const UnmodelledAccess &)> fn) {
  impl_->on_unmodelled = std::move(fn);
}

}  // namespace vboard
