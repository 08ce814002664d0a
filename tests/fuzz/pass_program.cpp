// The generator of loop programs: every choice from one xorshift stream, so that a seed names
// its program. Registers by role: r4 TIM4, r5 GPIOB, r6 the RAM variables, r7 the counter's
// offset, r11 an output pin's mask, r10 a constant; r0-r3, r8, r9 and r12 are scratch.
#include "pass_program.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace passgen {

namespace {

const char *const kCond[14] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs",
                               "vc", "hi", "ls", "ge", "lt", "gt", "le"};

constexpr uint32_t kTim4 = 0x40000800u, kGpiob = 0x40010C00u, kRam = 0x20000000u;

// Whether v is a Thumb-2 modified immediate (what a wide data-processing instruction takes).
bool encodable(uint32_t v) {
  const uint32_t b = v & 0xFFu;
  if (v == b || v == (b | b << 16) || v == (b << 8 | b << 24) || v == b * 0x01010101u) return true;
  for (uint32_t rot = 8; rot < 32; ++rot) {
    const uint32_t back = (v << rot) | (v >> (32 - rot));  // rotate left undoes the rotation
    if (back >= 0x80u && back <= 0xFFu) return true;
  }
  return false;
}

struct Gen {
  uint64_t state;  // xorshift64
  std::string out;
  int label = 0;
  uint32_t arr = 0xFFFF, cnt0 = 0;
  Program prog;

  uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 32);
  }
  uint32_t pick(uint32_t n) { return next() % n; }
  bool chance(uint32_t percent) { return pick(100) < percent; }
  template <typename T>
  T one_of(std::initializer_list<T> l) {
    return l.begin()[pick(static_cast<uint32_t>(l.size()))];
  }

  void emit(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    out += "  ";
    out += buf;
    out += '\n';
  }
  std::string fresh() { return "L" + std::to_string(label++); }
  void at(const std::string &l) { out += l + ":\n"; }
  void set32(const char *r, uint32_t v) {
    emit("movw %s, #0x%x", r, v & 0xFFFFu);
    if (v >> 16) emit("movt %s, #0x%x", r, v >> 16);
  }

  // A wide compare's modified immediate in each of its forms (ThumbExpandImm): 0x000000XY,
  // 0x00XY00XY, 0xXY00XY00, 0xXYXYXYXY, or 1bcdefgh rotated right by 8 to 31.
  uint32_t modified_immediate() {
    const uint32_t b = pick(256);
    switch (pick(5)) {
      case 0:
        return b;
      case 1:
        return b | b << 16;
      case 2:
        return b << 8 | b << 24;
      case 3:
        return b * 0x01010101u;
      default: {
        const uint32_t v = 0x80u | (b & 0x7Fu), rot = 8 + pick(24);
        return (v >> rot) | (v << (32 - rot));
      }
    }
  }

  // A constant at or near an end of the counter's range, or across the 32-bit circle.
  uint32_t constant() {
    if (chance(15)) return modified_immediate();
    if (chance(50)) {  // an end of the range, or one past or before it
      const uint32_t end = one_of<uint32_t>({0u, arr, 0xFFFFu, cnt0});
      return end + one_of<uint32_t>({0u, 0u, 1u, 0xFFFFFFFFu});
    }
    const uint32_t v = one_of<uint32_t>({0u, 0u, arr, arr, 1u, 2u, arr - 1, arr + 1, 0xFFFFu,
                                         0x10000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFu,
                                         0x100u, cnt0, cnt0 + 1, cnt0 - 1, pick(arr + 2)});
    return chance(25) ? 0u - v : v;
  }
  const char *low() { return one_of<const char *>({"r0", "r1", "r2", "r3"}); }
  const char *cond() { return kCond[pick(14)]; }

  // A read of the counter into r.
  void read_counter(const char *r) {
    switch (pick(5)) {
      case 0:
        return emit("ldrh %s, [r4, #36]", r);
      case 1:
        return emit("ldrb %s, [r4, #36]", r);
      case 2:
        return emit("ldr %s, [r4, r7]", r);
      case 3:
        return emit("ldr.w %s, [r4, #36]", r);
      default:
        return emit("ldr %s, [r4, #36]", r);
    }
  }

  // Flags from x and a constant, by CMP, CMN, SUBS, ADDS or TST in either operand order.
  void compare(const char *x) {
    const uint32_t v = constant();
    const char *d = low();
    const bool imm = chance(50);
    if (imm) {
      switch (pick(5)) {
        case 0:
          if (v < 256) return emit("cmp %s, #%u", x, v);
          if (encodable(v)) return emit("cmp.w %s, #0x%x", x, v);
          break;
        case 1:
          if (encodable(v)) return emit("cmn.w %s, #0x%x", x, v);
          break;
        case 2:
          if (v < 8) return emit("subs %s, %s, #%u", d, x, v);
          if (encodable(v)) return emit("subs.w %s, %s, #0x%x", d, x, v);
          break;
        case 3:
          if (v < 8) return emit("adds %s, %s, #%u", d, x, v);
          if (encodable(v)) return emit("adds.w %s, %s, #0x%x", d, x, v);
          break;
        default:
          if (encodable(v)) return emit("tst.w %s, #0x%x", x, v);
          break;
      }
    }
    // The other operand: r10's constant, or v in r12 or in a low register (the narrow forms).
    const uint32_t where = pick(10);
    const char *c = where < 2 ? "r10" : where < 6 ? "r12" : low();
    if (std::strcmp(c, x) == 0) c = "r12";
    if (where >= 2) set32(c, v);
    const bool swap = chance(40);
    const char *a = swap ? c : x, *b = swap ? x : c;
    switch (pick(5)) {
      case 0:
        return emit("cmp %s, %s", a, b);
      case 1:
        return emit("cmn %s, %s", a, b);
      case 2:
        return emit("subs %s, %s, %s", d, a, b);
      case 3:
        return emit("adds %s, %s, %s", d, a, b);
      default:
        return emit("tst %s, %s", a, b);
    }
  }

  // Something a taken decision does: a change of state or none.
  void action() {
    switch (pick(9)) {
      case 0:  // a pulse through BSRR and BRR
        emit("str r11, [r5, #16]");
        return emit("str r11, [r5, #20]");
      case 1:
        return emit(chance(50) ? "str r11, [r5, #16]" : "str r11, [r5, #20]");
      case 2:  // an ODR toggle
        emit("ldr r0, [r5, #12]");
        emit("eor r0, r0, r11");
        return emit("str r0, [r5, #12]");
      case 3:  // a compare value
        emit("movw r0, #%u", pick(arr + 2));
        return emit("str r0, [r4, #%u]", one_of<uint32_t>({0x34, 0x38}));
      case 4:  // one RAM byte
        emit("ldrb r8, [r6, #%u]", pick(32));
        emit("add r8, r8, #1");
        return emit("strb r8, [r6, #%u]", pick(32));
      case 5:
        return emit("movs r3, #%u", pick(4));
      case 6:  // clears the update flag: the next overflow is an event again
        emit("movs r0, #0");
        return emit("str r0, [r4, #16]");
      case 7:  // rewrites what is there
        emit("ldr r0, [r5, #12]");
        return emit("str r0, [r5, #12]");
      default:
        return emit("nop");
    }
  }
  // One instruction an IT block can make conditional.
  void it_action(const char *c) {
    switch (pick(5)) {
      case 0:
        return emit("str%s r11, [r5, #%u]", c, one_of<uint32_t>({16, 20}));
      case 1:
        return emit("mov%s r3, #%u", c, pick(4));
      case 2:
        return emit("strb%s r10, [r6, #%u]", c, pick(32));
      case 3:
        return emit("add%s r9, r9, #1", c);
      default:
        return emit("str%s r10, [r4, #%u]", c, one_of<uint32_t>({0x34, 0x38}));
    }
  }

  // A decision on the flags just set (or, for CBZ, on x itself).
  void decide(const char *x) {
    const uint32_t c = pick(14);
    switch (pick(4)) {
      case 0:
      case 1: {
        const std::string l = fresh();
        emit("b%s %s", kCond[c], l.c_str());
        action();
        return at(l);
      }
      case 2: {
        static const char *const kPattern[] = {"", "t", "e", "tt", "te", "et", "ee", "tte"};
        const char *p = kPattern[pick(8)];
        emit("it%s %s", p, kCond[c]);
        it_action(kCond[c]);
        for (const char *q = p; *q; ++q) it_action(kCond[*q == 't' ? c : c ^ 1u]);
        return;
      }
      default: {
        const std::string l = fresh();
        emit("%s %s, %s", chance(50) ? "cbz" : "cbnz", x, l.c_str());
        emit(chance(50) ? "str r11, [r5, #16]" : "str r11, [r5, #20]");
        return at(l);
      }
    }
  }

  void item() {
    switch (pick(21)) {
      case 15: {  // through the bit-band aliases: a RAM bit or an output latch bit
        const uint32_t bit = pick(8), o = pick(32);
        if (chance(50)) {
          set32("r12", 0x22000000u + 32u * o + 4u * bit);
        } else {
          set32("r12", 0x42000000u + 32u * (kGpiob + 0xC - 0x40000000u) + 4u * (2 + bit));
        }
        if (chance(50)) {
          emit("ldr r0, [r12]");
          emit("str r0, [r12]");
        } else {
          emit("movs r0, #%u", pick(2));
          emit("str r0, [r12]");
        }
        return;
      }
      case 16: {  // two words at once, perhaps unaligned halves, taken back later
        const uint32_t o = 8 * pick(3);
        emit("ldrd r8, r9, [r6, #%u]", o);
        emit("%s r9, [r6, #%u]", one_of<const char *>({"str", "strh", "strb"}), o + 1 + pick(3));
        if (chance(50)) item();
        return emit("strd r8, r9, [r6, #%u]", o);
      }
      case 17: {  // narrow stores to the port and the timer
        const uint32_t off = one_of<uint32_t>({12, 16, 20});
        return emit("%s r11, [r5, #%u]", one_of<const char *>({"strb", "strh"}), off);
      }
      case 18: {  // reads the board cannot bound or that have side effects
        set32("r12", one_of<uint32_t>({0xE000E018u, 0xE000E010u, kGpiob + 0x18}));
        return emit("ldr r0, [r12]");
      }
      case 19: {  // interrupts masked around part of the pass
        emit("cpsid i");
        item();
        return emit("cpsie i");
      }
      case 20: {  // the counter kept in a high register until the next call
        read_counter("r0");
        emit("mov %s, r0", chance(50) ? "r12" : "lr");
        return emit("bl helper");
      }
      case 12:
      case 13:
      case 14:
      case 0:
      case 1:
      case 2: {  // the counter, perhaps read twice or copied, compared and decided on
        const char *reg = low();
        read_counter(reg);
        if (chance(20)) read_counter(low());
        if (chance(25)) {
          const char *y = low();
          emit("%s %s, %s", one_of<const char *>({"mov", "uxth", "uxtb"}), y, reg);
          reg = y;
        }
        if (chance(10)) emit("adds %s, #1", reg);  // arithmetic: the bounds are lost
        compare(reg);
        return decide(reg);
      }
      case 3: {  // a switch input
        const char *reg = low();
        emit(chance(50) ? "ldr %s, [r5, #8]" : "ldrh %s, [r5, #8]", reg);
        if (chance(30)) emit("ldr %s, [r5, #8]", low());
        emit("tst.w %s, #0x%x", reg, one_of<uint32_t>({1u, 2u, 3u, 0x100u, 0x200u, 0x300u}));
        return decide(reg);
      }
      case 4: {  // a store the pass takes back later, or one byte changed for good
        const uint32_t o = 4 * pick(8);
        if (chance(50)) {
          emit("ldr r8, [r6, #%u]", o);
          emit("mov r9, #%u", pick(256));
          emit("%s r9, [r6, #%u]", one_of<const char *>({"str", "strh", "strb"}), o);
          item();
          return emit("str r8, [r6, #%u]", o);
        }
        emit("ldr r8, [r6, #%u]", o);
        const uint32_t byte = pick(4);
        emit("eor r8, r8, #0x%x", 1u << (8 * byte + pick(8)));
        emit("str r8, [r6, #%u]", o);
        return emit("mov r8, #0");
      }
      case 5:
        return action();
      case 6: {  // rewrites of what is there
        const uint32_t off = one_of<uint32_t>({0x34, 0x38, 0x2C, 0x00, 0x18, 0x24, 0x28, 0x10});
        emit("ldr r0, [r4, #%u]", off);
        return emit("str r0, [r4, #%u]", off);
      }
      case 7: {  // a wait on the counter
        const std::string l = fresh();
        at(l);
        read_counter("r1");
        compare("r1");
        return emit("b%s %s", cond(), l.c_str());
      }
      case 8:  // a call: the return address goes to the stack
        return emit("bl helper");
      case 9: {  // an inner loop of a few passes
        const std::string l = fresh();
        emit("movs r0, #%u", 1 + pick(5));
        at(l);
        emit("subs r0, #1");
        return emit("bne %s", l.c_str());
      }
      case 10:  // the counter stored: a change unless it stands
        read_counter("r2");
        return emit("str r2, [r6, #%u]", 4 * pick(8));
      default: {  // the value read back from the pins
        emit("ldr r0, [r5, #12]");
        emit("tst r0, r11");
        return decide("r0");
      }
    }
  }

  void setup() {
    out += "  .syntax unified\n  .cpu cortex-m3\n  .thumb\n  .section .vectors, \"a\"\n";
    out += "  .word 0x20005000, Reset_Handler\n  .rept 13\n  .word Fault_Handler\n  .endr\n";
    out += "  .word SysTick_Handler\n  .rept 22\n  .word Fault_Handler\n  .endr\n";
    out += "  .word Can_Handler\n  .rept 20\n  .word Fault_Handler\n  .endr\n  .text\n";
    out += "  .global Reset_Handler\n  .type Reset_Handler, %function\nReset_Handler:\n";
    set32("r1", 0x40021000u);
    emit("movs r0, #0x0D");
    emit("str r0, [r1, #0x18]");  // AFIO, GPIOA, GPIOB clocks
    set32("r0", (1u << 2) | (1u << 25));
    emit("str r0, [r1, #0x1C]");  // TIM4 and CAN clocks
    const bool pwm1 = chance(50), pwm2 = chance(30);
    set32("r5", kGpiob);
    set32("r0", 0x00222244u | (pwm1 ? 0xA : 0x2) << 24 | (pwm2 ? 0xAu : 0x2u) << 28);
    emit("str r0, [r5, #0]");
    set32("r0", 0x22222244u);
    emit("str r0, [r5, #4]");
    set32("r0", next() & 0xFCFCu);
    emit("str r0, [r5, #12]");
    arr = one_of<uint32_t>({1, 2, 3, 7, 50, 255, 256, 999, 0xFFFE, 0xFFFF, 1 + pick(2000)});
    cnt0 = chance(30) ? 0 : chance(30) ? arr + 1 + pick(0xFFFF - arr + 1) : pick(arr + 1);
    cnt0 &= 0xFFFFu;
    set32("r4", kTim4);
    set32("r0", one_of<uint32_t>({0, 0, 1, 3, 7, 31, 99, 999}));
    emit("str r0, [r4, #0x28]");  // PSC
    set32("r0", arr);
    emit("str r0, [r4, #0x2C]");
    for (uint32_t off : {0x34u, 0x38u}) {
      set32("r0", pick(arr + 2));
      emit("str r0, [r4, #%u]", off);
    }
    set32("r0", (chance(50) ? 0x6868u : 0x6060u));  // PWM mode 1, preload or not
    emit("str r0, [r4, #0x18]");
    emit("movs r0, #%u", (pwm1 ? 1u : 0u) | (pwm2 ? 0x10u : 0u));
    emit("str r0, [r4, #0x20]");
    if (chance(60)) {
      emit("movs r0, #1");
      emit("str r0, [r4, #0x14]");  // UG: the prescaler and the buffered values load
    }
    set32("r0", cnt0);
    emit("str r0, [r4, #0x24]");
    const uint32_t cen = chance(85) ? 1u : 0u;
    emit("movs r0, #%u", cen | (chance(30) ? 0x80u : 0u));  // CEN, ARPE
    emit("str r0, [r4, #0]");
    set32("r6", kRam);
    for (uint32_t o = 0; o < 32; o += 4) {
      set32("r0", next());
      emit("str r0, [r6, #%u]", o);
    }
    set32("r1", 0xE000E010u);
    if (chance(70)) {
      set32("r0", 300 + pick(6000));
      emit("str r0, [r1, #4]");
      emit("movs r0, #0");
      emit("str r0, [r1, #8]");
      emit("movs r0, #7");
      emit("str r0, [r1, #0]");
    }
    if (chance(60)) {
      set32("r1", 0x40006400u);
      set32("r0", 1u << 16);
      emit("str r0, [r1, #0x14]");  // WKUIE: a frame on the bus wakes the sleeping controller
      set32("r1", 0xE000E100u);
      set32("r0", 1u << 22);
      emit("str r0, [r1]");
      for (uint32_t n = pick(5); n > 0; --n) prog.frames_ns.push_back(20'000 + pick(5'000'000));
    }
    emit("movs r7, #36");
    set32("r10", constant());
    set32("r11", 1u << one_of<uint32_t>({2, 3, 4, 5, 6, 7, 10, 12, 15}));
    for (const char *r : {"r0", "r1", "r2", "r3", "r8", "r9", "r12"}) set32(r, pick(4));
    emit("b loop");
    out += "  .size Reset_Handler, . - Reset_Handler\n";
  }

  void handlers() {
    out += "  .type helper, %function\nhelper:\n";
    emit("push {r2, lr}");
    emit("movs r2, #%u", pick(8));
    emit("pop {r2, pc}");
    out += "  .size helper, . - helper\n  .type SysTick_Handler, %function\nSysTick_Handler:\n";
    emit("push {r4-r7, lr}");
    if (chance(60)) {
      set32("r0", kRam + 0x40);
      emit("ldr r1, [r0]");
      emit("adds r1, #1");
      emit("str r1, [r0]");
    }
    if (chance(30)) {
      set32("r0", kGpiob);
      emit("mov r1, #0x8000");
      emit("str r1, [r0, #16]");
      emit("str r1, [r0, #20]");
    }
    emit("pop {r4-r7, pc}");
    out += "  .size SysTick_Handler, . - SysTick_Handler\n";
    out += "  .type Can_Handler, %function\nCan_Handler:\n";
    set32("r0", 0x40006400u);
    emit("movs r1, #8");
    emit("str r1, [r0, #4]");  // WKUI clears on a write of 1
    set32("r0", kRam + 0x44);
    emit("ldr r1, [r0]");
    emit("adds r1, #1");
    emit("str r1, [r0]");
    emit("bx lr");
    out += "  .size Can_Handler, . - Can_Handler\n";
    out += "  .type Fault_Handler, %function\nFault_Handler:\n  b .\n";
    out += "  .size Fault_Handler, . - Fault_Handler\n";
  }
};

}  // namespace

Program generate(uint64_t seed) {
  Gen g{seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull, {}, 0, 0xFFFF, 0, {}};
  for (int i = 0; i < 4; ++i) g.next();
  g.setup();
  g.out += "  .type loop, %function\nloop:\n";
  for (uint32_t n = g.chance(40) ? 1 : 1 + g.pick(4); n > 0; --n) g.item();
  g.emit("b loop");
  g.out += "  .size loop, . - loop\n";
  g.handlers();
  Program &p = g.prog;
  p.source = g.out;
  for (uint32_t n = g.pick(4); n > 0; --n)
    p.switches.push_back(
        {g.pick(5'000'000), static_cast<int>(g.one_of<uint32_t>({0, 1, 8, 9})), g.chance(50)});
  const uint64_t end = 1'000'000 + g.pick(5'000'000);
  p.stops_ns = {g.pick(static_cast<uint32_t>(end)), end};
  std::sort(p.stops_ns.begin(), p.stops_ns.end());
  p.check_every_ns = 1'000 + g.pick(200'000);
  return p;
}

}  // namespace passgen
