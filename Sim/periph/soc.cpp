// The STM32F103C8 outside its core: every peripheral model, wired as on the chip (clock tree
// to the timer and CAN bit timing, clock enables to bus access, TIM4 and CAN to their pins).
#include "vboard/soc.h"

#include <functional>
#include <string>
#include <vector>

#include "afio.h"
#include "bxcan.h"
#include "flash.h"
#include "gpio.h"
#include "pwr.h"
#include "rcc.h"
#include "tim4.h"

namespace vboard {

namespace {

constexpr int kCanRxPin = 11;     // PA11
constexpr int kCanTxPin = 12;     // PA12
constexpr int kTim4FirstPin = 6;  // PB6-PB9 carry TIM4 CH1-CH4 without remap

}  // namespace

// Which bus clock gates a model in RCC: none (always clocked), APB1 or APB2.
enum class Gate { kNone, kApb1, kApb2 };

// One peripheral model as the chip wires it: its enable bit in RCC_APBxENR, its reset bit in
// RCC_APBxRSTR, and how it learns its clock (called with the clock gate's state after every
// change of the clock tree). Every list of the SoC (all models, who responds, peripheral reset,
// power-on reset, clock changes) is this table.
struct SocRow {
  Peripheral *model;
  Gate gate;
  uint32_t enable_bit;
  uint32_t reset_bit;
  std::function<void(bool clocked)> clock_feed;
};

struct Soc::Impl {
  Impl(Scheduler &s, InterruptSink &i)
      : rcc(s, i),
        flash(s, &i),
        afio(s),
        pwr(s),
        gpio{{s, Port::A}, {s, Port::B}, {s, Port::C}, {s, Port::D}},
        tim4(s, i),
        can(s, i) {
    // In power-on reset order: RCC first, TIM4 and CAN after the ports that carry their pins.
    rows = {
        {&rcc, Gate::kNone, 0, 0, nullptr},
        {&flash, Gate::kNone, 0, 0, [this](bool) { flash.set_sysclk(rcc.sysclk_hz()); }},
        {&flash.option_window(), Gate::kNone, 0, 0, nullptr},
        {&afio, Gate::kApb2, Rcc::kAfio, Rcc::kAfio, nullptr},
        {&pwr, Gate::kApb1, Rcc::kPwr, Rcc::kPwr, nullptr},
    };
    const uint32_t port_bits[4] = {Rcc::kIopA, Rcc::kIopB, Rcc::kIopC, Rcc::kIopD};
    for (int p = 0; p < 4; ++p) {
      // A port without its APB2 clock reads 0; the core reads the ports' own copies of their
      // registers, so each port has to know.
      Gpio *g = &gpio[p];
      rows.push_back({g, Gate::kApb2, port_bits[p], port_bits[p],
                      [g](bool clocked) { g->set_clocked(clocked); }});
    }
    // DBGMCU_CR.DBG_TIM4_STOP with the core halted stops TIM4's counter clock.
    rows.push_back({&tim4, Gate::kApb1, Rcc::kTim4, Rcc::kTim4, [this](bool clocked) {
                      const bool stopped = (debug_stops & kDbgTim4Stop) != 0;
                      tim4.set_clock(clocked && !stopped ? rcc.tim_apb1_hz() : 0);
                    }});
    rows.push_back({&can, Gate::kApb1, Rcc::kCan, Rcc::kCan,
                    [this](bool clocked) { can.set_pclk1(clocked ? rcc.pclk1_hz() : 0); }});
  }
  Impl(const Impl &) = delete;
  Impl &operator=(const Impl &) = delete;

  void clocks_changed();
  void peripheral_reset(bool apb2, uint32_t bits);
  bool clocked(const SocRow &r) const {
    if (r.gate == Gate::kNone) return true;
    return ((r.gate == Gate::kApb1 ? rcc.apb1enr() : rcc.apb2enr()) & r.enable_bit) != 0;
  }
  Gpio &port(Port p) { return gpio[static_cast<int>(p)]; }

