// The configuration the firmware's set-up leaves in the chip, register by register: the one
// description both the board check (over a debugger, on a real or the virtual board) and the
// virtual board's boot test compare against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace boardcheck {

// A field of a register and what the expected setting means.
struct Field {
  const char *name;
  uint8_t lsb;
  uint8_t width;
  const char *meaning;
};

struct RegisterCheck {
  const char *name;  // e.g. "CAN_BTR"
  uint32_t addr;     // read as one aligned 32-bit word
  uint32_t mask;     // the bits set-up decides; the rest are status or untouched
  uint32_t expected;
  const char *what;  // what set-up configured there, in one line
  std::vector<Field> fields;
};

// Every register set-up writes, as it must read once set-up has finished (at the start line's
// rise and on the control loop's first pass alike).
const std::vector<RegisterCheck> &expected_configuration();

// A field whose value differs, with both values.
struct FieldDiff {
  const Field *field;  // nullptr: differing bits that no named field covers
  uint32_t expected;
  uint32_t actual;
};
std::vector<FieldDiff> differing_fields(const RegisterCheck &r, uint32_t actual);
// "CAN_BTR @0x4000641c: expected 0x00140007, read 0x0014000f" and one line per differing field.
std::string describe_mismatch(const RegisterCheck &r, uint32_t actual);

}  // namespace boardcheck
