// The one fixture of the tests that run the real image on the virtual board: a fresh board
// with the image loaded and its stack painted from reset, boot to the start line, two ways of
// sending a command frame, register peeks and pokes, rates and edges from the board's own pin
// history, and a watch on every step pulse for motion towards an engaged end switch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "board_support.h"
#include "vboard/board.h"

namespace boardtest {

// A pass of a scan includes its 10 ms wait, so a switch that engages during the wait is seen
// up to one pass later; a manual pass takes microseconds.
constexpr Picos kSwitchGrace = ms(12);

struct Edge {
  Picos t;
  bool level;
};

// Helpers are public so that the static tables of the tests can name them.
class BoardTest : public ::testing::Test {
 public:
  void SetUp() override {
    board_ = load_board();
    ASSERT_NE(board_, nullptr);  // fatal here, so the test body does not run without a board
    // Right after reset the stack pointer is at the top of RAM: everything the firmware ever
    // pushes lands on paint.
    board_->paint_stack();
    for (Picos &since : engaged_since_) since = kFree;
    board_->soc().on_pin_change([this](Port p, int pin, bool level, Picos t) {
      if (p != Port::B || !level) return;
      if (pin == kStart && at_start_line_) at_start_line_();
      if (pin == kXStep || pin == kYStep) check_step(pin, t);
    });
  }

  Board &b() { return *board_; }

  // Runs from reset until the start line is up and the control loop has made its first
  // passes (every output then shows what the zero demands of power-up ask for).
  void boot() {
    b().run_until([this] { return b().pin(Port::B, kStart); }, ms(50), us(2));
    ASSERT_TRUE(b().pin(Port::B, kStart))
        << "start line never rose; "
        << (b().halted() ? "halted in " + b().halt_info().function : "still running");
    b().run_for(ms(1));
  }

  // Puts a frame on the wire now and delivers it at a defined point of the control loop: the
  // receive interrupt is held off (PRIMASK) until the frame is in the FIFO and the loop is
  // entering a setter or waiting in HAL_Delay, where the pass under way has already chosen
  // what it does. A frame taken between manual jog's speed computation and its case tests
  // makes that one pass act on a mix of both commands (case e can stop both axes), which the
  // firmware accepts and a test cannot predict. Runs on until `settle` after the frame's end.
  Picos send(const CanFrame &f, Picos settle = us(300), uint32_t bitrate = 500'000) {
    b().set_reg(vboard::CoreReg::PRIMASK, 1);
    const Picos end = b().inject_can_frame(b().now(), f, bitrate);
    b().run_until(end);
    run_to_decided_point(ms(25));
    b().set_reg(vboard::CoreReg::PRIMASK, 0);
    b().run_until(std::max(b().now(), end) + settle);
    return end;
  }
  Picos send(const Command &c, Picos settle = us(300)) { return send(command_frame(c), settle); }

  // A frame on the wire now, taken whenever the firmware takes it; runs until it has ended
  // plus `settle`.
  void send_now(const CanFrame &f, Picos settle = ms(1)) {
    b().run_until(b().inject_can_frame(b().now(), f) + settle);
  }
  void send_now(const Command &c, Picos settle = ms(1)) { send_now(command_frame(c), settle); }

  // Runs until the program counter is at the entry of MsetHz_1 or MsetHz_2, or inside
  // HAL_Delay (checked at every block).
  void run_to_decided_point(Picos timeout) {
    const uint32_t m1 = b().symbol("MsetHz_1"), m2 = b().symbol("MsetHz_2");
    const auto delay = b().cpu().image()->symbol("HAL_Delay");
    const uint32_t d0 = delay ? static_cast<uint32_t>(delay->value) & ~1u : 0;
    const uint32_t d1 = delay ? d0 + static_cast<uint32_t>(delay->size) : 0;
    b().run_for(1);  // step off a point the last call may have stopped on
    b().run_until(
        [&] {
          const uint32_t pc = b().reg(vboard::CoreReg::PC);
          return pc == m1 || pc == m2 || (pc >= d0 && pc < d1);
        },
        timeout, 1);
  }

  // An end switch that changes now or at `t` (through the board's event queue); the step
  // watch learns when it engaged.
  void set_switch(int pin, bool free) {
    b().soc().set_input(Port::B, pin, free);
    engaged_since_[pin] = free ? kFree : b().now();
  }
  void switch_at(Picos t, int pin, bool free) {
    b().scheduler().schedule(t, [this, pin, free] { set_switch(pin, free); });
  }

