// The unpaced service loop: 1 ms slices of emulated time while every service lets the board
// run, a blocking wait on the descriptors while one holds it.
#include "service_loop.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace vboard::cli {

void serve_board(vboard::Board &board, const std::vector<vboard::Service *> &services,
                 vboard::Picos until) {
  using vboard::Service;
  const vboard::Picos slice = vboard::ms(1);
  std::vector<pollfd> fds;
  std::vector<size_t> first(services.size() + 1);
  for (;;) {
    if (std::any_of(services.begin(), services.end(), [](Service *s) { return s->wants_exit(); }))
      return;
    if (board.now() >= until) return;
    const bool run =
        std::all_of(services.begin(), services.end(), [](Service *s) { return s->lets_run(); });
    fds.clear();
    for (size_t i = 0; i < services.size(); ++i) {
      first[i] = fds.size();
      services[i]->add_fds(fds);
    }
    first[services.size()] = fds.size();
    // Running: only look whether anything arrived. Held: wait, but wake now and then so that a
    // service's own state change is seen.
    const int n = poll(fds.data(), fds.size(), run ? 0 : 100);
    if (n > 0) {
      for (size_t i = 0; i < services.size(); ++i) {
        services[i]->serve(fds.data() + first[i], first[i + 1] - first[i]);
      }
    }
    if (!std::all_of(services.begin(), services.end(), [](Service *s) { return s->lets_run(); }))
      continue;
    const vboard::Picos to = until - board.now() < slice ? until : board.now() + slice;
    const vboard::StopReason r = board.run_until(to);
    if (r == vboard::StopReason::kBreakpoint || r == vboard::StopReason::kHalted) {
      for (Service *s : services) s->on_stop(r);
    }
  }
}

}  // namespace vboard::cli
