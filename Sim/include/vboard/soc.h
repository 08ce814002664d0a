// The chip's peripherals outside the Cortex-M3 core, wired together as on the STM32F103C8:
// what the CPU side of the board sees of them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vboard/peripheral.h"
#include "vboard/scheduler.h"
#include "vboard/soc_types.h"

namespace vboard {

struct CanNode;

class Soc {
 public:
  Soc(Scheduler &sched, InterruptSink &irqs);
  ~Soc();
  Soc(const Soc &) = delete;
  Soc &operator=(const Soc &) = delete;

  // Power-on reset of every model. The external world (switch levels, bus state) is kept.
  void reset();

  // The model that owns addr, or nullptr when no model does (the CPU side then stops the run).
  Peripheral *at(uint32_t addr);
  // False while the peripheral's bus clock is off in RCC: reads give 0, writes are dropped.
  bool responds(const Peripheral *p) const;
  // Every model, for mapping their address ranges.
  std::vector<Peripheral *> all();

  // Core clock (HCLK) in Hz as RCC currently selects it: 8 MHz from reset.
  uint32_t hclk_hz() const;
  // Called after any write that changes HCLK or PCLK1 (the core re-times SysTick from it).
  void on_clock_change(std::function<void()> fn);
  void set_clock_faults(const ClockFaults &f);

  // External pin levels (inputs). A pin not driven from outside reads low.
  void set_input(Port port, int pin, bool level);
  // The level the pin shows right now: the external level for an input, the output latch for a
  // general-purpose output, the peripheral's signal for an alternate-function output.
  bool pin(Port port, int pin) const;
  // Called on every change of a pin's level, with the time of the change.
  void on_pin_change(std::function<void(Port, int pin, bool level, Picos t)> fn);
  // Whether the chip or the outside sets the pin's level (not so for a floating input).
  bool pin_driven(Port port, int pin) const;
  void on_pin_drive_change(std::function<void(Port, int pin, bool driven, Picos t)> fn);

  // CAN bus. A frame starts on the wire at `start` at the bus's bit rate; the controller stores
  // it at the last but one bit of its EOF if, and only if, its own bit timing matches that rate
  // and it is listening. Returns the time at which the frame ends on the wire (its
  // intermission included, 8 us after the store at 500 kbit/s).
  Picos inject_can_frame(Picos start, const CanFrame &f, uint32_t bus_bitrate = 500'000);
  // One frame on the bus from `start`, played by `others` (the transmitter among them) and by
  // the controller when it takes part (its own node then appended last); each node's outcome
  // is left in `others`. Returns when the bus is idle again.
  Picos play_can_frame(Picos start, std::vector<CanNode> &others);
  // PA11's input follows the bus bit by bit (for traces), or changes only when the line is
  // held dominant or released.
  void set_can_rx_bits(bool on);
  // The peripherals' debug stops while the core is halted (DBGMCU_CR's DBG_*_STOP bits, as
  // DebugUnit names them; 0 when the core runs): a stopped timer's counter stands.
  void set_debug_stops(uint32_t dbgmcu_bits);
  // Holds the receive line (PA11) dominant, as a shorted bus or a missing transceiver would.
  void set_can_rx_dominant(bool dominant);
  // Frames the controller took from the bus so far, and those it lost to a FIFO overrun.
  uint64_t can_frames_received() const;
  // Called as the controller takes a frame into a receive FIFO, at the last but one bit of its
  // EOF, with that instant: where the firmware can first see it (FMP, the receive interrupt).
  void on_can_receive(std::function<void(const CanFrame &, Picos t)> fn);
  uint64_t can_frames_overrun() const;
  // The controller takes part in the bus (neither initialisation nor sleep mode): a frame that
  // goes by while this is false is never stored.
  bool can_listening() const;

  // Further views of the clock tree and of write-only settings, for tests and tools.
  uint32_t sysclk_hz() const;
  uint32_t pclk1_hz() const;
  // The debug-port setting last written to AFIO_MAPR.SWJ_CFG, which the register never reads
  // back: 0 full SWJ, 1 without NJTRST, 2 serial-wire only, 4 debug port off.
  uint32_t swj_cfg() const;
  // The option bytes as stored in flash, and the protection the last reset loaded from them.
  OptionByteState option_bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vboard
