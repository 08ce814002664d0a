// The Cortex-M3 core of the virtual board: Unicorn running Thumb code on a genuine M3 model,
// with the NVIC, SCB and SysTick, exception entry and return, fault escalation, the memory map,
// instruction counting against emulated time, halt detection and skip-ahead over idle waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vboard/elf_image.h"
#include "vboard/peripheral.h"
#include "vboard/scheduler.h"

namespace vboard {

constexpr uint32_t kFlashBase = 0x08000000u;
constexpr uint32_t kFlashSize = 64u * 1024u;
constexpr uint32_t kRamBase = 0x20000000u;
constexpr uint32_t kRamSize = 20u * 1024u;

// What the core needs of the chip around it (the Soc on the real board, a fake in core tests).
class SystemBus {
 public:
  virtual ~SystemBus() = default;
  virtual std::vector<Peripheral *> peripherals() = 0;
  // False while the block's bus clock is off: it reads 0 and ignores writes.
  virtual bool responds(const Peripheral *p) const = 0;
  virtual uint32_t hclk_hz() const = 0;
  // Address ranges [first, second) where the chip answers though no model owns them (a
  // peripheral the board does not model, the reserved slots between peripherals): they read
  // as 0 and ignore writes, as reserved space does on the chip. Elsewhere outside every model
  // nothing answers, and the core takes a bus fault.
  virtual std::vector<std::pair<uint32_t, uint32_t>> unmodelled_ranges() const { return {}; }
};

// The first access to an address the chip answers but the board does not model, and how many
// such accesses the run made.
struct UnmodelledAccess {
  uint64_t count = 0;
  uint32_t addr = 0, pc = 0;
  unsigned width = 0;
  bool write = false;
  std::string function;  // of pc, from the symbol table
};

// The run stopped on something the firmware or a model got wrong (an access no model owns, a
// ModelError, an impossible exception return). Never resumable.
struct RunError : std::runtime_error {
  RunError(const std::string &msg, uint32_t address, uint32_t pc)
      : std::runtime_error(msg), address(address), pc(pc) {}
  uint32_t address;
  uint32_t pc;
};

enum class StopReason { kTimeReached, kCondition, kBreakpoint, kHalted };

struct HaltInfo {
  uint32_t pc = 0;
  std::string function;        // from the symbol table, "" without one
  int exception = 0;           // active exception number, 0 in thread mode
  std::string exception_name;  // "Thread", "HardFault", "IRQ20", ...
  std::string reason;
  // Lockup (ARMv7-M B1.5.15): a fault the core could not take (in HardFault or NMI, with
  // FAULTMASK set, or on a failed vector fetch). pc then reads 0xFFFFFFFE; fault_pc is the
  // instruction the fault came from and fault the exception it could not enter.
  bool lockup = false;
  int fault = 0;
  std::string fault_name;  // "BusFault", ...
  uint32_t fault_pc = 0;
  std::string fault_function;
  bool in_exception() const { return exception != 0; }
};

// One handled exception, from entry (frame pushed) to its return.
struct ExceptionRecord {
  int exception = 0;
  Picos entry_time = 0;
  Picos return_time = 0;
  uint64_t instructions = 0;  // executed between entry and return, nested handlers included
};

// One instruction about to execute, for an observer that costs code (the cycle estimate): its
// address, the code from there, how many bytes of it are readable, and the exception nesting.
struct InstructionStep {
  uint32_t addr = 0;
  const uint8_t *code = nullptr;
  uint32_t avail = 0;
  int depth = 0;
};

enum class CoreReg {
  R0,
  R1,
  R2,
  R3,
  R4,
  R5,
  R6,
  R7,
  R8,
  R9,
  R10,
  R11,
  R12,
  SP,
  LR,
  PC,
  XPSR,
  PRIMASK,
  BASEPRI,
  FAULTMASK,
  CONTROL,
};

class ExceptionState;
class SysTick;
class DebugUnit;

// What a data watchpoint fires on.
enum class WatchKind { kWrite, kRead, kAccess };

// A run that stops at an exact place in the instruction stream and notes where the given code
// addresses ran and the given data was touched, without stopping there (cpu_seek.cpp). A
// position counts the instructions executed before it: the place before the next one runs,
// after any exception entry in front of it, as a breakpoint or a single step stops.
struct SeekHit {
  uint64_t before = 0;  // before the instruction at the address, or the one that accessed
  uint64_t after = 0;   // the next place after it (a watchpoint's forward stop)
  bool watch = false;
  WatchKind kind = WatchKind::kWrite;
  uint32_t addr = 0;  // the code address, or the watched address the access touched
};
struct Seek {
  uint64_t stop_at = UINT64_MAX;  // stop at the first place at or past this count
  std::vector<uint32_t> code;     // addresses whose execution is noted
  struct Data {
    uint32_t addr, len;
    WatchKind kind;
  };
  std::vector<Data> data;  // ranges whose accesses of the kind are noted
  uint64_t note_from = 0;  // hits before this count are not kept
  std::vector<SeekHit> hits;
};

// Why the last run stopped with StopReason::kBreakpoint on a debugger's request.
struct DebugStop {
  bool watch = false;  // a data watchpoint fired (else a breakpoint, or the end of a step)
  WatchKind kind = WatchKind::kWrite;
  uint32_t addr = 0;  // the watched address the access touched
};

class Cpu {
 public:
  explicit Cpu(Scheduler &sched);
  ~Cpu();
  Cpu(const Cpu &) = delete;
  Cpu &operator=(const Cpu &) = delete;

