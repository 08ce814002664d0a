// The bxCAN controller CAN1 as a receiver: operating modes with the INRQ/SLEEP handshake and
// bus synchronisation, protected bit timing, acceptance filters, two three-deep receive FIFOs
// with their interrupt lines, and frames arriving from the bus at their end of frame.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "can_bits.h"
#include "can_filter.h"
#include "register_model.h"
#include "vboard/registers.h"
#include "vboard/soc_types.h"

namespace vboard {

class Bxcan final : public RegisterModel, public BxcanMap {
 public:
  Bxcan(Scheduler &sched, InterruptSink &irqs);
  ~Bxcan() override;
  const char *name() const override { return "CAN1"; }
  uint32_t base() const override { return kBase; }
  uint32_t size() const override { return 0x400; }
  void reset() override;

  // The APB1 clock the bit timing counts (0 while RCC gates it off).
  void set_pclk1(uint32_t hz);
  // The core halted by a debugger with DBGMCU_CR.DBG_CAN1_STOP set: with CAN_MCR.DBF the
  // controller then takes no part in frames that start while it is frozen.
  void set_debug_frozen(bool frozen) { debug_frozen_ = frozen; }
  // The receive line held dominant (true) or released to the bus.
  void set_rx_dominant(bool dominant);
  bool rx_dominant() const { return rx_dominant_; }
  // A frame on the wire from `start`, sent by a lone node at bus_bitrate; returns its end.
  Picos inject(Picos start, const CanFrame &f, uint32_t bus_bitrate);
  // One frame on the bus from `start`, played by `others` (the transmitter among them) and by
  // the controller when it takes part (its own node is then appended to `others`); what the
  // controller did follows on its pins and in its registers at the times it happens. Returns
  // when the bus is idle again.
  Picos play(Picos start, std::vector<CanNode> &others);
  // Called at every change of the controller's transmit output (true = recessive).
  void on_tx(std::function<void(bool)> fn) { on_tx_ = std::move(fn); }
  // Called at every change of the bus's level (true = dominant) while set; costs an event
  // per change, so only traces ask for it.
  void on_wire(std::function<void(bool)> fn) { on_wire_ = std::move(fn); }
  // Called as the controller takes a frame into a receive FIFO (the last but one EOF bit), with
  // that instant, once FMP and the interrupt lines show it; a frame the filters reject or a locked
  // full FIFO refuses calls nothing.
  void on_receive(std::function<void(const CanFrame &, Picos)> fn) { on_receive_ = std::move(fn); }
  const CanErrorCounters &counters() const { return counters_; }
  // The bit timing as programmed, on the current peripheral clock.
  CanBitTiming timing() const { return CanBitTiming::from_btr(btr_, pclk1_); }

  uint64_t frames_received() const { return received_; }
  uint64_t frames_overrun() const { return overrun_; }
  // Neither initialisation nor sleep: the controller takes part in the bus.
  bool normal_mode() const { return !inak_ && !slak_; }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  struct Mailbox {
    uint32_t rir = 0, rdtr = 0, rdlr = 0, rdhr = 0;
  };
  struct Fifo {
    Mailbox slot[3];
    uint32_t pending = 0;  // FMP
    uint32_t flags = 0;    // FULL and FOVR as in RFxR
  };
  struct Busy {
    Picos start, end;  // the span in which the frame drives dominant bits (SOF to ACK slot)
  };
  static constexpr Picos kNever = UINT64_MAX;

  void reset_core();
  std::vector<RegSlot> core_registers();
  std::vector<RegSlot> filter_registers();
  void write_filter(uint32_t offset, uint32_t value, uint32_t lanes);
  void write_fifo(int i, uint32_t value, uint32_t lanes);
  void apply_mode_request();
  void arm_sync();
  void cancel_sync();
  Picos sync_time();
  void start_of_frame();
  void store(Picos start, const CanFrame &f);
  bool listening(Picos start) const;
  uint32_t quanta_per_bit() const;
  void update();

  InterruptSink &irqs_;
  uint32_t mcr_ = 0, ier_ = 0, esr_ = 0, btr_ = 0, fmr_ = 0;
  bool debug_frozen_ = false;
  bool inak_ = false, slak_ = true, erri_ = false, wkui_ = false, slaki_ = false;
  uint32_t tx_[3][4] = {};
  Fifo fifo_[2];
  CanFilterBanks filters_;
  uint32_t pclk1_ = 0;
  bool rx_dominant_ = false;
  Picos recessive_since_ = 0;
  std::vector<Busy> busy_;  // frames on the wire, by start time
  bool waiting_ = false;    // for 11 recessive bits to leave init or sleep
  Picos wait_base_ = 0;
  TimedEvent sync_{sched_};  // the end of the 11 recessive bits a mode change waits for
  Picos normal_since_ = 0;
  // Each frame on the wire has two events, its start and its end, and frames overlap. They
  // outlive a reset (the bus does not care) but not the controller.
  TimedEvents frame_events_{sched_};
  uint64_t received_ = 0, overrun_ = 0;
  CanErrorCounters counters_;      // as CAN_ESR shows them
  CanErrorCounters bus_counters_;  // after the last frame played, which may not be over yet
  std::function<void(bool)> on_tx_, on_wire_;
  std::function<void(const CanFrame &, Picos)> on_receive_;
  bool irq_[4] = {};
};

}  // namespace vboard
