// Front-ends the board serves while it runs (a socketcand server, a GDB stub): descriptors to
// poll between slices of emulation, and a say in whether emulated time may pass.
#pragma once

#include <poll.h>

#include <cstddef>
#include <vector>

#include "vboard/cpu.h"

namespace vboard {

class Service {
 public:
  virtual ~Service() = default;
  // Appends the descriptors to wait on, with the poll() events wanted.
  virtual void add_fds(std::vector<pollfd> &fds) = 0;
  // Handles what poll() reported for the descriptors this service added, in the same order.
  virtual void serve(const pollfd *ready, std::size_t count) = 0;
  // False while this service holds the core halted (a debugger stopped it): emulated time then
  // stands still and the loop only waits on descriptors.
  virtual bool lets_run() const { return true; }
  // The board stopped before the slice's end (a breakpoint, a watchpoint, the firmware halted).
  virtual void on_stop(StopReason why) { (void)why; }
  // True once the service wants the whole run to end (a debugger's kill).
  virtual bool wants_exit() const { return false; }
};

}  // namespace vboard
