// The command fuzzer's view of the board around the application: the trap on a violated
// invariant, the axes and end switches, and the command the firmware must hold.
#ifndef FUZZ_BOARD_H
#define FUZZ_BOARD_H

#include <stdint.h>
#include <stdio.h>

#include "board_wiring.h"
#include "fake_hal.h"
#include "main.h"

namespace fuzzboard {

extern int g_step;  // index of the step being run, for the report

[[noreturn]] inline void Fail(const char *what) {
  fprintf(stderr, "invariant violated at step %d: %s\n", g_step, what);
  __builtin_trap();
}

inline void require(bool holds, const char *what) {
  if (!holds) Fail(what);
}

// --- the board around the application

constexpr uint16_t kForward = board_wiring::pin_mask(board_wiring::kForwardSwitch),
                   kBackward = board_wiring::pin_mask(board_wiring::kBackwardSwitch),
                   kLeft = board_wiring::pin_mask(board_wiring::kLeftSwitch),
                   kRight = board_wiring::pin_mask(board_wiring::kRightSwitch);
constexpr uint16_t kAllSwitches = kForward | kBackward | kLeft | kRight;

// One axis: its channel, direction pin and the end switch ahead of it for each pin level.
struct Axis {
  uint32_t channel;
  uint32_t ccer_enable;
  uint16_t dir_pin;
  uint16_t ahead_when_set;
  uint16_t ahead_when_reset;
};
constexpr int kX = 0, kY = 1;
inline const Axis kAxes[2] = {
    {TIM_CHANNEL_1, TIM_CCER_CC1E_Msk, board_wiring::pin_mask(board_wiring::kXDir), kForward,
     kBackward},
    {TIM_CHANNEL_2, TIM_CCER_CC2E_Msk, board_wiring::pin_mask(board_wiring::kYDir), kRight, kLeft},
};

extern uint16_t g_free;  // switches currently free (high)

inline bool is_free(uint16_t sw) {
  return (g_free & sw) != 0u;
}
inline bool dir_is_high(int a) {
  return fake::output_level(GPIOB, kAxes[a].dir_pin) == GPIO_PIN_SET;
}
inline bool started(int a) {
  return fake::channel_started(kAxes[a].channel);
}
inline uint16_t ahead_of(int a, bool dir_high) {
  return dir_high ? kAxes[a].ahead_when_set : kAxes[a].ahead_when_reset;
}
inline uint32_t compare_value(int a) {
  return a == kX ? TIM4->CCR1 : TIM4->CCR2;
}

// --- the command the firmware must hold: the decoding of the last command frame it took

struct Cmd {
  int32_t clean, mode, x, y, hz;
  bool operator==(const Cmd &o) const {
    return clean == o.clean && mode == o.mode && x == o.x && y == o.y && hz == o.hz;
  }
};

extern Cmd g_cmd;

inline Cmd held_fields() {
  return Cmd{Clean_Swi, Scan_Hor1_Ver2, Rise_down_XX, Turn_Left_Right_YY, Hz_Adjust};
}

}  // namespace fuzzboard

#endif  // FUZZ_BOARD_H
