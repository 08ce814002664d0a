// The board's JTAG port on a TCP socket, for OpenOCD's remote_bitbang adapter: the wire, the
// STM32F103's scan chain (the Cortex-M3's JTAG-DP, then the boundary-scan TAP) and the DAP
// onto the chip's bus, one debugger at a time, served between slices of the live run.
//
// On silicon the firmware's start-up releases the JTAG pins (AFIO_MAPR SWJ_CFG: serial-wire
// only), and a JTAG probe loses the chip from then on. Debian's OpenOCD 0.12 reaches a
// simulator only through remote_bitbang, which carries JTAG alone; so this port stands in for
// the serial-wire port the firmware keeps: the same DAP, AHB-AP and debug unit behind it, and
// it stays reachable whatever SWJ_CFG says, as the SW-DP would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dap.h"
#include "remote_bitbang.h"
#include "tap.h"
#include "vboard/board.h"
#include "vboard/service.h"

namespace vboard::jtag {

// The STM32F103 medium-density boundary-scan TAP.
constexpr uint32_t kBoundaryIdcode = 0x16410041u;
constexpr unsigned kBoundaryIrLength = 5;
constexpr uint32_t kBoundaryIdcodeIr = 0x01;

// The AHB-AP's bus: the debug port's view of the chip's memory and registers.
class BoardMemory : public MemoryPort {
 public:
  explicit BoardMemory(Cpu &cpu) : cpu_(cpu) {}
  bool read(uint32_t addr, unsigned size, uint32_t *value) override;
  bool write(uint32_t addr, unsigned size, uint32_t value) override;

 private:
  Cpu &cpu_;
};

// The chain and DAP of one chip, without a socket (for tests): bytes of the wire in, bytes out.
class JtagPort {
 public:
  explicit JtagPort(Board &board);
  std::string feed(const std::string &bytes);
  BitbangWire &wire() { return *wire_; }
  ScanChain &chain() { return *chain_; }
  JtagDp &dp() { return *dp_; }
  bool srst() const { return srst_; }
  // A new debugger: the wire starts afresh (the chip's state stays).
  void reconnect();

 private:
  Board &board_;
  BoardMemory mem_;
  std::unique_ptr<JtagDp> dp_;
  std::unique_ptr<IdcodeTap> bs_;
  std::unique_ptr<ScanChain> chain_;
  std::unique_ptr<BitbangWire> wire_;
  bool srst_ = false;
};

class JtagServer : public Service {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 0;  // 0: the system picks one (port() tells which)
  };
  // Binds and listens; throws std::runtime_error naming the address when it cannot.
  JtagServer(Board &board, const Options &opt);
  ~JtagServer() override;
  JtagServer(const JtagServer &) = delete;
  JtagServer &operator=(const JtagServer &) = delete;

  uint16_t port() const { return port_; }
  const std::string &host() const { return host_; }
  JtagPort &port_model() { return jtag_; }

  void add_fds(std::vector<pollfd> &fds) override;
  void serve(const pollfd *ready, std::size_t count) override;
  // The core halted by its debug unit, or the reset line held: time stands still.
  bool lets_run() const override;

 private:
  void accept_client();
  void refuse_client();
  void read_client();
  void drop_client(const char *why);

  Board &board_;
  JtagPort jtag_;
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int client_fd_ = -1;
};

}  // namespace vboard::jtag
