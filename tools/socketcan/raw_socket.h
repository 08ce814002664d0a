// SocketCAN raw sockets, shared by mcframe's `--send IFACE` and the virtual board's
// `--can-iface IFACE`: opening one bound to an interface with a clear reason when that cannot
// be done, and writing and reading classic CAN frames.
#pragma once

#include <cstdint>
#include <string>

namespace socketcan {

struct RawFrame {
  uint32_t id = 0;
  bool extended = false;
  bool remote = false;
  uint8_t len = 0;  // 0..8
  uint8_t data[8] = {};
};

// A raw socket bound to iface, or -1 with *error naming the interface and what is wrong (no
// such interface, not a CAN interface, no SocketCAN in the kernel). `nonblocking` for a socket
// that is polled.
int OpenRaw(const std::string &iface, bool nonblocking, std::string *error);

// Writes one frame; returns an error text naming the interface, empty on success.
std::string WriteFrame(int fd, const std::string &iface, const RawFrame &f);

// Reads one frame. Returns 1 with *f filled, 0 when nothing is waiting (non-blocking socket)
// or the frame is not a classic data or remote frame (error frames, CAN FD), -1 on an error.
int ReadFrame(int fd, RawFrame *f);

}  // namespace socketcan
