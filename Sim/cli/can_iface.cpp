// A SocketCAN raw socket polled between slices of emulation.
#include "can_iface.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace vboard::cli {

CanIface::CanIface(const std::string &iface, FrameSink sink)
    : iface_(iface), sink_(std::move(sink)) {
  std::string error;
  fd_ = socketcan::OpenRaw(iface, true, &error);
  if (fd_ < 0) throw std::runtime_error(error);
}

CanIface::~CanIface() {
  if (fd_ >= 0) close(fd_);
}

void CanIface::send(const socketcan::RawFrame &f) {
  const std::string error = socketcan::WriteFrame(fd_, iface_, f);
  // A status line on the same terminal is ended first; on a file or a pipe it is a plain line.
  const char *lead = isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) ? "\n" : "";
  if (!error.empty() && !failing_) std::fprintf(stderr, "%svboard: %s\n", lead, error.c_str());
  failing_ = !error.empty();
}

void CanIface::add_fds(std::vector<pollfd> &fds) {
  fds.push_back({fd_, POLLIN, 0});
}

void CanIface::serve(const pollfd *ready, std::size_t count) {
  if (count == 0 || !(ready[0].revents & POLLIN)) return;
  // A bounded number per call: a busy interface cannot starve the emulation.
  for (int n = 0; n < 64; ++n) {
    socketcan::RawFrame f;
    const int r = socketcan::ReadFrame(fd_, &f);
    if (r <= 0) return;
    sink_(f);
  }
}

}  // namespace vboard::cli
