// A Value Change Dump of a few pins, readable by GTKWave and PulseView (timescale 1 ns).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "vboard/scheduler.h"
#include "vboard/soc_types.h"

namespace vboard {

struct VcdSignal {
  Port port;
  int pin;
  std::string name;
  // What the line shows while the chip leaves the pin undriven (a floating input, as every
  // pin is until set-up configures it): 'z', or the level the board holds it at ('1': CAN TX,
  // which the transceiver's own pull-up holds recessive).
  char undriven = 'z';
};

// A pin as the trace shows it.
struct VcdLevel {
  bool level;
  bool driven;
};

class VcdWriter {
 public:
  // Throws std::runtime_error when the file cannot be written. `initial` holds each signal's
  // level at `t0`.
  VcdWriter(const std::string &path, const std::vector<VcdSignal> &signals,
            const std::vector<VcdLevel> &initial, Picos t0);
  // Records a change if the pin is one of the signals.
  void change(Port port, int pin, bool level, Picos t);
  // Records the pin becoming driven or undriven, when that changes what the line shows.
  void drive_change(Port port, int pin, bool driven, Picos t);
  void finish(Picos t);

 private:
  std::ofstream out_;
  char shown(size_t i) const;
  void emit(size_t i, char was, Picos t);
  std::vector<VcdSignal> signals_;
  std::vector<VcdLevel> state_;
  uint64_t last_ns_ = 0;
  bool stamped_ = false;
};

}  // namespace vboard
