// The STM32F103C8 outside its core: every peripheral model, wired as on the chip (clock tree
// to the timer and CAN bit timing, clock enables to bus access, TIM4 and CAN to their pins).
#include "vboard/soc.h"

#include <string>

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

struct Soc::Impl {
  Impl(Scheduler &s, InterruptSink &i)
      : rcc(s, i),
        flash(s),
        afio(s),
        pwr(s),
        gpio{{s, Port::A}, {s, Port::B}, {s, Port::C}, {s, Port::D}},
        tim4(s, i),
        can(s, i) {}

  void clocks_changed();
  void peripheral_reset(bool apb2, uint32_t bits);
  Gpio &port(Port p) { return gpio[static_cast<int>(p)]; }

  Rcc rcc;
  Flash flash;
  Afio afio;
  Pwr pwr;
  Gpio gpio[4];
  Tim4 tim4;
  Bxcan can;
  std::vector<std::function<void()>> clock_listeners;
  std::vector<std::function<void(Port, int, bool, Picos)>> pin_listeners;
  uint32_t hclk = 0, pclk1 = 0;
};

// Feeds the current clocks to the models that count them and tells the core side when the
// core or APB1 clock moved.
void Soc::Impl::clocks_changed() {
  // A port without its APB2 clock reads 0; the core reads the ports' own copies of their
  // registers, so each port has to know.
  const uint32_t apb2 = rcc.apb2enr();
  const uint32_t ports[4] = {Rcc::kIopA, Rcc::kIopB, Rcc::kIopC, Rcc::kIopD};
  for (int i = 0; i < 4; ++i) gpio[i].set_clocked(apb2 & ports[i]);
  uint32_t apb1 = rcc.apb1enr();
  tim4.set_clock((apb1 & Rcc::kTim4) ? rcc.tim_apb1_hz() : 0);
  can.set_pclk1((apb1 & Rcc::kCan) ? rcc.pclk1_hz() : 0);
  flash.set_sysclk(rcc.sysclk_hz());
  if (rcc.hclk_hz() == hclk && rcc.pclk1_hz() == pclk1) return;
  hclk = rcc.hclk_hz();
  pclk1 = rcc.pclk1_hz();
  for (const auto &fn : clock_listeners) fn();
}

void Soc::Impl::peripheral_reset(bool apb2, uint32_t bits) {
  if (apb2) {
    if (bits & Rcc::kAfio) afio.reset();
    const uint32_t ports[4] = {Rcc::kIopA, Rcc::kIopB, Rcc::kIopC, Rcc::kIopD};
    for (int i = 0; i < 4; ++i) {
      if (bits & ports[i]) gpio[i].reset();
    }
  } else {
    if (bits & Rcc::kTim4) tim4.reset();
    if (bits & Rcc::kCan) can.reset();
    if (bits & Rcc::kPwr) pwr.reset();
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
  }
  for (int ch = 0; ch < 4; ++ch) m.port(Port::B).set_af_signal(kTim4FirstPin + ch, false);
  m.tim4.on_output(
      [&m](int ch, bool level) { m.port(Port::B).set_af_signal(kTim4FirstPin + ch, level); });
  m.port(Port::A).set_af_signal(kCanTxPin, true);  // an idle transmitter sends recessive
  m.port(Port::A).set_input(kCanRxPin, true);      // the transceiver drives an idle bus high
  m.clocks_changed();
}

Soc::~Soc() = default;

void Soc::reset() {
  Impl &m = *impl_;
  m.rcc.reset();
  m.flash.reset();
  m.afio.reset();
  m.pwr.reset();
  for (Gpio &g : m.gpio) g.reset();
  m.tim4.reset();
  m.can.reset();
  m.clocks_changed();
}

std::vector<Peripheral *> Soc::all() {
  Impl &m = *impl_;
  return {&m.tim4,    &m.can,     &m.pwr,     &m.afio, &m.gpio[0],
          &m.gpio[1], &m.gpio[2], &m.gpio[3], &m.rcc,  &m.flash};
}

Peripheral *Soc::at(uint32_t addr) {
  for (Peripheral *p : all()) {
    if (addr >= p->base() && addr - p->base() < p->size()) return p;
  }
  return nullptr;
}

bool Soc::responds(const Peripheral *p) const {
  const Impl &m = *impl_;
  uint32_t apb1 = m.rcc.apb1enr(), apb2 = m.rcc.apb2enr();
  if (p == &m.rcc || p == &m.flash) return true;
  if (p == &m.afio) return apb2 & Rcc::kAfio;
  const uint32_t ports[4] = {Rcc::kIopA, Rcc::kIopB, Rcc::kIopC, Rcc::kIopD};
  for (int i = 0; i < 4; ++i) {
    if (p == &m.gpio[i]) return apb2 & ports[i];
  }
  if (p == &m.tim4) return apb1 & Rcc::kTim4;
  if (p == &m.can) return apb1 & Rcc::kCan;
  if (p == &m.pwr) return apb1 & Rcc::kPwr;
  return false;
}

uint32_t Soc::hclk_hz() const {
  return impl_->rcc.hclk_hz();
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

Picos Soc::inject_can_frame(Picos start, const CanFrame &f, uint32_t bus_bitrate) {
  return impl_->can.inject(start, f, bus_bitrate);
}

void Soc::set_can_rx_dominant(bool dominant) {
  impl_->can.set_rx_dominant(dominant);
  impl_->port(Port::A).set_input(kCanRxPin, !dominant);
}

uint64_t Soc::can_frames_received() const {
  return impl_->can.frames_received();
}
uint64_t Soc::can_frames_overrun() const {
  return impl_->can.frames_overrun();
}

}  // namespace vboard
