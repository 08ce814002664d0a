// The Cortex-M3's debug unit as its registers are mapped on the chip: the debug control block
// (DHCSR, DCRSR, DCRDR, DEMCR, DFSR), the flash patch and breakpoint unit, the data watchpoint
// unit, the ROM table and the CoreSight identification of each component, the MCU's debug
// block (DBGMCU) and the device words in system memory. The core's loads and stores, the JTAG
// port's AHB-AP and the GDB server all reach the same registers, and the same run control:
// whoever halts the core here, every front-end sees it halted.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "vboard/peripheral.h"

namespace vboard {
enum class WatchKind;
}

namespace vboard {

class Cpu;
struct DebugStop;

class DebugUnit {
 public:
  // DHCSR.
  static constexpr uint32_t kDhcsr = 0xE000EDF0u, kDcrsr = 0xE000EDF4u, kDcrdr = 0xE000EDF8u,
                            kDemcr = 0xE000EDFCu, kDfsr = 0xE000ED30u;
  static constexpr uint32_t kDbgKey = 0xA05Fu << 16;
  static constexpr uint32_t C_DEBUGEN = 1u << 0, C_HALT = 1u << 1, C_STEP = 1u << 2,
                            C_MASKINTS = 1u << 3, C_SNAPSTALL = 1u << 5, S_REGRDY = 1u << 16,
                            S_HALT = 1u << 17, S_SLEEP = 1u << 18, S_LOCKUP = 1u << 19,
                            S_RETIRE_ST = 1u << 24, S_RESET_ST = 1u << 25;
  // DFSR (write 1 to clear).
  static constexpr uint32_t DFSR_HALTED = 1u << 0, DFSR_BKPT = 1u << 1, DFSR_DWTTRAP = 1u << 2,
                            DFSR_VCATCH = 1u << 3, DFSR_EXTERNAL = 1u << 4;
  // DEMCR.
  static constexpr uint32_t VC_CORERESET = 1u << 0, TRCENA = 1u << 24;
  // The units' bases.
  static constexpr uint32_t kItm = 0xE0000000u, kDwt = 0xE0001000u, kFpb = 0xE0002000u,
                            kTpiu = 0xE0040000u, kDbgmcu = 0xE0042000u, kRomTable = 0xE00FF000u,
                            kScs = 0xE000E000u;
  static constexpr uint32_t kFlashSizeWord = 0x1FFFF7E0u, kOptionBytes = 0x1FFFF800u;
  // STM32F103 medium density, revision Y (REV_ID 0x2003), as DBGMCU_IDCODE reads.
  static constexpr uint32_t kDeviceId = 0x20036410u;
  static constexpr int kCodeComparators = 6, kLiteralComparators = 2, kDwtComparators = 4;

  explicit DebugUnit(Cpu &cpu);
  ~DebugUnit();
  DebugUnit(const DebugUnit &) = delete;
  DebugUnit &operator=(const DebugUnit &) = delete;

  // The address windows the unit answers, as models the core maps like any other block.
  std::vector<Peripheral *> windows();
  // One aligned word of the unit's registers; a register it does not have throws ModelError.
  uint32_t read(uint32_t addr);
  // lanes: the byte lanes written (0xFF per byte).
  void write(uint32_t addr, uint32_t value, uint32_t lanes);

  // Run control. Halted: the core executes nothing and emulated time stands still.
  bool halted() const { return halted_; }
  // A debugger's halt request (as DHCSR.C_HALT with C_DEBUGEN; halting debug on with it).
  void halt_request();
  // A debugger's resume: the core runs on, unless a breakpoint comparator matches the
  // address it resumes from (that halts it again at once, as the FPB does).
  void resume();
  // One instruction, interrupts taken unless masked; the core stays halted.
  void step(bool mask_interrupts);
  // The core came out of a reset (any: the reset pin, a system reset request, the board's
  // own): S_RESET_ST, and a halt at the reset vector when DEMCR.VC_CORERESET asks for one.
  void on_core_reset();
  // A run of the core stopped on a debug hook: true (the core is now halted) when one of this
  // unit's comparators made the stop.
  bool on_debug_stop(const DebugStop &s);
  // The core executed BKPT with halting debug enabled: it halts on the instruction.
  void bkpt_halt() { enter_halt(DFSR_BKPT); }
  // Whether DEMCR catches a fault of this vector catch bit (VC_HARDERR...VC_MMERR) now.
  bool catches(uint32_t vc_bit) const { return debug_enabled() && (demcr_ & vc_bit) != 0; }
  // The core entered a caught fault's handler: it halts at its first instruction.
  void vector_catch_halt() { enter_halt(DFSR_VCATCH); }
  // DBGMCU_CR: which peripherals stop while the core is halted.
  static constexpr uint32_t DBG_TIM4_STOP = 1u << 13, DBG_CAN1_STOP = 1u << 14;
  uint32_t dbgmcu_cr() const { return dbgmcu_cr_; }
  // Whether the debugger has enabled halting debug.
  bool debug_enabled() const { return (dhcsr_ & C_DEBUGEN) != 0; }
  // Counted whenever the core halts, for front-ends that report each stop once.
  uint64_t halt_count() const { return halt_count_; }

