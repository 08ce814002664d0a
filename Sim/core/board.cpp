// The board: the core and the Soc wired together, the outside world, pin measurements, stack
// painting and the VCD trace.
#include "vboard/board.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "vcd.h"

namespace vboard {

namespace {

constexpr int kSwitchPins[] = {0, 1, 8, 9};  // PB0, PB1, PB8, PB9
constexpr uint32_t kPaint = 0xC5C5C5C5u;

const std::vector<VcdSignal> &vcd_signals() {
  static const std::vector<VcdSignal> kSignals = {
      {Port::B, 6, "PB6_X_step"},        {Port::B, 13, "PB13_X_dir"},
      {Port::B, 7, "PB7_Y_step"},        {Port::B, 15, "PB15_Y_dir"},
      {Port::B, 14, "PB14_start"},       {Port::A, 4, "PA4_led"},
      {Port::B, 9, "PB9_forward_limit"}, {Port::B, 0, "PB0_backward_limit"},
      {Port::B, 1, "PB1_right_limit"},   {Port::B, 8, "PB8_left_limit"},
  };
  return kSignals;
}

size_t pin_index(Port port, int pin) {
  if (pin < 0 || pin > 15)
    throw std::out_of_range("pin " + std::to_string(pin) + " does not exist");
  return static_cast<size_t>(port) * 16 + static_cast<size_t>(pin);
}

}  // namespace

class Board::Bus : public SystemBus {
 public:
  explicit Bus(Soc &soc) : soc_(soc) {}
  std::vector<Peripheral *> peripherals() override { return soc_.all(); }
  bool responds(const Peripheral *p) const override { return soc_.responds(p); }
  uint32_t hclk_hz() const override { return soc_.hclk_hz(); }

