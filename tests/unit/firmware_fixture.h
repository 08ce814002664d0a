// Fixtures and helpers shared by the unit tests: the fake and every firmware global back at
// power-on, or the board just after main's set-up sequence.
#ifndef FIRMWARE_FIXTURE_H
#define FIRMWARE_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "board_wiring.h"
#include "can.h"
#include "fake_hal.h"
#include "firmware_power_on.h"
#include "gpio.h"
#include "main.h"
#include "stm32f1xx_it.h"
#include "tim.h"

// The firmware's main, renamed by the host build so that GoogleTest's main can exist.
int firmware_main();

// End switches: PB9 forward, PB0 backward, PB8 left, PB1 right; high while free.
constexpr uint16_t kForwardSwitch = board_wiring::pin_mask(board_wiring::kForwardSwitch);
constexpr uint16_t kBackwardSwitch = board_wiring::pin_mask(board_wiring::kBackwardSwitch);
constexpr uint16_t kLeftSwitch = board_wiring::pin_mask(board_wiring::kLeftSwitch);
constexpr uint16_t kRightSwitch = board_wiring::pin_mask(board_wiring::kRightSwitch);
constexpr uint16_t kAllSwitches = kForwardSwitch | kBackwardSwitch | kLeftSwitch | kRightSwitch;

inline void SetSwitch(uint16_t pins, bool free) {
  fake::set_input_level(GPIOB, pins, free ? GPIO_PIN_SET : GPIO_PIN_RESET);
}

inline bool PinHigh(GPIO_TypeDef *port, uint16_t pin) {
  return fake::output_level(port, pin) == GPIO_PIN_SET;
}

// The firmware's visible actions since the log was cleared, in order and in short: "wait 9",
// "PB13=1", "start X", "stop Y", "update". Pin reads are left out.
inline std::vector<std::string> Actions() {
  std::vector<std::string> out;
  for (const fake::Call &c : fake::calls()) {
    const char *axis = (!c.args.empty() && c.args[0] == TIM_CHANNEL_1) ? "X" : "Y";
    if (c.name == "HAL_Delay") {
      out.push_back("wait " + std::to_string(c.args[0]));
    } else if (c.name == "HAL_GPIO_WritePin") {
      const char *port = c.args[0] == reinterpret_cast<uintptr_t>(GPIOA) ? "PA" : "PB";
      std::string pins;
      for (int pin = 0; pin < 16; ++pin) {
        if ((c.args[1] >> pin) & 1u) {
          pins += (pins.empty() ? "" : "|") + std::string(port) + std::to_string(pin);
        }
      }
      out.push_back(pins + "=" + std::to_string(c.args[2]));
    } else if (c.name == "HAL_TIM_PWM_Start") {
      out.push_back(std::string("start ") + axis);
    } else if (c.name == "HAL_TIM_PWM_Stop") {
      out.push_back(std::string("stop ") + axis);
    } else if (c.name == "HAL_TIM_GenerateEvent") {
      out.push_back("update");
    }
  }
  return out;
}

// Everything at power-on: the fake's registers and models, every command, switch and scan
// global, the receive buffers, the handles, and the setters' own started flags.
class PowerOnTest : public ::testing::Test {
 protected:
  void SetUp() override { firmware_power_on(); }
};

// The board as main leaves it when it enters the control loop (main runs up to the first pin
// read of the first pass), with every end switch free and the call log cleared.
class RunningTest : public PowerOnTest {
 protected:
  void SetUp() override {
    PowerOnTest::SetUp();
    SetSwitch(kAllSwitches, true);
    fake::stop_at_call("HAL_GPIO_ReadPin");
    ASSERT_THROW(firmware_main(), fake::Stop);
    fake::clear_calls();
  }

  // Runs one pass of the control loop and returns what it did.
  std::vector<std::string> Pass() {
    fake::clear_calls();
    Control_Loop_Pass();
    return Actions();
  }
};

using Strings = std::vector<std::string>;

#endif  // FIRMWARE_FIXTURE_H
