// The expected configuration of the STM32F103C8 after the firmware's set-up.
#include "expected_config.h"

#include <cstdio>

namespace boardcheck {

namespace {

// The eight pin nibbles (CNF[1:0]:MODE[1:0]) of a GPIO configuration register.
std::vector<Field> pins(const char *const names[8], const char *const meanings[8]) {
  // Builds the field list for one half of a port. Only the text pointers are copied, which is
  // sound because the callers pass string literals and static text.
  std::vector<Field> f;
  // Each pin takes four bits, so entry i starts at bit 4 * i. PA12 is entry 4 of the high register
  // and therefore sits at bits 19:16.
  for (uint8_t i = 0; i < 8; ++i)
    f.push_back({names[i], static_cast<uint8_t>(4 * i), 4, meanings[i]});
  return f;
}

// Shared by the pins that set-up leaves alone. The nibble 0x4 is CNF 01 with MODE 00, the state
// after reset.
const char kFloat[] = "0x4: floating input (reset state, unused)";

}  // namespace

// Returns the table of registers to compare, built on the first call and kept until the program
// ends, so references to rows and pointers to their fields stay valid. The values describe the
// moment set-up ends. A later setter call rewrites TIM4_ARR, and stopping both channels clears CEN
// in TIM4_CR1, so registers sampled after that can differ without any set-up error.
const std::vector<RegisterCheck> &expected_configuration() {
  // The names are split into pins 0-7 and 8-15 because each port has two configuration registers,
  // CRL and CRH, with eight pins in each.
  static const char *const kPa0[] = {"PA0", "PA1", "PA2", "PA3", "PA4", "PA5", "PA6", "PA7"};
  static const char *const kPa8[] = {"PA8", "PA9", "PA10", "PA11", "PA12", "PA13", "PA14", "PA15"};
  static const char *const kPb0[] = {"PB0", "PB1", "PB2", "PB3", "PB4", "PB5", "PB6", "PB7"};
  static const char *const kPb8[] = {"PB8", "PB9", "PB10", "PB11", "PB12", "PB13", "PB14", "PB15"};
  // These texts are shown in reports and take no part in the comparison. The expected nibble is in
  // the row's register value, so changing a pin means editing both: the 0x2 for PA4 here is the
  // fifth digit from the right in 0x44424444.
  static const char *const kPaLo[] = {
      kFloat, kFloat, kFloat, kFloat, "0x2: output push-pull 2 MHz (LED)", kFloat, kFloat, kFloat};
  // PA13 and PA14 carry the debug connection. They read 0x4 like unused pins but have their own
  // text, so a mismatch there points at the debug port.
  static const char *const kPaHi[] = {kFloat,
                                      kFloat,
                                      kFloat,
                                      "0x4: floating input (CAN RX)",
                                      "0xB: alternate function push-pull 50 MHz (CAN TX)",
                                      "0x4: SWDIO, untouched",
                                      "0x4: SWCLK, untouched",
                                      kFloat};
  // The step pins need the alternate function so that TIM4 drives them; as plain outputs (0x2)
  // they would follow the output latch instead. Two nibbles of 0xA at PB6 and PB7 give the leading
  // AA of 0xAA444444.
  static const char *const kPbLo[] = {"0x4: floating input (backward end switch)",
                                      "0x4: floating input (right end switch)",
                                      kFloat,
                                      kFloat,
                                      kFloat,
                                      kFloat,
                                      "0xA: alternate function push-pull 2 MHz (TIM4 CH1, X step)",
                                      "0xA: alternate function push-pull 2 MHz (TIM4 CH2, Y step)"};
  // PB13 to PB15 are plain outputs driven from the latch, so their levels are checked separately
  // in the GPIOB_ODR row. They form the leading 222 of 0x22244444.
  static const char *const kPbHi[] = {"0x4: floating input (left end switch)",
                                      "0x4: floating input (forward end switch)",
                                      kFloat,
                                      kFloat,
                                      kFloat,
                                      "0x2: output push-pull 2 MHz (X direction)",
                                      "0x2: output push-pull 2 MHz (start line)",
                                      "0x2: output push-pull 2 MHz (Y direction)"};
  // A row holds name, address, mask, expected value, summary and named fields, in that order. The
  // mask picks the bits that are compared, so an expected bit outside it has no effect. Bits that
  // vary by chip or at run time are left out, such as the HSI calibration in RCC_CR and the count
  // flag in SYST_CSR. A mask may also cover bits with no named field; bit 2 of RCC_CR is one, and
  // differing_fields reports such bits together.
  static const std::vector<RegisterCheck> kRows = {
      // Clock tree: HSI on at trim 16, the PLL on and locked; PLL x8 from HSI/2 is SYSCLK.
      {"RCC_CR",
       0x40021000,
       0x030F00FF,
       0x03000083,
       "HSI on, PLL on and locked, HSE off",
       {{"HSION", 0, 1, "1: internal 8 MHz oscillator on"},
        {"HSIRDY", 1, 1, "1: HSI ready"},
        {"HSITRIM", 3, 5, "16: factory trim, untouched"},
        {"HSEON", 16, 1, "0: no crystal oscillator"},
        {"HSERDY", 17, 1, "0"},
        {"HSEBYP", 18, 1, "0"},
        {"CSSON", 19, 1, "0: no clock security system"},
        {"PLLON", 24, 1, "1: PLL on"},
        {"PLLRDY", 25, 1, "1: PLL locked"}}},
      {"RCC_CFGR",
       0x40021004,
       0x07FFFFFF,
       0x0018000A,
       "SYSCLK = PLL = HSI/2 x 8 = 32 MHz, buses /1",
       {{"SW", 0, 2, "2: PLL drives SYSCLK"},
        {"SWS", 2, 2, "2: PLL is SYSCLK"},
        {"HPRE", 4, 4, "0: AHB = SYSCLK (32 MHz)"},
        {"PPRE1", 8, 3, "0: APB1 = HCLK (32 MHz; TIM4 and CAN clock)"},
        {"PPRE2", 11, 3, "0: APB2 = HCLK"},
        {"ADCPRE", 14, 2, "0"},
        {"PLLSRC", 16, 1, "0: PLL input HSI/2 = 4 MHz"},
        {"PLLXTPRE", 17, 1, "0"},
        {"PLLMUL", 18, 4, "6: x8, 4 MHz x 8 = 32 MHz"},
        {"USBPRE", 22, 1, "0"},
        {"MCO", 24, 3, "0: no clock output"}}},
      {"RCC_APB2ENR",
       0x40021018,
       0xFFFFFFFF,
       0x0000002D,
       "clocks of AFIO and ports A, B, D",
       {{"AFIOEN", 0, 1, "1: AFIO clocked"},
        {"IOPAEN", 2, 1, "1: port A clocked"},
        {"IOPBEN", 3, 1, "1: port B clocked"},
        {"IOPCEN", 4, 1, "0: port C unused"},
        {"IOPDEN", 5, 1, "1: port D clocked"}}},
      {"RCC_APB1ENR",
       0x4002101C,
       0xFFFFFFFF,
       0x12000004,
       "clocks of TIM4, CAN1 and PWR",
       {{"TIM4EN", 2, 1, "1: TIM4 clocked"},
        {"CANEN", 25, 1, "1: CAN1 clocked"},
        {"BKPEN", 27, 1, "0"},
        {"PWREN", 28, 1, "1: power controller clocked"}}},
      {"FLASH_ACR",
       0x40022000,
       0x3F,
       0x31,
       "one wait state for 32 MHz, prefetch on",
       {{"LATENCY", 0, 3, "1: one wait state (24 < SYSCLK <= 48 MHz)"},
        {"HLFCYA", 3, 1, "0"},
        {"PRFTBE", 4, 1, "1: prefetch buffer on"},
        {"PRFTBS", 5, 1, "1: prefetch buffer running"}}},
      // SWJ_CFG is write-only (serial-wire only; the debug connection itself shows it works).
      {"AFIO_MAPR",
       0x40010004,
       0x0000F000,
       0x00000000,
       "CAN on PA11/PA12, TIM4 on PB6-PB9",
       {{"TIM4_REMAP", 12, 1, "0: TIM4 CH1/CH2 on PB6/PB7"},
        {"CAN_REMAP", 13, 2, "0: CAN RX/TX on PA11/PA12"},
        {"PD01_REMAP", 15, 1, "0"}}},
      {"GPIOA_CRL", 0x40010800, 0xFFFFFFFF, 0x44424444, "PA4 LED output", pins(kPa0, kPaLo)},
      {"GPIOA_CRH", 0x40010804, 0xFFFFFFFF, 0x444B4444, "PA11/PA12 CAN", pins(kPa8, kPaHi)},
      {"GPIOB_CRL", 0x40010C00, 0xFFFFFFFF, 0xAA444444, "PB0/PB1 switches, PB6/PB7 step outputs",
       pins(kPb0, kPbLo)},
      {"GPIOB_CRH", 0x40010C04, 0xFFFFFFFF, 0x22244444,
       "PB8/PB9 switches, PB13-PB15 direction and start outputs", pins(kPb8, kPbHi)},
      {"GPIOB_ODR",
       0x40010C0C,
       0xE3C3,
       0x4000,
       "output latches: start line high, directions low",
       {{"PB0", 0, 1, "0: input, no pull"},
        {"PB1", 1, 1, "0: input, no pull"},
        {"PB6", 6, 1, "0"},
        {"PB7", 7, 1, "0"},
        {"PB8", 8, 1, "0: input, no pull"},
        {"PB9", 9, 1, "0: input, no pull"},
        {"PB13", 13, 1, "0: X direction backward until commanded"},
        {"PB14", 14, 1, "1: start line raised at the end of set-up"},
        {"PB15", 15, 1, "0: Y direction left until commanded"}}},
      // 3.2 MHz counter, 1 kHz until a setter writes a period; PWM mode 1 with compare preload
      // on both channels, outputs off and active high, compare values 0.
      {"TIM4_CR1",
       0x40000800,
       0x3FF,
       0x001,
       "counter running, up, no auto-reload preload",
       {{"CEN", 0, 1, "1: counter running"},
        {"UDIS", 1, 1, "0"},
        {"URS", 2, 1, "0"},
        {"OPM", 3, 1, "0: continuous"},
        {"DIR", 4, 1, "0: up-counter"},
        {"CMS", 5, 2, "0: edge-aligned"},
        {"ARPE", 7, 1, "0: a new period applies at once"},
        {"CKD", 8, 2, "0"}}},
      {"TIM4_CCMR1",
       0x40000818,
       0xFFFF,
       0x6868,
       "channels 1 and 2 PWM mode 1, compare preload",
       {{"CC1S", 0, 2, "0: channel 1 output"},
        {"OC1FE", 2, 1, "0"},
        {"OC1PE", 3, 1, "1: CCR1 preloaded"},
        {"OC1M", 4, 3, "6: PWM mode 1"},
        {"OC1CE", 7, 1, "0"},
        {"CC2S", 8, 2, "0: channel 2 output"},
        {"OC2FE", 10, 1, "0"},
        {"OC2PE", 11, 1, "1: CCR2 preloaded"},
        {"OC2M", 12, 3, "6: PWM mode 1"},
        {"OC2CE", 15, 1, "0"}}},
      {"TIM4_CCER",
       0x40000820,
       0xFFFF,
       0x0,
       "both step outputs off, active high",
       {{"CC1E", 0, 1, "0: X step output off until commanded"},
        {"CC1P", 1, 1, "0: active high"},
        {"CC2E", 4, 1, "0: Y step output off until commanded"},
        {"CC2P", 5, 1, "0: active high"}}},
      {"TIM4_PSC",
       0x40000828,
       0xFFFF,
       9,
       "prescaler 9+1: 32 MHz / 10 = 3.2 MHz",
       {{"PSC", 0, 16, "9: 3.2 MHz count"}}},
      {"TIM4_ARR",
       0x4000082C,
       0xFFFF,
       3199,
       "period 3200 counts: 1 kHz",
       {{"ARR", 0, 16, "3199: 1 kHz until a setter writes a period"}}},
      {"TIM4_CCR1", 0x40000834, 0xFFFF, 0, "X compare value 0", {{"CCR1", 0, 16, "0"}}},
      {"TIM4_CCR2", 0x40000838, 0xFFFF, 0, "Y compare value 0", {{"CCR2", 0, 16, "0"}}},
      // 500 kbit/s from 32 MHz: 250 ns quanta, 1 + 5 + 2 quanta, sample point 75 %.
      {"CAN_BTR",
       0x4000641C,
       0xC37F03FF,
       0x00140007,
       "500 kbit/s, sample point 75 %, normal mode",
       {{"BRP", 0, 10, "7: quantum = 8 / 32 MHz = 250 ns"},
        {"TS1", 16, 4, "4: bit segment 1 of 5 quanta"},
        {"TS2", 20, 3, "1: bit segment 2 of 2 quanta"},
        {"SJW", 24, 2, "0: resynchronisation jump of 1 quantum"},
        {"LBKM", 30, 1, "0: no loop-back"},
        {"SILM", 31, 1, "0: not silent"}}},
      // The whole documented register: DBF (bit 16) keeps its reset value, so the controller
      // freezes while a debugger halts the core.
      {"CAN_MCR",
       0x40006400,
       0x000180FF,
       0x00010050,
       "automatic bus-off recovery, no retransmission, frozen in debug",
       {{"INRQ", 0, 1, "0: initialisation left"},
        {"SLEEP", 1, 1, "0: awake"},
        {"TXFP", 2, 1, "0"},
        {"RFLM", 3, 1, "0: a full FIFO overwrites its last message"},
        {"NART", 4, 1, "1: no automatic retransmission"},
        {"AWUM", 5, 1, "0"},
        {"ABOM", 6, 1, "1: automatic bus-off recovery"},
        {"TTCM", 7, 1, "0"},
        {"RESET", 15, 1, "0: no master reset"},
        {"DBF", 16, 1, "1: frozen while the core is halted in debug (reset value)"}}},
      {"CAN_MSR",
       0x40006404,
       0x3,
       0x0,
       "normal mode (synchronised to the bus)",
       {{"INAK", 0, 1, "0: out of initialisation"}, {"SLAK", 1, 1, "0: out of sleep"}}},
      {"CAN_IER",
       0x40006414,
       0xFFFFFFFF,
       0x2,
       "FIFO 0 message-pending interrupt alone",
       {{"TMEIE", 0, 1, "0"},
        {"FMPIE0", 1, 1, "1: interrupt while FIFO 0 holds a message"},
        {"FFIE0", 2, 1, "0"},
        {"FOVIE0", 3, 1, "0"}}},
      // Filter bank 0: 32-bit mask mode, mask 0 (accept all), FIFO 0, active; filters running.
      {"CAN_FMR", 0x40006600, 0x1, 0x0, "filters running", {{"FINIT", 0, 1, "0: filters active"}}},
      {"CAN_FM1R", 0x40006604, 0x1, 0x0, "bank 0 in mask mode", {{"FBM0", 0, 1, "0: mask mode"}}},
      {"CAN_FS1R", 0x4000660C, 0x1, 0x1, "bank 0 32-bit", {{"FSC0", 0, 1, "1: one 32-bit filter"}}},
      {"CAN_FFA1R", 0x40006614, 0x1, 0x0, "bank 0 to FIFO 0", {{"FFA0", 0, 1, "0: FIFO 0"}}},
      {"CAN_FA1R", 0x4000661C, 0x1, 0x1, "bank 0 active", {{"FACT0", 0, 1, "1: active"}}},
      {"CAN_F0R2",
       0x40006644,
       0xFFFFFFFF,
       0x0,
       "bank 0 mask 0: every identifier passes",
       {{"MASK", 0, 32, "0: no identifier bit compared"}}},
      // Interrupts: IRQ 20 alone enabled, at priority 0; SysTick at 15; four pre-emption bits.
      {"NVIC_ISER0",
       0xE000E100,
       0xFFFFFFFF,
       1u << 20,
       "IRQ 20 (CAN1 RX0) alone enabled",
       {{"SETENA20", 20, 1, "1: CAN1 FIFO 0 interrupt enabled"}}},
      {"NVIC_ISER1",
       0xE000E104,
       0xFFFFFFFF,
       0x0,
       "no interrupt 32-42 enabled",
       {{"SETENA32_63", 0, 32, "0"}}},
      {"NVIC_IPR5",
       0xE000E414,
       0xFF,
       0x00,
       "IRQ 20 at priority 0, the highest",
       {{"PRI_20", 0, 8, "0x00: pre-emption priority 0"}}},
      {"SCB_SHPR3",
       0xE000ED20,
       0xFF000000,
       0xF0000000,
       "SysTick at priority 15, the lowest",
       {{"PRI_15", 24, 8, "0xF0: pre-emption priority 15"}}},
      {"SCB_AIRCR",
       0xE000ED0C,
       0x700,
       0x300,
       "four bits of pre-emption priority",
       {{"PRIGROUP", 8, 3, "3: 4 pre-emption bits, 0 sub-priority bits"}}},
      // 1 ms at HCLK: reload 31999, counting the core clock, interrupt on.
      {"SYST_RVR",
       0xE000E014,
       0xFFFFFF,
       31999,
       "1 ms tick at 32 MHz",
       {{"RELOAD", 0, 24, "31999: 32000 cycles of 32 MHz = 1 ms"}}},
      {"SYST_CSR",
       0xE000E010,
       0x7,
       0x7,
       "tick counting the core clock, interrupt on",
       {{"ENABLE", 0, 1, "1: counting"},
        {"TICKINT", 1, 1, "1: SysTick exception on each wrap"},
        {"CLKSOURCE", 2, 1, "1: core clock (HCLK)"}}},
  };
  return kRows;
}

// Splits a mismatch into the fields that caused it. The results point into r.fields, so r must
// outlive them; a row from expected_configuration does, a temporary would not.
std::vector<FieldDiff> differing_fields(const RegisterCheck &r, uint32_t actual) {
  std::vector<FieldDiff> out;
  // Keeps a 1 for each compared bit that differs. Bits outside the mask drop out here and cannot
  // cause a report.
  uint32_t diff = (actual ^ r.expected) & r.mask;
  for (const Field &f : r.fields) {
    // A shift by 32 is undefined for a 32-bit value, so a full-width field gets all ones directly
    // and its lsb is not applied. PLLMUL, 4 bits wide at bit 18, gives 0xF << 18 = 0x003C0000.
    const uint32_t m = f.width >= 32 ? ~0u : ((1u << f.width) - 1u) << f.lsb;
    // Both values are moved down to bit 0 so that they read like the numbers in the field's text.
    // If RCC_CFGR reads 0x001C000A in place of 0x0018000A, PLLMUL is reported as 6 expected and 7
    // read.
    if (diff & m) out.push_back({&f, (r.expected & m) >> f.lsb, (actual & m) >> f.lsb});
    // Bits covered by a named field are removed, whether or not they differed, so what remains
    // after the loop belongs to no field. Were two fields to overlap, the first in the list would
    // claim the shared bits.
    diff &= ~m;
  }
  // Without this entry a difference in an unnamed but compared bit would go unreported. The null
  // field marks it, and the values keep their place in the register since there is no lsb to shift
  // by.
  if (diff) out.push_back({nullptr, r.expected & diff, actual & diff});
  // Empty when the register matches under its mask.
  return out;
}

// Builds the report for one register: a summary line, then an indented line for each entry from
// differing_fields. It does not test for a mismatch itself; given a matching value it still
// returns the summary line, so the caller has to decide when to ask.
std::string describe_mismatch(const RegisterCheck &r, uint32_t actual) {
  // One buffer serves all the lines. snprintf cuts a longer line to fit and still terminates it,
  // but the cut would take the closing newline too, so field texts should stay well below this
  // size.
  char line[256];
  std::snprintf(line, sizeof line, "%s @0x%08x: expected 0x%08x, read 0x%08x (mask 0x%08x): %s\n",
                r.name, r.addr, r.expected, actual, r.mask, r.what);
  // Copied out now because the loop writes its own lines into the same buffer.
  std::string s = line;
  for (const FieldDiff &d : differing_fields(r, actual)) {
    // The null field marks the leftover entry, which has no name, range or meaning to print.
    if (d.field) {
      // The bit range is printed as highest:lowest, so PLLMUL at lsb 18 with width 4 appears as
      // [21:18]. The casts match the %u conversions, since the small integer sum would otherwise
      // be passed as int.
      std::snprintf(line, sizeof line, "    %s.%s [%u:%u]: expected 0x%x (%s), read 0x%x\n", r.name,
                    d.field->name, static_cast<unsigned>(d.field->lsb + d.field->width - 1),
                    static_cast<unsigned>(d.field->lsb), d.expected, d.field->meaning, d.actual);
    } else {
      // Printed as full 32-bit words because these values were not shifted, so the position of a
      // digit shows which bits differ.
      std::snprintf(line, sizeof line,
                    "    %s: bits outside the named fields: expected 0x%08x, read 0x%08x\n", r.name,
                    d.expected, d.actual);
    }
    s += line;
  }
  return s;
}

}  // namespace boardcheck