  // Where the chip's peripherals send their interrupt lines.
  InterruptSink &irq_sink();
  // Maps every block of the bus (once, before the first reset).
  void attach(SystemBus &bus);

  // Copies the image's loadable segments into flash and RAM; keeps its symbols for names.
  void load(const ElfImage &image);
  const ElfImage *image() const;
  // Core reset: exception state, SysTick and registers; SP and PC from the vector table.
  void reset();
  // Asked when the firmware requests a system reset (AIRCR.SYSRESETREQ); by default the core
  // alone resets.
  void on_system_reset(std::function<void()> fn);
  // The core clock changed: time per instruction and SysTick follow.
  void clock_changed();

  // Runs until emulated time `until`, or until `cond` (checked every `check_every` of emulated
  // time at block boundaries) returns true, a breakpoint is reached or the firmware halts.
  // Throws RunError on a model error.
  StopReason run(Picos until, const std::function<bool()> &cond = nullptr,
                 Picos check_every = 10'000'000);
  // As run(until), but it also stops at the block boundary where the first event due at or
  // after `from` ran, before the core reacts to it (a halted core's time runs to `from`). A run
  // that ends where an event ends a pass anyway costs the pass skip nothing: the live loop's
  // slices end this way.
  StopReason run_to_event(Picos from, Picos until);
  // Stops the run when a block starts at this address (a function entry or branch target).
  void set_breakpoint(uint32_t addr);
  void clear_breakpoint();

  // Waiting loops the core may fast-forward: once a back-edge inside [lo, hi) has been taken,
  // time jumps to the next scheduled event instead of executing the polling.
  void set_wait_function(uint32_t lo, uint32_t hi);
  void set_skip_ahead(bool on);
  // Emulated time the core fast-forwarded instead of executing.
  Picos skipped() const;
  // Pass skip (on by default): at the head of a loop (the target of a branch back within one
  // function, in thread mode), a pass that left the core registers, RAM and every peripheral
  // as it found them, took no exception, saw no event and read nothing that varies with time
  // repeats in whole passes up to the next event, end of run or condition check, without being
  // executed. Exact: the repeated passes count as executed instructions and take their time,
  // and the board meets every event at the same instruction as by executing them. Off while
  // a breakpoint is set. A debugger that steps or watches memory turns it off.
  void set_pass_skip(bool on);
  bool pass_skip() const;
  // Instructions counted for repeated passes (part of instructions()).
  uint64_t repeated_instructions() const;

  // Exception sources outside the firmware's control.
  void pend_irq(int irq);
  void set_irq_level(int irq, bool asserted);
  void raise_nmi();
  void force_hardfault();
  ExceptionState &exceptions();
  SysTick &systick();

