// A small client of the GDB remote serial protocol over TCP, for tools that talk to any GDB
// server (the virtual board's stub, OpenOCD for a board on an ST-Link). Every wait is bounded.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace boardcheck {

struct RspError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RspClient {
 public:
  // Connects to HOST:PORT; throws RspError.
  RspClient(const std::string &host, uint16_t port, int timeout_ms);
  ~RspClient();
  RspClient(const RspClient &) = delete;
  RspClient &operator=(const RspClient &) = delete;

  // Sends a packet and returns its reply; console output ('O' packets) goes to console().
  std::string request(const std::string &payload);
  // Sends a packet whose reply comes only when the target stops (c), waiting up to timeout_ms.
  std::string resume(const std::string &payload, int timeout_ms);
  void interrupt();
  // The next packet that is not console output, waiting up to timeout_ms.
  std::string read_reply(int timeout_ms);
  // Lets the target run for about run_ms (wall time), then interrupts it; returns the stop
  // reply (an earlier one when the target stopped by itself).
  std::string run_for(int run_ms);
  // A monitor command; throws RspError when the server refuses it.
  std::string monitor(const std::string &cmd);
  bool read_u32(uint32_t addr, uint32_t *out);
  bool write_mem(uint32_t addr, const void *data, uint32_t len);
  const std::string &console() const { return console_; }

 private:
  void send_packet(const std::string &payload);
  std::string read_packet(int timeout_ms);
  int fd_ = -1;
  int timeout_ms_;
  std::string console_;
  std::string buf_;
};

}  // namespace boardcheck
