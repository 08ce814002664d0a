// The virtual STM32F103C8 board as tests and the CLI drive it: the firmware image on the
// Cortex-M3 core, the chip's peripherals, the end switches and the CAN bus outside, and the
// measurements taken on the pins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/cpu.h"
#include "vboard/registers.h"
#include "vboard/scheduler.h"
#include "vboard/soc.h"

namespace vboard {

// Edges seen on one pin since the last clear_edges(). The counts, the first rise and the last
// change cover the whole span. The edge times cover it too unless the board has an edge window
// (Board::set_edge_window()): then the times of edges older than the window are dropped, the
// newest kMinKeptEdges of each kind always kept. Every edge at or after kept_from is still in
// `rises` and `fall_times`; before it some times are gone, and a reader that needs them must
// check kept_from (the Board queries do, and refuse).
struct PinHistory {
  static constexpr size_t kMinKeptEdges = 64;

  std::vector<Picos> rises;       // kept rising-edge times, oldest first
  std::vector<Picos> fall_times;  // kept falling-edge times, oldest first
  uint64_t rise_count = 0;        // every rising edge, kept or not
  uint64_t falls = 0;             // every falling edge, kept or not
  uint64_t rises_dropped = 0;     // rising edges whose time was dropped (the oldest ones)
  Picos first_rise = 0;           // time of the first rising edge, when rise_count > 0
  // The first rising edge since the chip's last reset (power-on, warm reset or a system reset
  // request), when rose_since_reset: what a line raised once at the end of set-up reports.
  bool rose_since_reset = false;
  Picos rise_since_reset = 0;
  Picos rises_kept_from = 0;  // just after the last dropped rise (0: none dropped)
  Picos kept_from = 0;        // just after the last dropped edge of either kind
  Picos next_trim = 0;        // when the window is applied next
  Picos last_change = 0;
  bool seen = false;  // any change at all
};

// A query over edge times the board no longer keeps (see Board::set_edge_window()).
class DroppedEdgesError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

class VcdWriter;

// What the bus did with the frames offered to it through Board::inject_can_frame().
struct CanBusStats {
  uint64_t frames = 0;  // frames that have gone out on the wire and were sent without error
  uint64_t waited = 0;  // of those, frames that found the bus busy or lost arbitration
  Picos longest_wait = 0;
  uint64_t attempts = 0;  // every time a frame went out, retransmissions included
};

// The rest of the bus: the node that sends the offered frames (a CAN controller too, with its
// own clock, which retransmits a frame until it goes through) and further nodes that listen
// and acknowledge, exact at the bus's bit rate.
struct CanBusSetup {
  double sender_error = 0;  // the sender's clock off its nominal frequency (0.01: 1 % fast)
  int listeners = 0;        // nodes besides the sender and the controller
  // The sender's bit rate; a frame offered at another rate comes from another node, which
  // tries it once.
  uint32_t bitrate = 500'000;
};

// Who took part in one attempt at a frame, as a set of these bits.
enum CanWho : uint8_t {
  kCanNobody = 0,
  kCanSender = 1,      // the node that sent the frame
  kCanController = 2,  // the board's CAN controller
  kCanOtherNode = 4,   // a listening node of CanBusSetup::listeners
};

// Attempts at one frame that ended alike, and how many there were.
struct CanAttemptKind {
  uint8_t acked_by = kCanNobody;  // who drove its ACK slot dominant
  uint8_t flag_by = kCanNobody;   // whose error flag came first and spoiled it (none: sent)
  bool lost_arbitration = false;  // the sender read a flag as a lost arbitration
  bool received = false;          // the controller took it whole (at its last but one EOF bit)
  uint32_t count = 0;
};

// A frame that did not go through at its first attempt, or went through without the
// controller receiving it.
struct CanFrameTrouble {
  CanFrame frame;
  Picos offered = 0;            // when it was first ready to go
  uint32_t attempts = 0;        // times it went out
  uint32_t unacknowledged = 0;  // attempts that met a recessive ACK slot
  uint32_t received = 0;        // attempts the controller received whole
  bool sent = false;            // an attempt went through without error
  bool sender_passive = false;  // the sender reached error passive on the way
  Picos sent_at = 0;
  std::vector<CanAttemptKind> kinds;  // in the order each kind first happened
  // The sender's times off the bus while this frame was its next: how often, the first
  // bus-off and its return, and the last (a rejoin of 0: still off at the end of the run).
  uint32_t bus_offs = 0;
  Picos first_bus_off = 0, first_rejoin = 0, last_bus_off = 0, last_rejoin = 0;
};

// What a debugger's halts in real time let pass (Board::pass_halted_time()).
struct DebugHaltStats {
  uint64_t halts = 0;     // episodes: the core halted, time passed, the core ran again
  Picos halted = 0;       // emulated time passed with the core halted, all episodes
  uint64_t x_pulses = 0;  // rising edges on PB6 and PB7 meanwhile
  uint64_t y_pulses = 0;
  bool tim4_stopped = false;  // DBGMCU_CR.DBG_TIM4_STOP was set during the last episode
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Loads the firmware image (throws ElfError) and powers the board on: SRAM is filled with
  // the power-up pattern (see fill_ram()), then the chip is reset.
  void load(const std::string &elf_path);
  // Warm reset of the chip (the reset pin, or a system reset request): the core and the
  // peripherals start over, SRAM keeps its contents as on silicon. The outside world (switches,
  // bus) keeps its state and time runs on.
  void reset();
  // What SRAM holds at power-up. Silicon gives no zeros: without a seed every word holds its
  // own address XOR 0xA5A5A5A5 (so 0x20000000 reads 0x85A5A5A5); with a seed, words from a
  // xorshift64 generator started from it. Applied by load(); fill_ram() applies it now.
  void set_ram_seed(std::optional<uint64_t> seed) { ram_seed_ = seed; }
  void fill_ram();

