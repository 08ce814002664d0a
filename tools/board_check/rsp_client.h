// A small client of the GDB remote serial protocol over TCP, for tools that talk to any GDB
// server (the virtual board's stub, OpenOCD for a board on an ST-Link, QEMU). Every wait is
// bounded; the framing is the project's one (common/rsp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "rsp/rsp_packet.h"

namespace boardcheck {

struct RspError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The reply to a request the target may take long to answer (c): its stop reply, or nothing
// when the wait ran out (the target still runs).
struct StopWait {
  bool stopped = false;
  std::string reply;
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
  StopWait resume(const std::string &payload, int timeout_ms);
  void interrupt();
  // Interrupts a running target and takes its stop reply (within a few seconds); returns it, or
  // "" when none came.
  std::string halt();
  // Lets the target run for about run_ms (wall time), then interrupts it; returns the stop
  // reply (an earlier one when the target stopped by itself).
  std::string run_for(int run_ms);
  // A monitor command: the server's reply ("OK", "E..", "" when it has no such packet); what it
  // printed meanwhile is in console().
  std::string monitor(const std::string &cmd);
  // Reads the target description (qXfer:features:read:target.xml), as GDB does before any
  // register: some servers (QEMU's) answer register reads only after it. "" when the server
  // offers none.
  std::string target_description();
  bool read_u32(uint32_t addr, uint32_t *out);
  bool read_mem(uint32_t addr, uint32_t len, std::string *out);
  // A core register by its number in the target description (13 SP, 15 PC): `p`, or `g` when
  // the server has no `p`.
  std::optional<uint32_t> read_reg(unsigned n);
  // The server's CRC-32 of a memory range (qCRC), or nothing when it cannot compute one.
  std::optional<uint32_t> crc(uint32_t addr, uint32_t len);
  bool write_mem(uint32_t addr, const void *data, uint32_t len);
  // Leaves the target running and the server free, as far as it still answers: interrupts a
  // run in progress, then detaches. Never throws; every wait is short.
  void abandon();
  // Whether the last resume() left the target running (its wait ran out).
  bool running() const { return running_; }
  const std::string &console() const { return console_; }
  void clear_console() { console_.clear(); }

 private:
  void send_packet(const std::string &payload);
  static bool is_console(const std::string &packet);
  using Clock = std::chrono::steady_clock;
  std::string read_packet(int timeout_ms);
  // The next packet, or nothing once the deadline passed.
  std::optional<std::string> read_packet_until(Clock::time_point deadline);
  // Appends what the socket has within timeout_ms; false when nothing came.
  bool receive(int timeout_ms);
  int fd_ = -1;
  int timeout_ms_;
  bool running_ = false;
  int retransmits_ = 0;
  std::string last_sent_;
  std::string console_;
  std::string buf_;
  rsp::PacketReader reader_;
};

}  // namespace boardcheck