  // What a debugger does through these registers, for a front-end that speaks another
  // protocol (the GDB server): the same writes a probe would make.
  // Halting debug on, and the DWT with it (DHCSR.C_DEBUGEN, DEMCR.TRCENA).
  void attach();
  // The front-end lets go: halting debug off and the core runs, unless a probe on the bus has
  // halting debug on (then the core runs on unless that probe halted it). The front-end clears
  // its own comparators first.
  void detach();
  // A halt the core made without this unit (a software breakpoint, the firmware's own halt).
  void note_halt(uint32_t dfsr_bits);
  // A free FPB code comparator on the half-word at addr; false when all are in use or addr
  // lies outside the code region the FPB compares.
  bool set_breakpoint(uint32_t addr);
  void clear_breakpoint(uint32_t addr);
  // A free DWT comparator watching the smallest aligned power-of-two block holding
  // [addr, addr + len); false when all are in use.
  bool set_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_watchpoint(uint32_t addr, uint32_t len, WatchKind kind);
  void clear_comparators();
  // Whether an enabled code comparator matches the address the core resumes from.
  bool breakpoint_at_pc() const;

 private:
  struct Window;
  uint32_t read_dcb(uint32_t addr);
  void write_dcb(uint32_t addr, uint32_t value);
  uint32_t read_fpb(uint32_t off);
  void write_fpb(uint32_t off, uint32_t value);
  uint32_t read_dwt(uint32_t off);
  uint32_t cyccnt() const;
  void write_dwt(uint32_t off, uint32_t value);
  void enter_halt(uint32_t dfsr_bits);
  void transfer_register(uint32_t dcrsr);
  // Turns the enabled comparators into the core's breakpoint and watch hooks.
  void rearm();
  [[noreturn]] void not_implemented(uint32_t addr, const char *what) const;

  Cpu &cpu_;
  std::vector<std::unique_ptr<Window>> windows_;
  bool halted_ = false;
  uint64_t halt_count_ = 0;
  uint32_t dhcsr_ = 0;  // the control bits C_* as last written
  // C_DEBUGEN and C_HALT as a probe on the bus last wrote them.
  bool probe_debugen_ = false, probe_halt_ = false;
  uint32_t sticky_ = 0;  // S_RETIRE_ST and S_RESET_ST until read
  uint32_t dcrdr_ = 0;
  uint32_t demcr_ = 0;
  uint32_t dfsr_ = 0;
  uint32_t fp_ctrl_ = 0;  // ENABLE
  std::array<uint32_t, kCodeComparators + kLiteralComparators> fp_comp_{};
  struct DwtComparator {
    uint32_t comp = 0, mask = 0, function = 0;
    bool matched = false;
  };
  std::array<DwtComparator, kDwtComparators> dwt_{};
  uint32_t dwt_ctrl_ = 0;
  // CYCCNT counts the core's instructions from cyccnt_base_ on, from cyccnt_at_, while
  // CYCCNTENA is set.
  uint64_t cyccnt_base_ = 0;
  uint32_t cyccnt_at_ = 0;
  uint64_t retired_seen_ = 0;  // the instruction count at the last read of DHCSR
  uint32_t dbgmcu_cr_ = 0;
  // What the unit has handed to the core.
  std::vector<uint32_t> armed_breaks_;
  struct ArmedWatch {
    uint32_t addr, len;
    int kind;
  };
  std::vector<ArmedWatch> armed_watches_;
};

}  // namespace vboard
