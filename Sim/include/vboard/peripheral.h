// The interface every memory-mapped model of the virtual board implements.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "vboard/scheduler.h"

namespace vboard {

// The firmware did something the chip forbids, or touched behaviour the model does not
// implement. Either way the run stops loudly; nothing is ever ignored in silence.
struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The chip itself refuses the access with an error response on the bus (a wrong flash key, a
// store into flash the controller does not take): what silicon answers, not a gap of the
// model. The debug port turns it into a sticky error; the core's side treats it as any other
// bus error.
struct BusError : ModelError {
  using ModelError::ModelError;
};

class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual const char *name() const = 0;
  virtual uint32_t base() const = 0;
  virtual uint32_t size() const = 0;  // bytes of address space the model owns from base()
  // offset is from base(); width is 1, 2 or 4 bytes. Narrow accesses see the aligned word's
  // bytes, as the APB bridge delivers them.
  virtual uint32_t read(uint32_t offset, unsigned width) = 0;
  virtual void write(uint32_t offset, uint32_t value, unsigned width) = 0;
  virtual void reset() = 0;
  // A model whose reads have no side effects may keep a host copy of its register block: size()
  // bytes holding, at every moment, what a read of each offset returns (0 for write-only and
  // reserved offsets, and for all of it while the block's clock is off). The core then maps the
  // block as read-only memory backed by it, so loads cost no call at all; stores still arrive at
  // write(). nullptr (the default): every access goes through read() and write(). The buffer
  // stays at one address for the model's lifetime; a model returns nullptr while its next read
  // would have a side effect, and the core, which asks after every store it passes on, stops the
  // run then (not modelled).
  virtual const uint8_t *read_mirror() const { return nullptr; }

  // What the core's pass skip (a loop pass that left the machine as it found it is repeated
  // without being executed) needs to know of each access; see Sim/README.md. Both answers are
  // false by default, which is always safe: the pass then counts as changing something.
  // Whether the last write() left the model exactly as it was: every register, the counter,
  // the outputs, the interrupt line and the next scheduled event.
  virtual bool last_write_idle() const { return false; }
  // Whether a read of this offset, now, has no side effect and returns what it would return at
  // any later time until the model changes through a write or one of its own scheduled events
  // (a running counter does not).
  virtual bool read_steady(uint32_t /*offset*/) const { return false; }
  // For a read that is not steady: whether the model can bound what a read of this offset
  // returns at any moment in [from, to], given that no write and none of its own scheduled
  // events come in between, and the bounds [lo, hi]. The read must still have no side effect.
  // False by default: the value is not bounded, and a pass that reads it runs.
  virtual bool read_range(uint32_t /*offset*/, Picos /*from*/, Picos /*to*/, uint32_t & /*lo*/,
                          uint32_t & /*hi*/) {
    return false;
  }
};

// Where a peripheral's interrupt request line goes (the NVIC, owned by the core).
class InterruptSink {
 public:
  virtual ~InterruptSink() = default;
  virtual void set_irq_level(int irq, bool asserted) = 0;
};

}  // namespace vboard