  uint32_t reg(CoreReg r);
  void set_reg(CoreReg r, uint32_t value);
  // Flash and RAM as the core sees them (no peripheral side effects); throws std::out_of_range
  // outside them.
  void read_mem(uint32_t addr, void *out, uint32_t len) const;
  void write_mem(uint32_t addr, const void *data, uint32_t len);
  uint32_t read_u32(uint32_t addr) const;
  void write_u32(uint32_t addr, uint32_t value);

  // Instructions executed since construction, repeated passes included (time skipped over
  // idle waits executes none).
  uint64_t instructions() const;
  bool halted() const;
  const HaltInfo &halt_info() const;
  // In lockup: the core fetches nothing until a reset, or a debugger's halt (which leaves
  // lockup with PC at 0xFFFFFFFE, as on the chip).
  bool locked_up() const;
  void leave_lockup();
  // Strict (off by default): an access to an address no model owns stops the run with
  // RunError, where the chip would answer it or take a bus fault.
  void set_strict_bus(bool on);
  const UnmodelledAccess &unmodelled() const;
  // Called at the first access of a run to an address the board does not model.
  void on_unmodelled(std::function<void(const UnmodelledAccess &)> fn);
  // Called at every exception return.
  void on_exception_return(std::function<void(const ExceptionRecord &)> fn);
  // Called at every exception entry, once the frame is stacked and before the handler's first
  // instruction, with the exception's number: what a debugger halting on the vector would see.
  void on_exception_entry(std::function<void(int exception)> fn);
  // Opt-in: called before each instruction executes (Unicorn reports an IT block as one step);
  // nullptr turns it off. Off by default and then free; on, it slows the emulation several
  // times over, so benchmarks switch it on only around what they measure.
  void on_instruction(std::function<void(const InstructionStep &)> fn);

  // --- what a debugger on the core's debug port sees (cpu_debug.cpp). A run stops with
  // kBreakpoint on any of these; last_stop() says which. Any number of each: a debugger front
  // end applies the comparator limits of the silicon it stands for.
  // Stops before the instruction at addr executes (anywhere in a block, not only at its start).
  void add_breakpoint(uint32_t addr);
  void remove_breakpoint(uint32_t addr);
  // Stops after the instruction whose load or store of the kind touches [addr, addr + len):
  // RAM, flash and peripheral registers alike, as the core's accesses reach them.
  void add_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void remove_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_debug();
  // True while any breakpoint or watchpoint is set.
  bool debug_armed() const;
  // Executes one instruction. A pending interrupt is taken first only with take_irqs, and then
  // the step ends at the handler's first instruction, before it runs.
  StopReason step(bool take_irqs);
  const DebugStop &last_stop() const;
  // The debug port's view of memory: flash (and its alias at 0), RAM, and the peripheral and
  // core registers through their models as a 32-bit core access would reach them (reads of a
  // block whose clock is off give 0). False, with nothing changed, where nothing answers.
  bool debug_read(uint32_t addr, uint8_t *out, uint32_t len);
  bool debug_write(uint32_t addr, const uint8_t *data, uint32_t len);
  // The core's debug registers and run control (DHCSR, the FPB, the DWT...), the same for the
  // core's own accesses and every debug front-end.
  DebugUnit &debug_unit();
  // Runs the seek's hooks while set (nullptr: none); a run then stops with kBreakpoint at
  // the seek's stop_at. The whole-pass skip is off meanwhile, so every instruction is seen.
  void set_seek(Seek *seek);
  // Whether a debug read of the range changes nothing: memory, and registers whose model
  // says its reads have no side effect (a flag cleared on read is one).
  bool debug_read_pure(uint32_t addr, uint32_t len);
  // A pending exception would be taken before the next instruction (its priority beats the
  // execution priority, masks included).
  bool exception_due();
  // Asleep in WFI or WFE, waiting for an exception (DHCSR.S_SLEEP).
  bool sleeping() const;
  // Where the core executes, as the DWT's PC sampler sees it while the core runs: the start of
  // one of the last blocks it executed, a different one at each call, or the PC while it
  // sleeps (a probe reads between runs, which end at a handful of addresses).
  uint32_t sampled_pc();
  // The banked stack pointers.
  uint32_t msp();
  uint32_t psp();
  void set_msp(uint32_t v);
  void set_psp(uint32_t v);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
