// Common ground of every register model: bus-width handling, the register description record
// and the one write helper that applies rw, rc_w1 and rc_w0 bits as the silicon does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/peripheral.h"
#include "vboard/scheduler.h"

namespace vboard {

// One register: where it is, what it holds after reset, and how a bus write changes it.
struct Reg {
  uint32_t offset;
  uint32_t reset;
  uint32_t writable;  // bits a write stores
  uint32_t w1c;       // bits a written 1 clears (rc_w1)
  uint32_t w0c;       // bits a written 0 clears (rc_w0)
};

// The same register description at another offset, for a row several registers share.
constexpr Reg reg_at(const Reg &r, uint32_t offset) {
  return {offset, r.reset, r.writable, r.w1c, r.w0c};
}

// The bits the description speaks for: stored, cleared by a write, or set at reset. The rest
// of the word (status the model composes when read, reserved bits) is the model's own.
constexpr uint32_t described_bits(const Reg &r) {
  return r.writable | r.w1c | r.w0c | r.reset;
}

// A register of a model's table at its own offset, with the field that stores it.
struct RegSlot {
  Reg reg;
  uint32_t *value;
};

// The stored value after a write of `value` through the byte lanes in `lanes`. Bits outside
// the lanes keep their value and their clear-on-write bits are not touched.
constexpr uint32_t apply_write(const Reg &r, uint32_t old, uint32_t value, uint32_t lanes) {
  uint32_t v = (old & ~(r.writable & lanes)) | (value & r.writable & lanes);
  v &= ~(value & r.w1c & lanes);
  v &= ~(~value & r.w0c & lanes);
  return v;
}

// Which bus bridge sits in front of the peripheral. AHB slaves see byte strobes; the
// STM32F1's APB bridges have none and turn a byte or half-word write into a word write with
// the data copied into every lane (RM0008, system architecture).
enum class Bus { ahb, apb };

class RegisterModel : public Peripheral {
 public:
  RegisterModel(Scheduler &sched, Bus bus) : sched_(sched), bus_(bus) {}

  uint32_t read(uint32_t offset, unsigned width) final;
  void write(uint32_t offset, uint32_t value, unsigned width) final;

  // Every register the model's table describes, each at its own offset: after reset() a read
  // shows its reset value in its described_bits().
  std::vector<Reg> table();

 protected:
  // The table with the field each register is stored in (empty for a model without one).
  virtual std::vector<RegSlot> registers() { return {}; }
  // Loads every register of `slots` with the reset value its table row gives.
  static void load_reset_values(const std::vector<RegSlot> &slots) {
    for (const RegSlot &s : slots) *s.value = s.reg.reset;
  }

  // Word access at an aligned offset. `lanes` has 0xFF in each byte the bus writes.
  virtual uint32_t read_word(uint32_t offset) = 0;
  virtual void write_word(uint32_t offset, uint32_t value, uint32_t lanes) = 0;

  // Throws the model's "the chip forbids this" complaint.
  [[noreturn]] void forbidden(const std::string &what) const;
  // Throws the model's "not implemented" complaint.
  [[noreturn]] void not_implemented(const std::string &what) const;
  [[noreturn]] void no_register(uint32_t offset) const;

  Picos now() const { return sched_.now(); }

  Scheduler &sched_;

 private:
  Bus bus_;
};

// Time arithmetic between picoseconds and a clock of hz, exact for any frequency. The spans a
// model meets between two accesses keep the products within 64 bits, which spares the 128-bit
// division on every timer access; longer ones take the wide path with the same result.
// Whole cycles of hz in the span d.
inline uint64_t cycles_in(Picos d, uint32_t hz) {
  if (d <= UINT64_MAX / UINT32_MAX) return d * hz / kPicosPerSecond;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(d) * hz / kPicosPerSecond);
}
// The span from a cycle edge to the n-th following one, rounded up to a whole picosecond.
inline Picos span_of(uint64_t n, uint32_t hz) {
  if (n <= (UINT64_MAX - UINT32_MAX) / kPicosPerSecond) return (n * kPicosPerSecond + hz - 1) / hz;
  unsigned __int128 p = static_cast<unsigned __int128>(n) * kPicosPerSecond;
  return static_cast<Picos>((p + hz - 1) / hz);
}

}  // namespace vboard
