// Test-side view of the host fake of the driver layer: reset, the call log, forced failures,
// the escape from halts, and the peripheral state the fake models.
#ifndef FAKE_HAL_H
#define FAKE_HAL_H

#include <stdint.h>

#include <string>
#include <vector>

#include "stm32f1xx_hal.h"

namespace fake {

// One driver call as the firmware made it, with the state a test needs to order register
// writes against calls: TIM4's period and compare registers and port B's output latch.
struct Call {
  std::string name;
  std::vector<uintptr_t> args;
  uint32_t arr;
  uint32_t ccr1;
  uint32_t ccr2;
  uint32_t gpiob_odr;
};

// Thrown by a call armed with stop_at_call, to leave an endless loop (main's control loop).
struct Stop {};

// Power-on state: every register block, model, record, trap and the call log.
void reset();

const std::vector<Call> &calls();
std::vector<std::string> call_names();
// The calls named `name`, in order.
std::vector<Call> calls_named(const std::string &name);
int count_calls(const std::string &name);
void clear_calls();

// The nth call of `name` from now on returns HAL_ERROR (and has no effect).
void fail_call(const std::string &name, int nth = 1);
// The nth call of `name` from now on throws Stop instead of acting.
void stop_at_call(const std::string &name, int nth = 1);

// Runs fn. Returns false if it returns, true if it ends in an endless spin: a timer breaks the
// spin (siglongjmp from SIGALRM). With from_disable_irq the timer starts only once the code
// calls __disable_irq, so the jump cannot land inside the fake's own bookkeeping before that.
bool ends_in_spin(void (*fn)(), bool from_disable_irq);
bool interrupts_disabled();

// GPIO: a pin set up as an output reads back its latch, as the F1's IDR does; any other pin
// reads the level a test put on it.
void set_input_level(GPIO_TypeDef *port, uint16_t pins, GPIO_PinState level);
GPIO_PinState output_level(GPIO_TypeDef *port, uint16_t pin);
struct GpioInit {
  GPIO_TypeDef *port;
  GPIO_InitTypeDef init;
};
const std::vector<GpioInit> &gpio_inits();

// TIM4: channel state (refuses a second start), and the compare values in force, which an
// update event loads from the preloaded CCR registers.
bool channel_started(uint32_t channel);
uint32_t active_compare(uint32_t channel);
struct TimRecords {
  TIM_Base_InitTypeDef base_init;  // as passed to HAL_TIM_Base_Init
  TIM_Base_InitTypeDef pwm_init;   // as passed to HAL_TIM_PWM_Init
  TIM_ClockConfigTypeDef clock;
  TIM_MasterConfigTypeDef master;
  TIM_OC_InitTypeDef oc[2];  // channels 1 and 2
};
const TimRecords &tim();

// CAN1: receive FIFO 0 holds up to three messages; a fourth replaces the newest.
struct RxFrame {
  CAN_RxHeaderTypeDef header;
  uint8_t data[8];
};
void push_rx(const RxFrame &frame);
size_t rx_pending();
struct CanRecords {
  CAN_InitTypeDef init;
  CAN_FilterTypeDef filter;
};
const CanRecords &can();

// Clock set-up records.
struct RccRecords {
  RCC_OscInitTypeDef osc;
  RCC_ClkInitTypeDef clk;
  uint32_t flash_latency;
};
const RccRecords &rcc();

// Internal: every fake driver function goes through this. Records the call, then applies the
// traps armed for it: throws Stop, or returns HAL_ERROR for a forced failure.
HAL_StatusTypeDef record(const char *name, std::vector<uintptr_t> args = {});

}  // namespace fake

#endif  // FAKE_HAL_H