  // A peripheral register as the bus would see it, clock gate ignored (tests look behind it).
  uint32_t peek(uint32_t addr) { return model_at(addr).read(addr - model_at(addr).base(), 4); }
  void poke(uint32_t addr, uint32_t value) {
    vboard::Peripheral &p = model_at(addr);
    p.write(addr - p.base(), value, 4);
  }
  uint32_t tim4(uint32_t off) { return peek(vboard::Tim4Map::kBase + off); }
  uint32_t can(uint32_t off) { return peek(vboard::BxcanMap::kBase + off); }
  uint32_t systick_load() { return b().systick_load(); }

  // Every change of a pin since the board was made, in time order.
  std::vector<Edge> changes(Port p, int pin) const {
    const vboard::PinHistory &h = board_->history(p, pin);
    std::vector<Edge> out;
    out.reserve(h.rises.size() + h.fall_times.size());
    for (Picos t : h.rises) out.push_back({t, true});
    for (Picos t : h.fall_times) out.push_back({t, false});
    std::stable_sort(out.begin(), out.end(),
                     [](const Edge &a, const Edge &c) { return a.t < c.t; });
    return out;
  }
  // Rising edges of a port B pin inside [from, to).
  std::vector<Picos> rises(int pin_b, Picos from, Picos to) const {
    return window(board_->history(Port::B, pin_b).rises, from, to);
  }
  size_t rise_count(int pin_b, Picos from, Picos to) const {
    return static_cast<size_t>(board_->rising_edges(Port::B, pin_b, from, to));
  }
  // Times at which a port B pin changed to `level` inside [from, to).
  std::vector<Picos> changes_to(int pin_b, bool level, Picos from, Picos to) const {
    const vboard::PinHistory &h = board_->history(Port::B, pin_b);
    return window(level ? h.rises : h.fall_times, from, to);
  }
  // Mean rate of the rising edges inside [from, to); 0 with fewer than two.
  double rate_hz(int pin_b, Picos from, Picos to) const {
    const std::vector<Picos> r = rises(pin_b, from, to);
    if (r.size() < 2) return 0.0;
    return static_cast<double>(r.size() - 1) * 1e12 / static_cast<double>(r.back() - r.front());
  }
  // Longest time between consecutive rising edges inside [from, to).
  Picos longest_interval(int pin_b, Picos from, Picos to) const {
    const std::vector<Picos> r = rises(pin_b, from, to);
    Picos worst = 0;
    for (size_t i = 1; i < r.size(); ++i) worst = std::max(worst, r[i] - r[i - 1]);
    return worst;
  }
  // Runs `window` and returns the mean step rate seen on the pin during it.
  double measure_hz(int pin_b, Picos span) {
    const Picos from = b().now();
    b().run_for(span);
    return rate_hz(pin_b, from, b().now());
  }

  // Step pulses seen towards a switch engaged (through set_switch/switch_at) for longer than
  // kSwitchGrace, and a description of the first.
  uint64_t steps_into_engaged_switch() const { return into_switch_; }
  const std::string &first_step_into_switch() const { return first_into_switch_; }

  // Called when the start line rises (from inside the write that raises it).
  std::function<void()> at_start_line_;

 private:
  static constexpr Picos kFree = UINT64_MAX;

  vboard::Peripheral &model_at(uint32_t addr) {
    vboard::Peripheral *p = b().soc().at(addr);
    if (p == nullptr) throw std::out_of_range("no model at the address");
    return *p;
  }

  static std::vector<Picos> window(const std::vector<Picos> &times, Picos from, Picos to) {
    auto lo = std::lower_bound(times.begin(), times.end(), from);
    auto hi = std::lower_bound(lo, times.end(), to);
    return std::vector<Picos>(lo, hi);
  }

  void check_step(int step_pin, Picos t) {
    const bool x = step_pin == kXStep;
    const bool dir_high = board_->pin(Port::B, x ? kXDir : kYDir);
    const int ahead = x ? (dir_high ? kForward : kBackward) : (dir_high ? kRight : kLeft);
    const Picos since = engaged_since_[ahead];
    if (since == kFree || t < since + kSwitchGrace) return;
    if (into_switch_++ == 0) {
      first_into_switch_ = std::string(x ? "X" : "Y") + " stepped at " + std::to_string(to_s(t)) +
                           " s towards PB" + std::to_string(ahead) + ", engaged since " +
                           std::to_string(to_s(since)) + " s";
    }
  }

  std::unique_ptr<Board> board_;
  Picos engaged_since_[16] = {};
  uint64_t into_switch_ = 0;
  std::string first_into_switch_;
};

}  // namespace boardtest