  // --- running. Each returns why it stopped; a model error throws RunError.
  StopReason run_for(Picos d);
  StopReason run_until(Picos t);
  // Runs until the first scheduled event due at or after `from` has run (stopping at the block
  // boundary where it ran), or until `until` (Cpu::run_to_event()).
  StopReason run_to_event(Picos from, Picos until);
  StopReason run_until(const std::function<bool()> &cond, Picos timeout,
                       Picos check_every = us(10));
  // Runs until the function's first instruction is about to execute.
  StopReason run_to_function(const std::string &name, Picos timeout);
  // Skip-ahead over HAL_Delay's polling (on by default): time jumps, no instructions run.
  void set_skip_ahead(bool on);
  // Repetition of control-loop passes that change nothing (on by default): exact in
  // instructions and time (Cpu::set_pass_skip()).
  void set_pass_skip(bool on);

  // --- the outside world
  // End switches PB0, PB1, PB8, PB9: 1 = free (the default), 0 = engaged.
  void set_switch(int pin, bool level);
  void set_switch_at(Picos t, int pin, bool level);
  // Offers a frame to the bus at `at` (now, if earlier), sent by node `sender` (0: the node
  // of the log and the live clients; other numbers: further nodes at the same bit rate, with
  // exact clocks). Each sender sends its frames in the order offered, retrying one until it
  // goes through or the sender goes bus-off. A frame that finds the bus busy waits for the end
  // of the intermission, and different senders' frames waiting at the same instant arbitrate
  // by identifier (lower wins, a standard frame beats an extended one with the same base).
  // Returns when the frame's last bit ends as the bus stands now; a frame offered later that
  // wins arbitration against it can still push it back.
  Picos inject_can_frame(Picos at, const CanFrame &f, uint32_t bitrate = 500'000, int sender = 0);
  // How long the frame holds the wire at that bit rate, stuff bits and intermission included.
  static Picos can_frame_span(const CanFrame &f, uint32_t bitrate = 500'000);
  CanBusStats can_bus_stats() const;
  void set_can_bus(const CanBusSetup &setup);
  // Frames that needed more than one attempt, or have not gone through yet, in offer order.
  std::vector<CanFrameTrouble> can_troubles() const;
  // Called as each frame goes out on the wire, with its start and the end of its last bit.
  void on_can_frame(std::function<void(const CanFrame &, Picos start, Picos end)> fn);
  void set_can_rx_dominant(bool dominant);
  void set_can_rx_dominant_at(Picos t, bool dominant);
  void set_clock_faults(const ClockFaults &f);

  // --- exceptions from outside the firmware
  void pend_irq(int irq);
  void set_irq_level(int irq, bool asserted);
  void raise_nmi();
  void force_hardfault();

  // --- looking inside
  bool pin(Port port, int pin) const;
  uint32_t reg(CoreReg r);
  void set_reg(CoreReg r, uint32_t v);
  uint32_t read_u32(uint32_t addr) const;
  void write_u32(uint32_t addr, uint32_t v);
  uint8_t read_u8(uint32_t addr) const;
  // Address of a symbol (Thumb bit cleared for functions); throws std::out_of_range if absent.
  uint32_t symbol(const std::string &name) const;
  uint32_t global_u32(const std::string &name) const;
  int32_t global_i32(const std::string &name) const;
  uint8_t global_u8(const std::string &name) const;

  // --- the core's NVIC, SCB and SysTick as the firmware left them. Exceptions are numbered
  // as the architecture does: 15 SysTick, kFirstIrqException + n external interrupt n.
  bool exception_enabled(int exc);
  void set_exception_enabled(int exc, bool on);  // as a write to NVIC_ISER/ICER would
  bool exception_active(int exc);
  uint8_t priority_byte(int exc);  // the byte in NVIC_IPR / SCB_SHPR
  uint32_t priority_group();       // AIRCR.PRIGROUP
  uint32_t systick_ctrl();
  uint32_t systick_load();

  // --- a debugger's halt in real time. On silicon a halted core stops the core, not the
  // machine: TIM4 keeps pulsing at its last rate and the CAN controller keeps receiving, while
  // SysTick stops with the core, and a peripheral stands only where DBGMCU_CR's debug stop bit
  // says so (DBG_TIM4_STOP). Runs the peripherals and the outside world to `until` with the
  // core halted and executing nothing; the live loop calls it while a debugger holds the core.
  void pass_halted_time(Picos until);
  // The core runs again (the VCD's core_halted signal falls).
  void end_halted_time();
  const DebugHaltStats &debug_halts() const { return debug_halts_; }
  // Between pass_halted_time() and end_halted_time().
  bool debug_halted() const { return in_debug_halt_; }

  // --- pulse measurement on any pin
  // How far back edge times are kept: 0 (the default) keeps every one, for runs of fixed
  // length; a live run that may last for days sets a window so that memory stays bounded.
  // Counts stay exact either way; see PinHistory for what is kept.
  void set_edge_window(Picos window) { edge_window_ = window; }
  Picos edge_window() const { return edge_window_; }
  // Every rising edge since clear_edges(), exact whatever the window.
  uint64_t rising_edges(Port port, int pin) const;
  // Rising edges in [from, to). Exact, or DroppedEdgesError when the answer depends on
  // dropped times: it is known when each bound is past the last dropped rise or not after the
  // first rise (so [0, now] always is).
  uint64_t rising_edges(Port port, int pin, Picos from, Picos to) const;
  // From the last `intervals` rising-edge intervals; 0 with too few edges, DroppedEdgesError
  // when there were enough but their times were dropped (never for intervals below
  // PinHistory::kMinKeptEdges).
  double frequency_hz(Port port, int pin, int intervals = 1) const;
  // As frequency_hz(), but 0 once the pin has gone quiet for twice its last period.
  double current_rate_hz(Port port, int pin) const;
  // Time of the pin's last change, 0 if it never changed.
  Picos last_edge_time(Port port, int pin) const;
  const PinHistory &history(Port port, int pin) const;
  void clear_edges();

  // --- time, counts, outcome
  Picos now() const { return sched_.now(); }
  uint64_t instructions() const { return cpu_.instructions(); }
  bool halted() const { return cpu_.halted(); }
  const HaltInfo &halt_info() const { return cpu_.halt_info(); }
  // When the firmware halted (the run's end time at the block where it was seen); 0 while not
  // halted, unless it locked up since the last reset (a debugger's halt ends lockup).
  Picos halt_time() const { return halted() || halt_info().lockup ? halt_time_ : 0; }
  // When the chip was last reset after power-on (warm reset, system reset request); 0 if never.
  Picos last_reset() const { return last_reset_; }
  // Called at every exception return with the instructions from entry to return.
  void on_exception(std::function<void(const ExceptionRecord &)> fn);

  // --- stack use: fill the free RAM between the end of .bss and the stack pointer with a
  // pattern, then see how far down the stack has overwritten it.
  void paint_stack();
  uint32_t peak_stack_depth() const;

  // --- waveform trace of the step, direction, start, LED and switch pins (GTKWave/PulseView)
  // With can_bits, also CANRX (PA11: the bus's level, bit by bit) and CANTX (PA12: what the
  // controller drives, its acknowledgements and error flags).
  void start_vcd(const std::string &path, bool can_bits = false);
  void stop_vcd();

  Soc &soc() { return soc_; }
  const Soc &soc() const { return soc_; }
  Cpu &cpu() { return cpu_; }
  const Cpu &cpu() const { return cpu_; }
  Scheduler &scheduler() { return sched_; }

 private:
  class Bus;
  class CanBus;
  void on_pin(Port port, int pin, bool level, Picos t);
  StopReason note_halt(StopReason r);
  void note_reset();

  Scheduler sched_;
  Cpu cpu_;
  Soc soc_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<CanBus> can_;
  std::vector<PinHistory> pins_;  // 16 per port
  std::unique_ptr<VcdWriter> vcd_;
  uint32_t paint_lo_ = 0, paint_hi_ = 0;
  std::optional<uint64_t> ram_seed_;
  Picos halt_time_ = 0;
  Picos last_reset_ = 0;
  bool halt_noted_ = false;
  Picos edge_window_ = 0;
  DebugHaltStats debug_halts_;
  bool in_debug_halt_ = false;
};

}  // namespace vboard
