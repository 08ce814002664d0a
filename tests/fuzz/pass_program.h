// Small Thumb-2 loop programs for the virtual board, built from a seed: a set-up of GPIOB,
// TIM4, SysTick and CAN, then one loop whose passes read TIM4's counter and the switch inputs,
// compare what they read, decide on it, store to RAM and write to the peripherals. Each
// program comes with the outside events of its run. The text is GNU assembler source, so that
// a failing program prints as a listing that assembles again.
#ifndef FUZZ_PASS_PROGRAM_H
#define FUZZ_PASS_PROGRAM_H

#include <cstdint>
#include <string>
#include <vector>

namespace passgen {

struct SwitchEvent {
  uint64_t at_ns;
  int pin;  // PB0, PB1, PB8 or PB9
  bool level;
};

struct Program {
  std::string source;  // the assembler text
  std::vector<SwitchEvent> switches;
  std::vector<uint64_t> frames_ns;  // CAN frames offered to the bus (they wake the controller)
  std::vector<uint64_t> stops_ns;   // the run ends at the last; stops at the others first
  uint64_t check_every_ns;          // a condition is checked this often in the second leg
};

// The program for a seed: the same seed always gives the same program.
Program generate(uint64_t seed);

}  // namespace passgen

#endif  // FUZZ_PASS_PROGRAM_H
