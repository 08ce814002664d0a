// Shared ground of the system tests: the real firmware image on a fresh virtual board, the
// command frame as the bus master sends it, register peeks, and a log of every pin change.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "exceptions.h"  // NVIC/SCB state behind Cpu::exceptions()
#include "systick.h"
#include "board_support.h"
#include "vboard/board.h"

namespace systest {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary

struct Edge {
  Picos t;
  bool level;
};

// Helpers are public so that the static tables of the tests can name them.
class SystemTest : public ::testing::Test {
 public:
  void SetUp() override {
    board_ = load_board();
    ASSERT_NE(board_, nullptr);  // fatal here, so the test body does not run without a board
    board_->soc().on_pin_change([this](Port p, int pin, bool level, Picos t) {
      log_[static_cast<size_t>(p) * 16 + static_cast<size_t>(pin)].push_back({t, level});
      if (p == Port::B && pin == kStart && level && at_start_line_) at_start_line_();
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

  // A peripheral register as the bus would read it, clock gate ignored (tests look behind it).
  uint32_t peek(uint32_t addr) {
    vboard::Peripheral *p = b().soc().at(addr);
    if (p == nullptr) throw std::out_of_range("no model at the peeked address");
    return p->read(addr - p->base(), 4);
  }
  uint32_t tim4(uint32_t off) { return peek(kTim4 + off); }
  uint32_t can(uint32_t off) { return peek(kCan + off); }
  uint32_t systick_load() { return b().cpu().systick().read(0x4); }
  vboard::ExceptionState &nvic() { return b().cpu().exceptions(); }

  // Every change of a pin since the test began.
  const std::vector<Edge> &changes(Port p, int pin) const {
    return log_[static_cast<size_t>(p) * 16 + static_cast<size_t>(pin)];
  }
  std::vector<Picos> rises(int pin_b, Picos from, Picos to) const {
    std::vector<Picos> r;
    for (const Edge &e : changes(Port::B, pin_b)) {
      if (e.level && e.t >= from && e.t < to) r.push_back(e.t);
    }
    return r;
  }
  size_t rise_count(int pin_b, Picos from, Picos to) const { return rises(pin_b, from, to).size(); }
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
  // Times at which a pin changed to `level` inside [from, to).
  std::vector<Picos> changes_to(int pin_b, bool level, Picos from, Picos to) const {
    std::vector<Picos> r;
    for (const Edge &e : changes(Port::B, pin_b)) {
      if (e.level == level && e.t >= from && e.t < to) r.push_back(e.t);
    }
    return r;
  }

  // Runs `window` and returns the mean step rate seen on the pin during it.
  double measure_hz(int pin_b, Picos window) {
    const Picos from = b().now();
    b().run_for(window);
    return rate_hz(pin_b, from, b().now());
  }

  // Called when the start line rises (from inside the write that raises it).
  std::function<void()> at_start_line_;

 private:
  std::unique_ptr<Board> board_;
  std::vector<Edge> log_[64];
};

}  // namespace systest
