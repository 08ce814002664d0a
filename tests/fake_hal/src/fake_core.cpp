// The fake's call log and traps, the escape from halts, the tick, clocks, NVIC and the core
// intrinsics.
#include <setjmp.h>
#include <signal.h>
#include <string.h>
#include <sys/time.h>

#include "fake_hal.h"
#include "fake_internal.h"

extern "C" {
RCC_TypeDef fake_RCC;
FLASH_TypeDef fake_FLASH;
AFIO_TypeDef fake_AFIO;
PWR_TypeDef fake_PWR;
NVIC_Type fake_NVIC;
SCB_Type fake_SCB;
SysTick_Type fake_SysTick;

__IO uint32_t uwTick;
uint32_t uwTickPrio;
HAL_TickFreqTypeDef uwTickFreq;
}

namespace fake {
namespace {

struct Trap {
  std::string name;
  int remaining;
  bool stop;  // throw Stop; otherwise return HAL_ERROR
};

std::vector<Call> g_calls;
std::vector<Trap> g_traps;
RccRecords g_rcc;
bool g_irq_disabled;

sigjmp_buf g_escape;
volatile sig_atomic_t g_escape_at_disable_irq;

void on_escape_timer(int) {
  siglongjmp(g_escape, 1);
}

void set_escape_timer(long usec) {
  itimerval t = {};
  t.it_value.tv_usec = usec;
  setitimer(ITIMER_REAL, &t, nullptr);
}

// Restores the timer and SIGALRM however ends_in_spin is left (also by an exception).
struct EscapeGuard {
  struct sigaction old = {};
  EscapeGuard() {
    struct sigaction sa = {};
    sa.sa_handler = on_escape_timer;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, &old);
  }
  ~EscapeGuard() {
    set_escape_timer(0);
    g_escape_at_disable_irq = 0;
    sigaction(SIGALRM, &old, nullptr);
  }
};

constexpr long kEscapeAfterUsec = 20000;  // any delay works: a halt spins for ever

}  // namespace

HAL_StatusTypeDef record(const char *name, std::vector<uintptr_t> args) {
  g_calls.push_back(
      Call{name, std::move(args), fake_TIM4.ARR, fake_TIM4.CCR1, fake_TIM4.CCR2, fake_GPIOB.ODR});
  for (Trap &trap : g_traps) {
    if (trap.remaining > 0 && trap.name == name && --trap.remaining == 0) {
      if (trap.stop) {
        throw Stop{};
      }
      return HAL_ERROR;
    }
  }
  return HAL_OK;
}

void reset_core() {
  g_calls.clear();
  g_traps.clear();
  g_rcc = RccRecords{};
  g_irq_disabled = false;
  memset(&fake_RCC, 0, sizeof fake_RCC);
  memset(&fake_FLASH, 0, sizeof fake_FLASH);
  memset(&fake_AFIO, 0, sizeof fake_AFIO);
  memset(&fake_PWR, 0, sizeof fake_PWR);
  memset(&fake_NVIC, 0, sizeof fake_NVIC);
  memset(&fake_SCB, 0, sizeof fake_SCB);
  memset(&fake_SysTick, 0, sizeof fake_SysTick);
  uwTick = 0;
  uwTickPrio = 16;  // invalid until HAL_Init arms the tick
  uwTickFreq = HAL_TICK_FREQ_DEFAULT;
}

void reset() {
  reset_core();
  reset_gpio();
  reset_tim();
  reset_can();
}

const std::vector<Call> &calls() {
  return g_calls;
}

std::vector<std::string> call_names() {
  std::vector<std::string> names;
  names.reserve(g_calls.size());
  for (const Call &c : g_calls) {
    names.push_back(c.name);
  }
  return names;
}

std::vector<Call> calls_named(const std::string &name) {
  std::vector<Call> out;
  for (const Call &c : g_calls) {
    if (c.name == name) {
      out.push_back(c);
    }
  }
  return out;
}

int count_calls(const std::string &name) {
  return static_cast<int>(calls_named(name).size());
}

void clear_calls() {
  g_calls.clear();
}

void fail_call(const std::string &name, int nth) {
  g_traps.push_back(Trap{name, nth, false});
}

