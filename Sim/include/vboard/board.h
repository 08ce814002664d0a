// The virtual STM32F103C8 board as tests and the CLI drive it: the firmware image on the
// Cortex-M3 core, the chip's peripherals, the end switches and the CAN bus outside, and the
// measurements taken on the pins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vboard/cpu.h"
#include "vboard/scheduler.h"
#include "vboard/soc.h"

namespace vboard {

// Edges seen on one pin since the last clear_edges().
struct PinHistory {
  std::vector<Picos> rises;
  uint64_t falls = 0;
  Picos last_change = 0;
  bool seen = false;  // any change at all
};

class VcdWriter;

class Board {
 public:
  Board();
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Loads the firmware image (throws ElfError) and resets the board.
  void load(const std::string &elf_path);
  // Power-on reset of the chip. The outside world (switches, bus) keeps its state and time
  // runs on.
  void reset();

  // --- running. Each returns why it stopped; a model error throws RunError.
  StopReason run_for(Picos d);
  StopReason run_until(Picos t);
  StopReason run_until(const std::function<bool()> &cond, Picos timeout,
                       Picos check_every = us(10));
  // Runs until the function's first instruction is about to execute.
  StopReason run_to_function(const std::string &name, Picos timeout);
  // Skip-ahead over HAL_Delay's polling (on by default).
  void set_skip_ahead(bool on);

  // --- the outside world
  // End switches PB0, PB1, PB8, PB9: 1 = free (the default), 0 = engaged.
  void set_switch(int pin, bool level);
  void set_switch_at(Picos t, int pin, bool level);
  // A frame starting on the wire at `at`; returns the time its last bit ends.
  Picos inject_can_frame(Picos at, const CanFrame &f, uint32_t bitrate = 500'000);
  // Called for every frame put on the bus through inject_can_frame, whoever sent it, with the
  // time its last bit ends (front-ends show what the others sent).
  void on_can_frame(std::function<void(const CanFrame &, Picos end)> fn);
  void set_can_rx_dominant(bool dominant);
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

  // --- pulse measurement on any pin
  uint64_t rising_edges(Port port, int pin) const;
  uint64_t rising_edges(Port port, int pin, Picos from, Picos to) const;
  // From the last `intervals` rising-edge intervals; 0 with too few edges.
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
  // Called at every exception return with the instructions from entry to return.
  void on_exception(std::function<void(const ExceptionRecord &)> fn);

  // --- stack use: fill the free RAM between the end of .bss and the stack pointer with a
  // pattern, then see how far down the stack has overwritten it.
  void paint_stack();
  uint32_t peak_stack_depth() const;

  // --- waveform trace of the step, direction, start, LED and switch pins (GTKWave/PulseView)
  void start_vcd(const std::string &path);
  void stop_vcd();

  Soc &soc() { return soc_; }
  Cpu &cpu() { return cpu_; }
  Scheduler &scheduler() { return sched_; }

 private:
  class Bus;
  void on_pin(Port port, int pin, bool level, Picos t);

  Scheduler sched_;
  Cpu cpu_;
  Soc soc_;
  std::unique_ptr<Bus> bus_;
  std::vector<PinHistory> pins_;  // 16 per port
  std::unique_ptr<VcdWriter> vcd_;
  std::vector<std::function<void(const CanFrame &, Picos)>> frame_listeners_;
  uint32_t paint_lo_ = 0, paint_hi_ = 0;
};

}  // namespace vboard