 private:
  Soc &soc_;
};

Board::Board()
    : cpu_(sched_), soc_(sched_, cpu_.irq_sink()), bus_(std::make_unique<Bus>(soc_)), pins_(64) {
  cpu_.attach(*bus_);
  soc_.on_clock_change([this] { cpu_.clock_changed(); });
  soc_.on_pin_change(
      [this](Port port, int pin, bool level, Picos t) { on_pin(port, pin, level, t); });
  cpu_.on_system_reset([this] {
    soc_.reset();
    cpu_.reset();
  });
  for (int p : kSwitchPins) soc_.set_input(Port::B, p, true);
  reset();
}

Board::~Board() = default;

void Board::load(const std::string &elf_path) {
  const ElfImage img = ElfImage::load(elf_path);
  cpu_.load(img);
  if (auto d = img.symbol("HAL_Delay"); d && d->function && d->size) {
    cpu_.set_wait_function(d->value & ~1u, (d->value & ~1u) + d->size);
  } else {
    cpu_.set_wait_function(0, 0);
  }
  reset();
}

void Board::reset() {
  soc_.reset();
  cpu_.reset();
}

StopReason Board::run_for(Picos d) {
  return cpu_.run(sched_.now() + d);
}
StopReason Board::run_until(Picos t) {
  return cpu_.run(t);
}

StopReason Board::run_until(const std::function<bool()> &cond, Picos timeout, Picos check_every) {
  if (cond()) return StopReason::kCondition;
  return cpu_.run(sched_.now() + timeout, cond, check_every);
}

StopReason Board::run_to_function(const std::string &name, Picos timeout) {
  cpu_.set_breakpoint(symbol(name));
  StopReason r;
  try {
    r = cpu_.run(sched_.now() + timeout);
  } catch (...) {
    cpu_.clear_breakpoint();
    throw;
  }
  cpu_.clear_breakpoint();
  return r;
}

void Board::set_skip_ahead(bool on) {
  cpu_.set_skip_ahead(on);
}

void Board::set_switch(int pin, bool level) {
  if (std::find(std::begin(kSwitchPins), std::end(kSwitchPins), pin) == std::end(kSwitchPins)) {
    throw std::out_of_range("PB" + std::to_string(pin) +
                            " is not an end switch input (PB0, PB1, PB8, PB9)");
  }
  soc_.set_input(Port::B, pin, level);
}

void Board::set_switch_at(Picos t, int pin, bool level) {
  if (std::find(std::begin(kSwitchPins), std::end(kSwitchPins), pin) == std::end(kSwitchPins)) {
    throw std::out_of_range("PB" + std::to_string(pin) +
                            " is not an end switch input (PB0, PB1, PB8, PB9)");
  }
  sched_.schedule(t, [this, pin, level] { soc_.set_input(Port::B, pin, level); });
}

Picos Board::inject_can_frame(Picos at, const CanFrame &f, uint32_t bitrate) {
  const Picos end = soc_.inject_can_frame(at, f, bitrate);
  for (const auto &fn : frame_listeners_) fn(f, end);
  return end;
}

void Board::on_can_frame(std::function<void(const CanFrame &, Picos end)> fn) {
  frame_listeners_.push_back(std::move(fn));
}

void Board::set_can_rx_dominant(bool dominant) {
  soc_.set_can_rx_dominant(dominant);
}
void Board::set_clock_faults(const ClockFaults &f) {
  soc_.set_clock_faults(f);
}
void Board::pend_irq(int irq) {
  cpu_.pend_irq(irq);
}
void Board::set_irq_level(int irq, bool asserted) {
  cpu_.set_irq_level(irq, asserted);
}
void Board::raise_nmi() {
  cpu_.raise_nmi();
}
void Board::force_hardfault() {
  cpu_.force_hardfault();
}

bool Board::pin(Port port, int pin) const {
  return soc_.pin(port, pin);
}
uint32_t Board::reg(CoreReg r) {
  return cpu_.reg(r);
}
void Board::set_reg(CoreReg r, uint32_t v) {
  cpu_.set_reg(r, v);
}
uint32_t Board::read_u32(uint32_t addr) const {
  return cpu_.read_u32(addr);
}
void Board::write_u32(uint32_t addr, uint32_t v) {
  cpu_.write_u32(addr, v);
}

uint8_t Board::read_u8(uint32_t addr) const {
  uint8_t v;
  cpu_.read_mem(addr, &v, 1);
  return v;
}

uint32_t Board::symbol(const std::string &name) const {
  const ElfImage *img = cpu_.image();
  auto s = img ? img->symbol(name) : std::nullopt;
  if (!s) throw std::out_of_range("no symbol " + name + " in the firmware image");
  return s->function ? s->value & ~1u : s->value;
}

uint32_t Board::global_u32(const std::string &name) const {
  return read_u32(symbol(name));
}
int32_t Board::global_i32(const std::string &name) const {
  return static_cast<int32_t>(read_u32(symbol(name)));
}
uint8_t Board::global_u8(const std::string &name) const {
  return read_u8(symbol(name));
}

void Board::on_pin(Port port, int pin, bool level, Picos t) {
  PinHistory &h = pins_[pin_index(port, pin)];
  if (level)
    h.rises.push_back(t);
  else
    ++h.falls;
  h.last_change = t;
  h.seen = true;
  if (vcd_) vcd_->change(port, pin, level, t);
}

const PinHistory &Board::history(Port port, int pin) const {
  return pins_[pin_index(port, pin)];
}

uint64_t Board::rising_edges(Port port, int pin) const {
  return history(port, pin).rises.size();
}

uint64_t Board::rising_edges(Port port, int pin, Picos from, Picos to) const {
  const auto &r = history(port, pin).rises;
  return static_cast<uint64_t>(std::lower_bound(r.begin(), r.end(), to) -
                               std::lower_bound(r.begin(), r.end(), from));
}

double Board::frequency_hz(Port port, int pin, int intervals) const {
  const auto &r = history(port, pin).rises;
  if (intervals < 1 || r.size() < static_cast<size_t>(intervals) + 1) return 0.0;
  const Picos span = r.back() - r[r.size() - 1 - static_cast<size_t>(intervals)];
  return span ? static_cast<double>(intervals) * static_cast<double>(kPicosPerSecond) /
                    static_cast<double>(span)
              : 0.0;
}

double Board::current_rate_hz(Port port, int pin) const {
  const PinHistory &h = history(port, pin);
  if (h.rises.size() < 2) return 0.0;
  const Picos period = h.rises.back() - h.rises[h.rises.size() - 2];
  if (now() - h.last_change > 2 * period) return 0.0;
  return frequency_hz(port, pin, 1);
}

Picos Board::last_edge_time(Port port, int pin) const {
  return history(port, pin).last_change;
}

void Board::clear_edges() {
  for (PinHistory &h : pins_) h = PinHistory{};
}

void Board::on_exception(std::function<void(const ExceptionRecord &)> fn) {
  cpu_.on_exception_return(std::move(fn));
}

void Board::paint_stack() {
  const ElfImage *img = cpu_.image();
  uint32_t lo = kRamBase;
  if (img) {
    for (const char *name : {"_ebss", "__bss_end__", "end"}) {
      if (auto s = img->symbol(name)) {
        lo = s->value;
        break;
      }
    }
  }
  lo = (lo + 3u) & ~3u;
  const uint32_t hi = cpu_.reg(CoreReg::SP) & ~3u;
  if (hi <= lo || hi > kRamBase + kRamSize)
    throw std::logic_error("no free RAM below the stack to paint");
  for (uint32_t a = lo; a < hi; a += 4) cpu_.write_u32(a, kPaint);
  paint_lo_ = lo;
  paint_hi_ = hi;
}

uint32_t Board::peak_stack_depth() const {
  if (paint_hi_ == 0) throw std::logic_error("paint_stack() was not called");
  uint32_t a = paint_lo_;
  while (a < paint_hi_ && cpu_.read_u32(a) == kPaint) a += 4;
  return paint_hi_ - a;
}

void Board::start_vcd(const std::string &path) {
  std::vector<bool> initial;
  for (const VcdSignal &s : vcd_signals()) initial.push_back(soc_.pin(s.port, s.pin));
  vcd_ = std::make_unique<VcdWriter>(path, vcd_signals(), initial, sched_.now());
}

void Board::stop_vcd() {
  if (vcd_) vcd_->finish(sched_.now());
  vcd_.reset();
}

}  // namespace vboard
