// One GPIO port (A to D): pin configuration nibbles, output latch, set/reset registers, the
// configuration lock, and the level each pin shows given its mode and what drives it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "register_model.h"
#include "vboard/registers.h"
#include "vboard/soc_types.h"

namespace vboard {

class Gpio final : public RegisterModel, public GpioMap {
 public:
  Gpio(Scheduler &sched, Port port);
  const char *name() const override { return name_; }
  uint32_t base() const override { return kBaseA + 0x400u * static_cast<uint32_t>(port_); }
  uint32_t size() const override { return 0x400; }
  // Register reset. What drives the pins from outside and from peripherals is kept.
  void reset() override;
  // What the core's loads see: CRL, CRH, IDR, ODR and LCKR as read() returns them, 0 elsewhere.
  // None between the last write of the lock key sequence and the read that completes it: that
  // read changes what LCKR reads next, which no copy can follow.
  const uint8_t *read_mirror() const override {
    return lock_step_ == 3 ? nullptr : reinterpret_cast<const uint8_t *>(mirror_.data());
  }
  bool last_write_idle() const override { return idle_; }
  // Every register but LCKR, whose read steps the key sequence on.
  bool read_steady(uint32_t offset) const override { return offset != LCKR; }
  // The port's APB2 clock enable in RCC: without it the whole block reads 0.
  void set_clocked(bool on);

  // A level driven onto the pin from outside the chip (a switch, a transceiver).
  void set_input(int pin, bool level);
  // Connects the pin to a peripheral's alternate-function output and sets its level.
  void set_af_signal(int pin, bool level);

  bool level(int pin) const { return (level_ >> pin) & 1u; }
  // Whether anything sets the pin's level: the chip (an output, an input's pull resistor) or
  // the outside. An undriven pin (a floating input, an open-drain output released, the state
  // every pin is in from reset) reads low, but on the board its line is wherever the board
  // holds it, or floating.
  bool driven(int pin) const { return (driven_ >> pin) & 1u; }
  uint16_t levels() const { return level_; }
  uint32_t odr() const { return odr_; }
  void on_change(std::function<void(int pin, bool level, Picos t)> fn) {
    on_change_ = std::move(fn);
  }
  // Called when a pin becomes driven or undriven.
  void on_drive_change(std::function<void(int pin, bool driven, Picos t)> fn) {
    on_drive_change_ = std::move(fn);
  }

 protected:
  uint32_t read_word(uint32_t offset) override;
  void write_word(uint32_t offset, uint32_t value, uint32_t lanes) override;
  std::vector<RegSlot> registers() override;

 private:
  void write_config(int half, uint32_t value, uint32_t lanes);
  void decode_modes();
  void update();
  void drive_notes(uint32_t pins, bool driven);
  void refresh_mirror();
  uint32_t lckr_value() const;

  Port port_;
  char name_[6] = "GPIO?";
  uint32_t cr_[2] = {};
  uint32_t odr_ = 0;
  uint32_t lckr_ = 0;
  int lock_step_ = 0;    // progress through the LCKK write/read key sequence
  bool locked_ = false;  // configuration of the LCKR pins frozen until reset
  // Pins per mode, decoded from the nibbles.
  uint16_t analog_ = 0, floating_ = 0, pulled_ = 0, out_pp_ = 0, out_od_ = 0, af_pp_ = 0,
           af_od_ = 0;
  uint16_t ext_level_ = 0, ext_driven_ = 0;  // the outside world
  uint16_t af_level_ = 0, af_present_ = 0;   // peripheral outputs
  uint16_t level_ = 0;
  uint16_t driven_ = 0;
  std::function<void(int, bool, Picos)> on_change_;
  std::function<void(int, bool, Picos)> on_drive_change_;
  bool clocked_ = true;
  bool idle_ = false;  // the last write changed no register and no step of the lock sequence
  alignas(64) std::array<uint32_t, 0x400 / 4> mirror_{};
};

}  // namespace vboard
