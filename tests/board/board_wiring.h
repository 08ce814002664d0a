// The board's wiring and the pulse setters' timer arithmetic, as every test sees them: the unit
// tests on the fake driver layer, the command fuzzer and the tests on the image. Written from
// the board's schematic and the timer's clock tree, not from the firmware's own definitions, so
// that a wrong pin or period in the firmware shows up as a test failure.
#pragma once

#include <cstdint>

namespace board_wiring {

// Port B pins (PA4 is the LED).
constexpr int kXStep = 6;           // TIM4 CH1
constexpr int kYStep = 7;           // TIM4 CH2
constexpr int kXDir = 13;           // high = forward
constexpr int kStart = 14;          // common start line of both drivers
constexpr int kYDir = 15;           // high = right
constexpr int kBackwardSwitch = 0;  // end switches: high free, low engaged
constexpr int kRightSwitch = 1;
constexpr int kLeftSwitch = 8;
constexpr int kForwardSwitch = 9;
constexpr int kLedPinA = 4;

// A pin's bit in a port's registers (the driver layer's GPIO_PIN_n).
constexpr uint16_t pin_mask(int pin) {
  return static_cast<uint16_t>(1u << pin);
}

// The pulse setters: TIM4 counts at 3.2 MHz and its period register receives 3 200 000 / rate,
// capped at 60 000 (about 53 pulses/s, the slowest rate a demand beyond the dead band asks for
// is 510). One period of the output is that value plus one count.
constexpr uint32_t kTimerHz = 3'200'000;
constexpr uint32_t kMaxPeriod = 60'000;
constexpr uint32_t period_for(uint32_t rate) {
  return kTimerHz / rate > kMaxPeriod ? kMaxPeriod : kTimerHz / rate;
}

}  // namespace board_wiring