void stop_at_call(const std::string &name, int nth) {
  g_traps.push_back(Trap{name, nth, true});
}

bool ends_in_spin(void (*fn)(), bool from_disable_irq) {
  EscapeGuard guard;
  if (sigsetjmp(g_escape, 1) != 0) {
    return true;
  }
  if (from_disable_irq) {
    g_escape_at_disable_irq = 1;
  } else {
    set_escape_timer(kEscapeAfterUsec);
  }
  fn();
  return false;
}

void on_disable_irq() {
  g_irq_disabled = true;
  if (g_escape_at_disable_irq) {
    g_escape_at_disable_irq = 0;
    set_escape_timer(kEscapeAfterUsec);
  }
}

bool interrupts_disabled() {
  return g_irq_disabled;
}

const RccRecords &rcc() {
  return g_rcc;
}

}  // namespace fake

using fake::record;

extern "C" {

// Like the driver: calls the board's low-level init; the tick itself is left to the test.
HAL_StatusTypeDef HAL_Init(void) {
  const HAL_StatusTypeDef status = record("HAL_Init");
  if (status != HAL_OK) {
    return status;
  }
  uwTickPrio = TICK_INT_PRIORITY;
  HAL_MspInit();
  return HAL_OK;
}

HAL_StatusTypeDef HAL_InitTick(uint32_t TickPriority) {
  return record("HAL_InitTick", {TickPriority});
}

void HAL_IncTick(void) {
  uwTick = uwTick + uwTickFreq;
}

uint32_t HAL_GetTick(void) {
  return uwTick;
}

uint32_t HAL_GetTickPrio(void) {
  return uwTickPrio;
}

// The driver adds one tick period to every finite delay, so Delay(9) lasts until the tick has
// advanced by 10; the fake jumps there at once.
void HAL_Delay(uint32_t Delay) {
  record("HAL_Delay", {Delay});
  uwTick = uwTick + Delay + uwTickFreq;
}

HAL_StatusTypeDef HAL_RCC_OscConfig(RCC_OscInitTypeDef *RCC_OscInitStruct) {
  const HAL_StatusTypeDef status = record("HAL_RCC_OscConfig");
  if (status == HAL_OK) {
    fake::g_rcc.osc = *RCC_OscInitStruct;
  }
  return status;
}

HAL_StatusTypeDef HAL_RCC_ClockConfig(RCC_ClkInitTypeDef *RCC_ClkInitStruct, uint32_t FLatency) {
  const HAL_StatusTypeDef status = record("HAL_RCC_ClockConfig", {FLatency});
  if (status == HAL_OK) {
    fake::g_rcc.clk = *RCC_ClkInitStruct;
    fake::g_rcc.flash_latency = FLatency;
  }
  return status;
}

void HAL_NVIC_SetPriorityGrouping(uint32_t PriorityGroup) {
  record("HAL_NVIC_SetPriorityGrouping", {PriorityGroup});
}

void HAL_NVIC_SetPriority(IRQn_Type IRQn, uint32_t PreemptPriority, uint32_t SubPriority) {
  record("HAL_NVIC_SetPriority", {static_cast<uintptr_t>(IRQn), PreemptPriority, SubPriority});
}

void HAL_NVIC_EnableIRQ(IRQn_Type IRQn) {
  record("HAL_NVIC_EnableIRQ", {static_cast<uintptr_t>(IRQn)});
}

void HAL_NVIC_DisableIRQ(IRQn_Type IRQn) {
  record("HAL_NVIC_DisableIRQ", {static_cast<uintptr_t>(IRQn)});
}

void __disable_irq(void) {
  record("__disable_irq");
  fake::on_disable_irq();
}

void __enable_irq(void) {
  record("__enable_irq");
  fake::g_irq_disabled = false;
}

void __DSB(void) {}
void __ISB(void) {}
void __NOP(void) {}
uint32_t __get_PRIMASK(void) {
  return fake::g_irq_disabled ? 1u : 0u;
}
void __set_PRIMASK(uint32_t primask) {
  fake::g_irq_disabled = (primask & 1u) != 0u;
}

}  // extern "C"
