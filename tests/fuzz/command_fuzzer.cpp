// libFuzzer target: the application on the host fake of the driver layer, driven by arbitrary
// runs of CAN frames, end switch changes, elapsed time and control-loop passes (encoded as in
// steps.h), with the controller's invariants checked after every step. A violation traps.
#include <string.h>

#include <vector>

#include "can.h"
#include "fake_hal.h"
#include "firmware_power_on.h"
#include "fuzz_board.h"
#include "main.h"
#include "pass_oracle.h"
#include "steps.h"
#include "stm32f1xx_it.h"
#include "tim.h"

// The firmware's main, renamed by the build so that libFuzzer's main can exist.
int firmware_main();

// The link wraps the application's HAL_Delay calls (-Wl,--wrap=HAL_Delay): frames flagged to
// arrive mid-pass come in while a scan step waits, which is where they meet a pass half done.
extern "C" void __real_HAL_Delay(uint32_t Delay);

namespace fuzzboard {

int g_step;
uint16_t g_free;
Cmd g_cmd;

namespace {

using fuzzsteps::Op;

void apply_switches(uint16_t free) {
  g_free = free & kAllSwitches;
  fake::set_input_level(GPIOB, kAllSwitches, GPIO_PIN_RESET);
  fake::set_input_level(GPIOB, g_free, GPIO_PIN_SET);
}

int32_t demand(uint8_t positive, uint8_t negative) {
  return positive != 0u ? positive : -static_cast<int32_t>(negative);
}

struct Frame {
  fake::RxFrame rx;
  bool command;  // a standard data frame 0x10 with at least bytes 0..6
};

Frame decode_frame(const uint8_t *p) {
  Frame f = {};
  const uint8_t flags = p[0];
  const uint32_t id = p[1] | p[2] << 8 | p[3] << 16 | static_cast<uint32_t>(p[4]) << 24;
  CAN_RxHeaderTypeDef &h = f.rx.header;
  h.IDE = (flags & fuzzsteps::kExtended) != 0u ? CAN_ID_EXT : CAN_ID_STD;
  h.RTR = (flags & fuzzsteps::kRemote) != 0u ? CAN_RTR_REMOTE : CAN_RTR_DATA;
  if (h.IDE == CAN_ID_STD) {
    h.StdId = id & 0x7FFu;
  } else {
    h.ExtId = id & 0x1FFFFFFFu;
  }
  h.DLC = p[5] & 0x0Fu;
  memcpy(f.rx.data, p + 6, 8);
  f.command = h.IDE == CAN_ID_STD && h.StdId == 0x10u && h.RTR == CAN_RTR_DATA && h.DLC >= 7u;
  return f;
}

// --- the setters' started flags, followed through the channel starts and stops they issue

bool g_flag[2];

// Folds the driver calls logged since the last look into the flags, then empties the log.
void follow_setter_flags() {
  for (const fake::Call &c : fake::calls()) {
    const bool start = c.name == "HAL_TIM_PWM_Start";
    if (!start && c.name != "HAL_TIM_PWM_Stop") continue;
    const int a = c.args.at(0) == TIM_CHANNEL_1 ? kX : kY;
    if (start) require(!g_flag[a], "a setter started a channel its flag says is running");
    g_flag[a] = start;
  }
  fake::clear_calls();
  for (int a : {kX, kY}) {
    require(g_flag[a] == started(a), "a setter's flag disagrees with its channel's state");
  }
}

// --- frame delivery: the FIFO 0 interrupt runs until the FIFO is empty

std::vector<Frame> g_pending;  // frames to arrive during the next pass
bool g_delivered_mid_pass;

void deliver(const Frame &f) {
  fake::push_rx(f.rx);
  for (int calls = 0; fake::rx_pending() > 0; ++calls) {
    require(calls < 3, "the receive interrupt keeps coming without emptying FIFO 0");
    const size_t before = fake::rx_pending();
    USB_LP_CAN1_RX0_IRQHandler();
    require(fake::rx_pending() + 1 == before,
            "a receive interrupt did not release exactly one message");
  }
  if (f.command) {
    const uint8_t *d = f.rx.data;
    g_cmd = Cmd{d[0], d[1], demand(d[2], d[3]), demand(d[4], d[5]), d[6]};
    require(held_fields() == g_cmd, "a command frame was not decoded into the command fields");
  } else {
    require(held_fields() == g_cmd, "a frame other than a command frame changed a command field");
  }
}

void deliver_pending() {
  for (const Frame &f : g_pending) deliver(f);
  g_delivered_mid_pass = g_delivered_mid_pass || !g_pending.empty();
  g_pending.clear();
}

// --- invariants that hold between any two steps

void check_always() {
  const Cmd c = held_fields();
  require(c == g_cmd, "a command field changed without a command frame");
  require(c.clean >= 0 && c.clean <= 255, "Clean_Swi outside 0..255");
  require(c.mode >= 0 && c.mode <= 255, "Scan_Hor1_Ver2 outside 0..255");
  require(c.hz >= 0 && c.hz <= 255, "Hz_Adjust outside 0..255");
  require(c.x >= -255 && c.x <= 255, "Rise_down_XX outside -255..255");
  require(c.y >= -255 && c.y <= 255, "Turn_Left_Right_YY outside -255..255");

  require(Hori_Flag == 0 || Hori_Flag == 1, "horizontal scan phase not 0 or 1");
  require(Vert_Flag == 0 || Vert_Flag == 1, "vertical scan phase not 0 or 1");
  for (int t : {Time_Sum_TH, Time_Sum_TV}) {
    require(t >= 0 && t % 10 == 0, "a scan's time count is not a whole number of steps");
    require(t <= Scan_Time + 10, "a scan's time count passed the leg time by more than a step");
  }

  follow_setter_flags();
  bool any = false;
  for (int a : {kX, kY}) {
    require(((TIM4->CCER & kAxes[a].ccer_enable) != 0u) == started(a),
            "a channel's output enable disagrees with its state");
    any = any || started(a);
  }
  if (any) {
    require((TIM4->CR1 & TIM_CR1_CEN_Msk) != 0u, "a channel runs on a halted counter");
    // Manual jog asks for 510..2550 pulses per second, a scan for 1000.
    require(TIM4->ARR >= 1254u && TIM4->ARR <= 6274u, "period outside the commanded rates");
  }
  require(TIM4->CNT <= TIM4->ARR, "the counter stands past the period (a gap in the pulses)");
  require(fake::output_level(GPIOB, M_ST_Pin) == GPIO_PIN_SET, "start line not high");
}
int g_passes;  // passes run for this input, capped so one input stays quick
constexpr int kMaxPasses = 2048;
constexpr int kMaxSteps = 512;

void run_pass() {
  const Before b = take_before();
  g_delivered_mid_pass = false;
  Control_Loop_Pass();
  ++g_passes;
  follow_setter_flags();
  check_pass(b);
  deliver_pending();  // frames the pass did not wait for arrive right after it
  check_always();
}

// --- power-on and setup, once per input

void power_on() {
  firmware_power_on();
  g_cmd = Cmd{0, 0, 0, 0, 0};
  g_flag[kX] = g_flag[kY] = false;
  g_pending.clear();
  g_passes = 0;
  g_step = -1;
  apply_switches(kAllSwitches);

  // main runs its set-up and is stopped at the first switch read of the control loop.
  fake::stop_at_call("HAL_GPIO_ReadPin");
  try {
    firmware_main();
  } catch (const fake::Stop &) {
  }
  require(!fake::interrupts_disabled(), "set-up ended in a halt");
  check_always();
}

// Decodes and runs one input, checking after every step.
void run_steps(const uint8_t *data, size_t size) {
  power_on();
  size_t at = 0;
  for (g_step = 0; at < size && g_step < kMaxSteps && g_passes < kMaxPasses; ++g_step) {
    const Op op = static_cast<Op>(data[at++] % fuzzsteps::kOpCount);
    uint8_t p[16] = {};
    const size_t n = fuzzsteps::kPayload[op];
    for (size_t i = 0; i < n && at < size; ++i) p[i] = data[at++];

    switch (op) {
      case fuzzsteps::kFrame: {
        const Frame f = decode_frame(p);
        if ((p[0] & fuzzsteps::kMidPass) != 0u) {
          g_pending.push_back(f);
        } else {
          deliver(f);
        }
        break;
      }
      case fuzzsteps::kSwitches:
        apply_switches(
            static_cast<uint16_t>(((p[0] & 1u) ? kForward : 0u) | ((p[0] & 2u) ? kBackward : 0u) |
                                  ((p[0] & 4u) ? kLeft : 0u) | ((p[0] & 8u) ? kRight : 0u)));
        break;
      case fuzzsteps::kTime:
        uwTick = uwTick + (p[0] | p[1] << 8);
        // A running counter is somewhere in its period; a halted one stays frozen.
        if ((TIM4->CR1 & TIM_CR1_CEN_Msk) != 0u) {
          TIM4->CNT = (p[2] | p[3] << 8) % (TIM4->ARR + 1u);
        }
        break;
      case fuzzsteps::kPasses:
        for (int i = 0; i <= p[0] && g_passes < kMaxPasses; ++i) run_pass();
        break;
      case fuzzsteps::kSpurious:
        HAL_CAN_RxFifo0MsgPendingCallback(&hcan);
        USB_LP_CAN1_RX0_IRQHandler();
        break;
      case fuzzsteps::kOpCount:
        break;
    }
    check_always();
  }
}

}  // namespace
}  // namespace fuzzboard

extern "C" void __wrap_HAL_Delay(uint32_t Delay) {
  __real_HAL_Delay(Delay);
  fuzzboard::deliver_pending();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzzboard::run_steps(data, size);
  return 0;
}
