// The board: the core and the Soc wired together, the outside world, pin measurements, stack
// painting and the VCD trace.
#include "vboard/board.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "can_bus.h"
#include "can_wire.h"
#include "register_model.h"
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
  // The STM32F103's address space that answers without a model here (RM0008 memory map):
  // system memory (the boot loader ROM beside the device words and option bytes) and the
  // peripheral buses from TIM2 to the CRC unit, the reserved slots between their blocks
  // included. Past them (FSMC, external RAM and devices) a medium-density part has nothing.
  std::vector<std::pair<uint32_t, uint32_t>> unmodelled_ranges() const override {
    return {{0x1FFFF000u, 0x1FFFF810u}, {0x40000000u, 0x40024000u}};
  }

 private:
  Soc &soc_;
};

Board::Board()
    : cpu_(sched_),
      soc_(sched_, cpu_.irq_sink()),
      bus_(std::make_unique<Bus>(soc_)),
      can_(std::make_unique<CanBus>(sched_, soc_)),
      pins_(64) {
  cpu_.attach(*bus_);
  soc_.on_clock_change([this] { cpu_.clock_changed(); });
  soc_.on_pin_change(
      [this](Port port, int pin, bool level, Picos t) { on_pin(port, pin, level, t); });
  soc_.on_pin_drive_change([this](Port port, int pin, bool driven, Picos t) {
    if (vcd_) vcd_->drive_change(port, pin, driven, t);
  });
  cpu_.on_system_reset([this] {
    soc_.reset();
    cpu_.reset();
    halt_noted_ = false;
    note_reset();
  });
  for (int p : kSwitchPins) soc_.set_input(Port::B, p, true);
  reset();
}

Board::~Board() = default;

void Board::load(const std::string &elf_path) {
  const ElfImage img = ElfImage::load(elf_path);
  cpu_.load(img);
  fill_ram();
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
  halt_noted_ = false;
  note_reset();
}

void Board::note_reset() {
  last_reset_ = sched_.now();
  for (PinHistory &h : pins_) h.rose_since_reset = false;
}

void Board::fill_ram() {
  std::vector<uint32_t> words(kRamSize / 4);
  uint64_t x = ram_seed_ ? *ram_seed_ : 0;
  if (x == 0 && ram_seed_) x = 0x9E3779B97F4A7C15ull;  // xorshift never leaves 0
  for (size_t i = 0; i < words.size(); ++i) {
    if (ram_seed_) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      words[i] = static_cast<uint32_t>(x >> 16);
    } else {
      words[i] = (kRamBase + 4u * static_cast<uint32_t>(i)) ^ 0xA5A5A5A5u;
    }
  }
  cpu_.write_mem(kRamBase, words.data(), kRamSize);
}

StopReason Board::note_halt(StopReason r) {
  if (cpu_.halted() && !halt_noted_) {
    halt_noted_ = true;
    halt_time_ = sched_.now();
  }
  return r;
}

StopReason Board::run_for(Picos d) {
  return note_halt(cpu_.run(sched_.now() + d));
}
StopReason Board::run_until(Picos t) {
  return note_halt(cpu_.run(t));
}
StopReason Board::run_to_event(Picos from, Picos until) {
  return note_halt(cpu_.run_to_event(from, until));
}

StopReason Board::run_until(const std::function<bool()> &cond, Picos timeout, Picos check_every) {
  if (cond()) return StopReason::kCondition;
  return note_halt(cpu_.run(sched_.now() + timeout, cond, check_every));
}

