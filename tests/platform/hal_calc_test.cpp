// Host tests of the driver layer's arithmetic: the values the board's registers end up with
// (bit timing, clock decode, pin nibbles, SysTick reload, priority bytes) for the records the
// firmware passes, and the edges where an off-by-one would hide.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "hal_calc.h"
#include "row_name.h"

namespace {

// ----- CAN bit timing -------------------------------------------------------------------------

struct CanTimingRow {
  const char *name;
  CAN_InitTypeDef init;
  uint32_t pclk1_hz;
  uint32_t btr;
  uint32_t bit_rate;
  uint32_t sample_permille;
};
// Rows print as their names, so failures read as the table does.
void PrintTo(const CanTimingRow &row, std::ostream *os) {
  *os << row.name;
}

CAN_InitTypeDef CanInit(uint32_t prescaler, uint32_t mode, uint32_t sjw, uint32_t bs1,
                        uint32_t bs2) {
  CAN_InitTypeDef init{};
  init.Prescaler = prescaler;
  init.Mode = mode;
  init.SyncJumpWidth = sjw;
  init.TimeSeg1 = bs1;
  init.TimeSeg2 = bs2;
  return init;
}

const CanTimingRow kCanTimings[] = {
    // The board: 32 MHz / 8 = 250 ns quanta, 1 + 5 + 2 quanta = 2 us per bit.
    {"board_500k", CanInit(8, CAN_MODE_NORMAL, CAN_SJW_1TQ, CAN_BS1_5TQ, CAN_BS2_2TQ), 32000000u,
     0x00140007u, 500000u, 750u},
    {"one_megabit", CanInit(4, CAN_MODE_NORMAL, CAN_SJW_1TQ, CAN_BS1_6TQ, CAN_BS2_1TQ), 32000000u,
     0x00050003u, 1000000u, 875u},
    {"125k_long_segments", CanInit(16, CAN_MODE_NORMAL, CAN_SJW_4TQ, CAN_BS1_13TQ, CAN_BS2_2TQ),
     32000000u, 0x031C000Fu, 125000u, 875u},
    {"prescaler_1", CanInit(1, CAN_MODE_NORMAL, CAN_SJW_1TQ, CAN_BS1_16TQ, CAN_BS2_8TQ), 25000000u,
     0x007F0000u, 1000000u, 680u},
    {"prescaler_1024", CanInit(1024, CAN_MODE_NORMAL, CAN_SJW_1TQ, CAN_BS1_1TQ, CAN_BS2_1TQ),
     30720000u, 0x000003FFu, 10000u, 666u},
    {"silent_loopback_bits",
     CanInit(8, CAN_MODE_SILENT_LOOPBACK, CAN_SJW_1TQ, CAN_BS1_5TQ, CAN_BS2_2TQ), 32000000u,
     0xC0140007u, 500000u, 750u},
};

class CanBitTiming : public testing::TestWithParam<CanTimingRow> {};

TEST_P(CanBitTiming, RecordGivesBtrRateAndSamplePoint) {
  const CanTimingRow &row = GetParam();
  const uint32_t btr = hal_calc::can_btr(row.init);
  EXPECT_EQ(btr, row.btr);
  EXPECT_EQ(hal_calc::can_bit_rate(row.pclk1_hz, btr), row.bit_rate);
  EXPECT_EQ(hal_calc::can_sample_point_permille(btr), row.sample_permille);
}

INSTANTIATE_TEST_SUITE_P(Records, CanBitTiming, testing::ValuesIn(kCanTimings),
                         test_support::RowName());

// ----- Clock tree decode ----------------------------------------------------------------------

struct ClockRow {
  const char *name;
  uint32_t cfgr;
  uint32_t sysclk_hz;
  uint32_t hclk_hz;
  uint32_t pclk1_hz;
  uint32_t pclk2_hz;
};
void PrintTo(const ClockRow &row, std::ostream *os) {
  *os << row.name;
}

constexpr uint32_t Sws(uint32_t code) {
  return code << RCC_CFGR_SWS_Pos;
}
constexpr uint32_t PllMul(uint32_t code) {
  return code << RCC_CFGR_PLLMUL_Pos;
}
constexpr uint32_t kHsi = 8000000u;
constexpr uint32_t kHse = 8000000u;

const ClockRow kClocks[] = {
    {"reset_hsi", 0x00000000u, 8000000u, 8000000u, 8000000u, 8000000u},
    // The board: HSI / 2 x 8 = 32 MHz, every divider 1.
    {"board_pll_hsi_x8", Sws(RCC_CFGR_SW_PLL) | RCC_CFGR_SW_PLL | RCC_PLL_MUL8, 32000000u,
     32000000u, 32000000u, 32000000u},
    // The switch has been requested but SWS still reports the HSI: the core runs on the HSI.
    {"switch_pending", RCC_CFGR_SW_PLL | RCC_PLL_MUL8, 8000000u, 8000000u, 8000000u, 8000000u},
    {"pll_code_14_is_x16", Sws(RCC_CFGR_SW_PLL) | PllMul(14), 64000000u, 64000000u, 64000000u,
     64000000u},
    {"pll_code_15_is_x16", Sws(RCC_CFGR_SW_PLL) | PllMul(15), 64000000u, 64000000u, 64000000u,
     64000000u},
    {"pll_code_0_is_x2", Sws(RCC_CFGR_SW_PLL) | PllMul(0), 8000000u, 8000000u, 8000000u, 8000000u},
    {"pll_from_hse_halved",
     Sws(RCC_CFGR_SW_PLL) | RCC_CFGR_PLLSRC_Msk | RCC_CFGR_PLLXTPRE_Msk | PllMul(7), 36000000u,
     36000000u, 36000000u, 36000000u},
    {"hse_direct", Sws(RCC_CFGR_SW_HSE), 8000000u, 8000000u, 8000000u, 8000000u},
    {"ahb_div2", Sws(RCC_CFGR_SW_PLL) | RCC_PLL_MUL8 | RCC_SYSCLK_DIV2, 32000000u, 16000000u,
     16000000u, 16000000u},
    // HPRE 1100 is /64: the table skips /32.
    {"ahb_div64", Sws(RCC_CFGR_SW_PLL) | RCC_PLL_MUL16 | RCC_SYSCLK_DIV64, 64000000u, 1000000u,
     1000000u, 1000000u},
    {"ahb_div512", Sws(RCC_CFGR_SW_PLL) | RCC_PLL_MUL16 | RCC_SYSCLK_DIV512, 64000000u, 125000u,
     125000u, 125000u},
    // 72 MHz with APB1 at its 36 MHz limit and APB2 undivided.
    {"apb1_div2_apb2_div1", Sws(RCC_CFGR_SW_PLL) | RCC_CFGR_PLLSRC_Msk | PllMul(7) | RCC_HCLK_DIV2,
     72000000u, 72000000u, 36000000u, 72000000u},
    {"apb2_div16_apb1_div4",
     Sws(RCC_CFGR_SW_PLL) | RCC_PLL_MUL16 | RCC_HCLK_DIV4 | (RCC_HCLK_DIV16 << 3), 64000000u,
     64000000u, 16000000u, 4000000u},
};

class ClockDecode : public testing::TestWithParam<ClockRow> {};

TEST_P(ClockDecode, CfgrGivesEveryBusClock) {
  const ClockRow &row = GetParam();
  const uint32_t sysclk = hal_calc::sysclk_from_cfgr(row.cfgr, kHsi, kHse);
  const uint32_t hclk = hal_calc::hclk_from_cfgr(sysclk, row.cfgr, AHBPrescTable);
  EXPECT_EQ(sysclk, row.sysclk_hz);
  EXPECT_EQ(hclk, row.hclk_hz);
  EXPECT_EQ(hal_calc::pclk1_from_cfgr(hclk, row.cfgr), row.pclk1_hz);
  EXPECT_EQ(hal_calc::pclk2_from_cfgr(hclk, row.cfgr), row.pclk2_hz);
}

INSTANTIATE_TEST_SUITE_P(Cfgr, ClockDecode, testing::ValuesIn(kClocks), test_support::RowName());

// ----- GPIO pin nibbles -----------------------------------------------------------------------

struct NibbleRow {
  const char *name;
  uint32_t mode;
  uint32_t pull;
  uint32_t speed;
  uint32_t nibble;
};
void PrintTo(const NibbleRow &row, std::ostream *os) {
  *os << row.name;
}

const NibbleRow kNibbles[] = {
    {"input_floating", GPIO_MODE_INPUT, GPIO_NOPULL, 0u, 0x4u},
    {"input_floating_ignores_speed", GPIO_MODE_INPUT, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0x4u},
    {"input_pull_up", GPIO_MODE_INPUT, GPIO_PULLUP, 0u, 0x8u},
    {"input_pull_down", GPIO_MODE_INPUT, GPIO_PULLDOWN, 0u, 0x8u},
    {"analog", GPIO_MODE_ANALOG, GPIO_NOPULL, 0u, 0x0u},
    {"output_pp_2mhz", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x2u},
    {"output_pp_10mhz", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_MEDIUM, 0x1u},
    {"output_pp_50mhz", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0x3u},
    {"output_od_2mhz", GPIO_MODE_OUTPUT_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0x6u},
    {"af_pp_2mhz", GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0xAu},
    {"af_pp_50mhz", GPIO_MODE_AF_PP, GPIO_NOPULL, GPIO_SPEED_FREQ_HIGH, 0xBu},
    {"af_od_2mhz", GPIO_MODE_AF_OD, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, 0xEu},
    // An output without a speed would become an input (MODE 00): refused instead.
    {"output_without_speed", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 0u, hal_calc::kInvalidNibble},
    {"unknown_mode", 0x07u, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, hal_calc::kInvalidNibble},
    // Codes the nibble arithmetic must not mistake for a mode: the open-drain bit on an input
    // or analog code, a bit outside the mode codes, a speed past the MODE field.
    {"open_drain_bit_on_input", 0x10u, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, hal_calc::kInvalidNibble},
    {"open_drain_bit_on_analog", 0x13u, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, hal_calc::kInvalidNibble},
    {"bit_outside_the_codes", 0x22u, GPIO_NOPULL, GPIO_SPEED_FREQ_LOW, hal_calc::kInvalidNibble},
    {"speed_past_the_field", GPIO_MODE_OUTPUT_PP, GPIO_NOPULL, 4u, hal_calc::kInvalidNibble},
};

class GpioNibble : public testing::TestWithParam<NibbleRow> {};

TEST_P(GpioNibble, ModeGivesCnfModeNibble) {
  const NibbleRow &row = GetParam();
  EXPECT_EQ(hal_calc::gpio_mode_nibble(row.mode, row.pull, row.speed), row.nibble);
}

INSTANTIATE_TEST_SUITE_P(Modes, GpioNibble, testing::ValuesIn(kNibbles), test_support::RowName());

// The field mask one CRL/CRH write covers: a nibble in the wrong place would reconfigure a
// neighbouring pin, a missing one leave a pin unconfigured.
struct NibbleMaskRow {
  const char *name;
  uint32_t pins;
  uint32_t mask;
};

const NibbleMaskRow kNibbleMasks[] = {
    {"no_pin", 0x00u, 0x00000000u},        {"pin_0", 0x01u, 0x0000000Fu},
    {"pin_7", 0x80u, 0xF0000000u},         {"switch_pins_0_1", 0x03u, 0x000000FFu},
    {"step_pins_6_7", 0xC0u, 0xFF000000u}, {"alternate_pins", 0xA5u, 0xF0F00F0Fu},
    {"every_pin", 0xFFu, 0xFFFFFFFFu},     {"only_the_low_byte_counts", 0x0140u, 0x0F000000u},
};

void PrintTo(const NibbleMaskRow &row, std::ostream *os) {
  *os << row.name;
}

class GpioNibbleMask : public testing::TestWithParam<NibbleMaskRow> {};

TEST_P(GpioNibbleMask, OneNibblePerSelectedPin) {
  const NibbleMaskRow &row = GetParam();
  EXPECT_EQ(hal_calc::gpio_nibble_mask(row.pins), row.mask);
}

INSTANTIATE_TEST_SUITE_P(Pins, GpioNibbleMask, testing::ValuesIn(kNibbleMasks),
                         test_support::RowName());

// ----- SysTick reload -------------------------------------------------------------------------

struct ReloadRow {
  const char *name;
  uint32_t core_hz;
  uint32_t period_ms;
  uint32_t reload;
};
void PrintTo(const ReloadRow &row, std::ostream *os) {
  *os << row.name;
}

const ReloadRow kReloads[] = {
    {"after_clock_config_32mhz", 32000000u, HAL_TICK_FREQ_1KHZ, 31999u},
    {"after_hal_init_16mhz_record", 16000000u, HAL_TICK_FREQ_1KHZ, 15999u},
    {"10ms_tick_8mhz", 8000000u, HAL_TICK_FREQ_100HZ, 79999u},
    {"largest_that_fits", 167772160u, HAL_TICK_FREQ_10HZ, 0xFFFFFFu},
    {"one_clock_too_many", 167772170u, HAL_TICK_FREQ_10HZ, 0u},
};

class SysTickReload : public testing::TestWithParam<ReloadRow> {};

TEST_P(SysTickReload, PeriodIsReloadPlusOne) {
  const ReloadRow &row = GetParam();
  EXPECT_EQ(hal_calc::systick_reload(row.core_hz, row.period_ms), row.reload);
}

INSTANTIATE_TEST_SUITE_P(Clocks, SysTickReload, testing::ValuesIn(kReloads),
                         test_support::RowName());

// ----- NVIC priority bytes --------------------------------------------------------------------

struct PriorityRow {
  const char *name;
  uint32_t group;
  uint32_t preempt;
  uint32_t sub;
  uint8_t byte;
};
void PrintTo(const PriorityRow &row, std::ostream *os) {
  *os << row.name;
}

const PriorityRow kPriorities[] = {
    // Grouping 4: all four bits pre-empt; the sub-priority is dropped.
    {"group4_can_rx_highest", NVIC_PRIORITYGROUP_4, 0u, 0u, 0x00u},
    {"group4_tick_lowest", NVIC_PRIORITYGROUP_4, 15u, 0u, 0xF0u},
    {"group4_sub_ignored", NVIC_PRIORITYGROUP_4, 5u, 3u, 0x50u},
    {"group4_preempt_truncated", NVIC_PRIORITYGROUP_4, 17u, 0u, 0x10u},
    // Grouping 2: two bits each.
    {"group2_split", NVIC_PRIORITYGROUP_2, 1u, 2u, 0x60u},
    // Grouping 0: all four bits are sub-priority.
    {"group0_all_sub", NVIC_PRIORITYGROUP_0, 3u, 15u, 0xF0u},
};

class NvicPriority : public testing::TestWithParam<PriorityRow> {};

TEST_P(NvicPriority, LandsInTheUpperNibble) {
  const PriorityRow &row = GetParam();
  EXPECT_EQ(hal_calc::nvic_priority_byte(row.group, row.preempt, row.sub), row.byte);
}

INSTANTIATE_TEST_SUITE_P(Groupings, NvicPriority, testing::ValuesIn(kPriorities),
                         test_support::RowName());

}  // namespace