  Rcc rcc;
  Flash flash;
  Afio afio;
  Pwr pwr;
  Gpio gpio[4];
  Tim4 tim4;
  Bxcan can;
  std::vector<SocRow> rows;
  std::vector<std::function<void()>> clock_listeners;
  std::vector<std::function<void(Port, int, bool, Picos)>> pin_listeners;
  std::vector<std::function<void(Port, int, bool, Picos)>> drive_listeners;
  std::vector<std::function<void(const CanFrame &, Picos)>> can_receive_listeners;
  uint32_t hclk = 0, pclk1 = 0;
  static constexpr uint32_t kDbgTim4Stop = 1u << 13;  // DBGMCU_CR.DBG_TIM4_STOP
  static constexpr uint32_t kDbgCan1Stop = 1u << 14;  // DBGMCU_CR.DBG_CAN1_STOP
  uint32_t debug_stops = 0;
};

// Feeds the current clocks to the models that count them and tells the core side when the
// core or APB1 clock moved.
void Soc::Impl::clocks_changed() {
  for (const SocRow &r : rows) {
    if (r.clock_feed) r.clock_feed(clocked(r));
  }
  if (rcc.hclk_hz() == hclk && rcc.pclk1_hz() == pclk1) return;
  hclk = rcc.hclk_hz();
  pclk1 = rcc.pclk1_hz();
  for (const auto &fn : clock_listeners) fn();
}

void Soc::Impl::peripheral_reset(bool apb2, uint32_t bits) {
  const Gate gate = apb2 ? Gate::kApb2 : Gate::kApb1;
  for (const SocRow &r : rows) {
    if (r.gate == gate && (bits & r.reset_bit) != 0) r.model->reset();
  }
}

Soc::Soc(Scheduler &sched, InterruptSink &irqs) : impl_(std::make_unique<Impl>(sched, irqs)) {
  Impl &m = *impl_;
  m.rcc.on_change([&m] { m.clocks_changed(); });
  m.rcc.on_peripheral_reset([&m](bool apb2, uint32_t bits) { m.peripheral_reset(apb2, bits); });
  m.rcc.set_backup_write_gate([&m] { return m.pwr.backup_writable(); });
  for (int i = 0; i < 4; ++i) {
    Port p = static_cast<Port>(i);
    m.gpio[i].on_change([&m, p](int pin, bool level, Picos t) {
      for (const auto &fn : m.pin_listeners) fn(p, pin, level, t);
    });
    m.gpio[i].on_drive_change([&m, p](int pin, bool driven, Picos t) {
      for (const auto &fn : m.drive_listeners) fn(p, pin, driven, t);
    });
  }
  for (int ch = 0; ch < 4; ++ch) m.port(Port::B).set_af_signal(kTim4FirstPin + ch, false);
  m.tim4.on_output(
      [&m](int ch, bool level) { m.port(Port::B).set_af_signal(kTim4FirstPin + ch, level); });
  m.port(Port::A).set_af_signal(kCanTxPin, true);  // an idle transmitter sends recessive
  m.can.on_tx([&m](bool level) { m.port(Port::A).set_af_signal(kCanTxPin, level); });
  m.port(Port::A).set_input(kCanRxPin, true);  // the transceiver drives an idle bus high
  m.can.on_receive([&m](const CanFrame &f, Picos t) {
    for (const auto &fn : m.can_receive_listeners) fn(f, t);
  });
  m.clocks_changed();
}

Soc::~Soc() = default;

void Soc::reset() {
  Impl &m = *impl_;
  for (const SocRow &r : m.rows) r.model->reset();
  m.clocks_changed();
}

std::vector<Peripheral *> Soc::all() {
  std::vector<Peripheral *> out;
  for (const SocRow &r : impl_->rows) out.push_back(r.model);
  return out;
}

Peripheral *Soc::at(uint32_t addr) {
  for (Peripheral *p : all()) {
    if (addr >= p->base() && addr - p->base() < p->size()) return p;
  }
  return nullptr;
}

bool Soc::responds(const Peripheral *p) const {
  for (const SocRow &r : impl_->rows) {
    if (r.model == p) return impl_->clocked(r);
  }
  return false;
}

uint32_t Soc::hclk_hz() const {
  return impl_->rcc.hclk_hz();
}
OptionByteState Soc::option_bytes() const {
  return impl_->flash.option_state();
}

uint32_t Soc::sysclk_hz() const {
  return impl_->rcc.sysclk_hz();
}
uint32_t Soc::pclk1_hz() const {
  return impl_->rcc.pclk1_hz();
}
uint32_t Soc::swj_cfg() const {
  return impl_->afio.swj_cfg();
}

void Soc::on_clock_change(std::function<void()> fn) {
  impl_->clock_listeners.push_back(std::move(fn));
}

void Soc::set_clock_faults(const ClockFaults &f) {
  impl_->rcc.set_faults(f);
}

void Soc::set_input(Port port, int pin, bool level) {
  if (pin < 0 || pin > 15) throw ModelError("set_input: no pin " + std::to_string(pin));
  // PA11 is the CAN receive line: driving it is driving the bus as the controller sees it.
  if (port == Port::A && pin == kCanRxPin) {
    set_can_rx_dominant(!level);
    return;
  }
  impl_->port(port).set_input(pin, level);
}

bool Soc::pin(Port port, int pin) const {
  if (pin < 0 || pin > 15) throw ModelError("pin: no pin " + std::to_string(pin));
  return impl_->gpio[static_cast<int>(port)].level(pin);
}

void Soc::on_pin_change(std::function<void(Port, int, bool, Picos)> fn) {
  impl_->pin_listeners.push_back(std::move(fn));
}

bool Soc::pin_driven(Port port, int pin) const {
  if (pin < 0 || pin > 15) throw ModelError("pin_driven: no pin " + std::to_string(pin));
  return impl_->gpio[static_cast<int>(port)].driven(pin);
}

void Soc::on_pin_drive_change(std::function<void(Port, int, bool, Picos)> fn) {
  impl_->drive_listeners.push_back(std::move(fn));
}

Picos Soc::inject_can_frame(Picos start, const CanFrame &f, uint32_t bus_bitrate) {
  return impl_->can.inject(start, f, bus_bitrate);
}

void Soc::set_debug_stops(uint32_t dbgmcu_bits) {
  Impl &m = *impl_;
  if (dbgmcu_bits == m.debug_stops) return;
  m.debug_stops = dbgmcu_bits;
  m.can.set_debug_frozen((dbgmcu_bits & Impl::kDbgCan1Stop) != 0);
  m.clocks_changed();
}

void Soc::set_can_rx_bits(bool on) {
  Impl &m = *impl_;
  if (!on) {
    m.can.on_wire(nullptr);
    return;
  }
  m.can.on_wire([&m](bool dominant) {
    if (!m.can.rx_dominant()) m.port(Port::A).set_input(kCanRxPin, !dominant);
  });
}

Picos Soc::play_can_frame(Picos start, std::vector<CanNode> &others) {
  return impl_->can.play(start, others);
}

void Soc::set_can_rx_dominant(bool dominant) {
  impl_->can.set_rx_dominant(dominant);
  impl_->port(Port::A).set_input(kCanRxPin, !dominant);
}

void Soc::on_can_receive(std::function<void(const CanFrame &, Picos)> fn) {
  impl_->can_receive_listeners.push_back(std::move(fn));
}

uint64_t Soc::can_frames_received() const {
  return impl_->can.frames_received();
}
uint64_t Soc::can_frames_overrun() const {
  return impl_->can.frames_overrun();
}
bool Soc::can_listening() const {
  return impl_->can.normal_mode();
}

}  // namespace vboard
