// Common ground of the soak and fault-injection tests: the real firmware image on a fresh
// virtual board with its stack painted from reset, the bus master's command frame, and a
// watch on every step pulse for motion towards an engaged end switch.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"  // the NVIC state behind Cpu::exceptions()
#include "board_support.h"
#include "vboard/board.h"

namespace rel {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

// A pass of a scan includes its 10 ms wait, so a switch that engages during the wait is seen
// up to one pass later; a manual pass takes microseconds.
constexpr Picos kSwitchGrace = ms(12);

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board_ = load_board();
    ASSERT_NE(board_, nullptr);  // fatal here, so the test body does not run without a board
    // Right after reset the stack pointer is at the top of RAM: everything the firmware ever
    // pushes lands on paint.
    board_->paint_stack();
    for (int sw : kSwitches) engaged_since_[sw] = kFree;
    board_->soc().on_pin_change([this](Port p, int pin, bool level, Picos t) {
      if (p != Port::B || !level || (pin != kXStep && pin != kYStep)) return;
      check_step(pin, t);
    });
  }

  Board &b() { return *board_; }

  // Runs from reset until the start line is up and the first passes have run.
  void boot() {
    b().run_until([this] { return b().pin(Port::B, kStart); }, ms(50), us(2));
    ASSERT_TRUE(b().pin(Port::B, kStart)) << "start line never rose";
    b().run_for(ms(1));
  }

  // A frame on the wire now; runs until it has ended plus `settle`.
  void send(const CanFrame &f, Picos settle = ms(1)) {
    b().run_until(b().inject_can_frame(b().now(), f) + settle);
  }
  void send(const Command &c, Picos settle = ms(1)) { send(command_frame(c), settle); }

  // An end switch that changes at `t`, through the board's event queue.
  void switch_at(Picos t, int pin, bool free) {
    b().scheduler().schedule(t, [this, pin, free] {
      b().soc().set_input(Port::B, pin, free);
      engaged_since_[pin] = free ? kFree : b().now();
    });
  }
  void set_switch(int pin, bool free) {
    b().soc().set_input(Port::B, pin, free);
    engaged_since_[pin] = free ? kFree : b().now();
  }

  uint32_t peek(uint32_t addr) {
    vboard::Peripheral *p = b().soc().at(addr);
    if (p == nullptr) throw std::out_of_range("no model at the peeked address");
    return p->read(addr - p->base(), 4);
  }
  void poke(uint32_t addr, uint32_t value) {
    vboard::Peripheral *p = b().soc().at(addr);
    if (p == nullptr) throw std::out_of_range("no model at the poked address");
    p->write(addr - p->base(), value, 4);
  }
  uint32_t tim4(uint32_t off) { return peek(kTim4 + off); }
  vboard::ExceptionState &nvic() { return b().cpu().exceptions(); }

  // Rising edges of a port B pin in [from, to).
  uint64_t rises(int pin, Picos from, Picos to) const {
    return board_->rising_edges(Port::B, pin, from, to);
  }
  // Mean rate of the rising edges of a port B pin in [from, to); 0 with fewer than two.
  double rate_hz(int pin, Picos from, Picos to) const {
    const std::vector<Picos> &r = board_->history(Port::B, pin).rises;
    auto lo = std::lower_bound(r.begin(), r.end(), from);
    auto hi = std::lower_bound(r.begin(), r.end(), to);
    if (hi - lo < 2) return 0.0;
    return static_cast<double>(hi - lo - 1) * 1e12 / static_cast<double>(*(hi - 1) - *lo);
  }

  // Step pulses seen towards a switch engaged for longer than kSwitchGrace.
  uint64_t steps_into_engaged_switch() const { return into_switch_; }
  const std::string &first_step_into_switch() const { return first_into_switch_; }

 private:
  static constexpr Picos kFree = UINT64_MAX;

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

}  // namespace rel
