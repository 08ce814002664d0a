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
};

class VcdWriter {
 public:
  // Throws std::runtime_error when the file cannot be written. `initial` holds each signal's
  // level at `t0`.
  VcdWriter(const std::string &path, const std::vector<VcdSignal> &signals,
            const std::vector<bool> &initial, Picos t0);
  // Records a change if the pin is one of the signals.
  void change(Port port, int pin, bool level, Picos t);
  void finish(Picos t);

 private:
  std::ofstream out_;
  std::vector<VcdSignal> signals_;
  uint64_t last_ns_ = 0;
  bool stamped_ = false;
};

}  // namespace vboard
