// What one control-loop pass must leave behind, worked out from the state before it: the
// output each mode's handler and the switch guard call for, and the scan state.
#ifndef FUZZ_PASS_ORACLE_H
#define FUZZ_PASS_ORACLE_H

#include <stdint.h>

#include "fuzz_board.h"

namespace fuzzboard {

struct Before {
  Cmd cmd;
  bool started[2], dir[2];
  uint32_t arr, ccr[2];
  int hori, th, vert, tv, scan_time;
};

// The state a pass starts from.
Before take_before();
// Traps unless the pass just run left what `b` calls for.
void check_pass(const Before &b);

}  // namespace fuzzboard

#endif  // FUZZ_PASS_ORACLE_H
