// A small stand-in for the live bench's run loop, for tests and the test host: polls every
// service's descriptors, hands each what poll() saw, and runs the board a slice at a time while
// every service lets it, unpaced or roughly held to wall-clock time.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "vboard/board.h"
#include "vboard/service.h"

namespace vboard::http::testing {

struct LoopOptions {
  Picos slice = ms(2);
  bool paced = true;  // emulated time no faster than wall time
};

// Runs until `stop` is set or a service wants the run to end. A RunError propagates.
inline void run_services(Board &board, const std::vector<Service *> &services,
                         const std::atomic<bool> &stop, const LoopOptions &o = {}) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point wall0 = Clock::now();
  const Picos emu0 = board.now();
  std::vector<pollfd> fds;
  std::vector<size_t> first;
  while (!stop.load()) {
    fds.clear();
    first.clear();
    for (Service *s : services) {
      first.push_back(fds.size());
      s->add_fds(fds);
    }
    const bool may_run = std::all_of(services.begin(), services.end(),
                                     [](const Service *s) { return s->lets_run(); });
    int wait_ms = may_run ? 0 : 20;
    if (may_run && o.paced) {
      const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - wall0);
      const double ahead_ms =
          static_cast<double>(board.now() - emu0) / 1e9 - static_cast<double>(wall.count()) / 1e3;
      wait_ms = std::clamp(static_cast<int>(ahead_ms), 0, 20);
    }
    if (::poll(fds.data(), fds.size(), wait_ms) < 0) continue;  // EINTR: look again
    for (size_t i = 0; i < services.size(); ++i) {
      const size_t end = i + 1 < services.size() ? first[i + 1] : fds.size();
      services[i]->serve(fds.data() + first[i], end - first[i]);
    }
    if (std::any_of(services.begin(), services.end(),
                    [](const Service *s) { return s->wants_exit(); }))
      return;
    if (!may_run) continue;
    const StopReason why = board.run_for(o.slice);
    if (why != StopReason::kTimeReached) {
      for (Service *s : services) s->on_stop(why);
    }
  }
}

}  // namespace vboard::http::testing