StopReason Board::run_to_function(const std::string &name, Picos timeout) {
  cpu_.set_breakpoint(symbol(name));
  StopReason r;
  try {
    r = note_halt(cpu_.run(sched_.now() + timeout));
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
void Board::set_pass_skip(bool on) {
  cpu_.set_pass_skip(on);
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

Picos Board::can_frame_span(const CanFrame &f, uint32_t bitrate) {
  return span_of(can_wire_length(f).total, bitrate);
}

Picos Board::inject_can_frame(Picos at, const CanFrame &f, uint32_t bitrate, int sender) {
  return can_->offer(at, f, bitrate, sender);
}

CanBusStats Board::can_bus_stats() const {
  return can_->stats();
}

void Board::set_can_bus(const CanBusSetup &setup) {
  can_->setup(setup);
}

std::vector<CanFrameTrouble> Board::can_troubles() const {
  return can_->troubles();
}

void Board::on_can_frame(std::function<void(const CanFrame &, Picos, Picos)> fn) {
  can_->on_frame(std::move(fn));
}

void Board::set_can_rx_dominant(bool dominant) {
  soc_.set_can_rx_dominant(dominant);
}

void Board::set_can_rx_dominant_at(Picos t, bool dominant) {
  sched_.schedule(t, [this, dominant] { soc_.set_can_rx_dominant(dominant); });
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

namespace {

// Drops the times older than cutoff from the front of v, keeping the newest kMinKeptEdges;
// returns how many went and leaves the last one dropped in *last.
size_t drop_before(std::vector<Picos> &v, Picos cutoff, Picos *last) {
  if (v.size() <= PinHistory::kMinKeptEdges) return 0;
  auto end = std::lower_bound(v.begin(), v.end() - PinHistory::kMinKeptEdges, cutoff);
  const size_t n = static_cast<size_t>(end - v.begin());
  if (n == 0) return 0;
  *last = v[n - 1];
  v.erase(v.begin(), end);
  return n;
}

// Applies the edge window once per window's length (so the erasing costs a constant per
// edge): what stays spans between one and two windows, plus the newest edges of each kind.
void trim(PinHistory &h, Picos window, Picos t) {
  if (t < h.next_trim) return;
  h.next_trim = t + window;
  if (t < window) return;
  Picos last = 0;
  if (size_t n = drop_before(h.rises, t - window, &last)) {
    h.rises_dropped += n;
    h.rises_kept_from = last + 1;
    h.kept_from = std::max(h.kept_from, last + 1);
  }
  if (drop_before(h.fall_times, t - window, &last)) h.kept_from = std::max(h.kept_from, last + 1);
}

// Rising edges before x, when the kept times and the counts decide it.
uint64_t rises_before(const PinHistory &h, Picos x) {
  if (h.rise_count == 0 || x <= h.first_rise) return 0;
  if (x < h.rises_kept_from) {
    throw DroppedEdgesError("rising edges before " + std::to_string(x) + " ps: edge times before " +
                            std::to_string(h.rises_kept_from) +
                            " ps are no longer kept (edge window)");
  }
  const auto &r = h.rises;
  return h.rises_dropped +
         static_cast<uint64_t>(std::lower_bound(r.begin(), r.end(), x) - r.begin());
}

}  // namespace

void Board::on_pin(Port port, int pin, bool level, Picos t) {
  PinHistory &h = pins_[pin_index(port, pin)];
  if (level) {
    if (h.rise_count++ == 0) h.first_rise = t;
    if (!h.rose_since_reset) {
      h.rose_since_reset = true;
      h.rise_since_reset = t;
    }
    h.rises.push_back(t);
  } else {
    h.fall_times.push_back(t);
    ++h.falls;
  }
  h.last_change = t;
  h.seen = true;
  if (edge_window_) trim(h, edge_window_, t);
  if (vcd_) vcd_->change(port, pin, level, t);
}

const PinHistory &Board::history(Port port, int pin) const {
  return pins_[pin_index(port, pin)];
}

uint64_t Board::rising_edges(Port port, int pin) const {
  return history(port, pin).rise_count;
}

uint64_t Board::rising_edges(Port port, int pin, Picos from, Picos to) const {
  if (to <= from) return 0;
  const PinHistory &h = history(port, pin);
  return rises_before(h, to) - rises_before(h, from);
}

double Board::frequency_hz(Port port, int pin, int intervals) const {
  const PinHistory &h = history(port, pin);
  const auto &r = h.rises;
  if (intervals < 1 || h.rise_count < static_cast<uint64_t>(intervals) + 1) return 0.0;
  if (r.size() < static_cast<size_t>(intervals) + 1) {
    throw DroppedEdgesError("frequency over " + std::to_string(intervals) +
                            " intervals: only the last " + std::to_string(r.size()) +
                            " rising-edge times are kept (edge window)");
  }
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

void Board::start_vcd(const std::string &path, bool can_bits) {
  std::vector<VcdSignal> signals = vcd_signals();
  if (can_bits) {
    signals.push_back({Port::A, 11, "PA11_CANRX"});
    signals.push_back({Port::A, 12, "PA12_CANTX", '1'});
  }
  std::vector<VcdLevel> initial;
  initial.reserve(signals.size());
  // The core held halted by a debugger is no pin: pin -1 (see pass_halted_time()).
  signals.push_back({Port::A, -1, "core_halted"});
  for (const VcdSignal &s : signals) {
    initial.push_back(s.pin < 0
                          ? VcdLevel{in_debug_halt_, true}
                          : VcdLevel{soc_.pin(s.port, s.pin), soc_.pin_driven(s.port, s.pin)});
  }
  vcd_ = std::make_unique<VcdWriter>(path, signals, initial, sched_.now());
  soc_.set_can_rx_bits(can_bits);
}

void Board::stop_vcd() {
  if (vcd_) vcd_->finish(sched_.now());
  vcd_.reset();
  soc_.set_can_rx_bits(false);
}

}  // namespace vboard
