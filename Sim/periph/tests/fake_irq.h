// An interrupt sink that records the level of every line and how often it changed.
#pragma once

#include <map>

#include "vboard/peripheral.h"

namespace vboard {

struct FakeIrqs : InterruptSink {
  void set_irq_level(int irq, bool asserted) override {
    level[irq] = asserted;
    ++changes[irq];
  }
  bool high(int irq) const {
    auto it = level.find(irq);
    return it != level.end() && it->second;
  }
  std::map<int, bool> level;
  std::map<int, int> changes;
};

}  // namespace vboard
