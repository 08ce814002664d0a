// The board's GDB stub: the remote serial protocol on a TCP port, serving one debugger at a
// time while the board runs. It holds the core halted while the debugger has it stopped, so
// emulated time stands still: no tick, no timer edge, no frame arrives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rsp/rsp_packet.h"
#include "vboard/board.h"
#include "vboard/debug_unit.h"
#include "vboard/service.h"

namespace vboard {

class GdbServer : public Service {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 3333;  // 0: the system picks one (port() tells which)
    bool start_halted = true;
  };
  // The silicon's comparators: the M3's flash patch unit has six for instructions, its data
  // watchpoint unit four.
  static constexpr int kHardwareBreakpoints = 6;
  static constexpr int kWatchpoints = 4;
  static constexpr int kSoftwareBreakpoints = 64;
  static constexpr uint32_t kPacketSize = 0x1000;

  // Binds and listens; throws std::runtime_error naming the address when it cannot.
  GdbServer(Board &board, const Options &opt);
  ~GdbServer() override;
  GdbServer(const GdbServer &) = delete;
  GdbServer &operator=(const GdbServer &) = delete;

  uint16_t port() const { return port_; }
  const std::string &host() const { return host_; }

  void add_fds(std::vector<pollfd> &fds) override;
  void serve(const pollfd *ready, std::size_t count) override;
  // The core's debug unit holds it halted (this server's halt, a comparator, another probe).
  bool lets_run() const override;
  void on_stop(StopReason why) override;
  bool wants_exit() const override { return exit_; }

  // The command handling without a socket: one packet's payload in, the replies out (a stop
  // reply may follow later, from on_stop()). For tests and the fuzzer.
  std::vector<std::string> handle(const std::string &payload);
  bool halted() const;

 private:
  struct Point {
    uint32_t type, addr, len;
  };
  DebugUnit &unit() const;
  // Halting debug on and the core halted, through the debug unit as a probe would.
  void hold();
  void accept_client();
  void read_client();
  void drop_client(const std::string &why);
  void send(const std::string &payload);
  void send_raw(const std::string &bytes);
  std::string stop_reply(int signal) const;
  std::string read_registers();
  bool write_register(uint32_t n, uint32_t v);
  uint32_t read_register(uint32_t n);
  std::string insert_point(uint32_t type, uint32_t addr, uint32_t len);
  std::string remove_point(uint32_t type, uint32_t addr, uint32_t len);
  std::string monitor(const std::string &cmd, std::vector<std::string> &out);
  std::string resume(bool step, bool has_addr, uint32_t addr, std::vector<std::string> &out);
  void clear_points();
  // The address a watchpoint stop names: inside the range GDB watches.
  uint32_t watched_address(const DebugStop &s) const;
  // `load` through the chip's flash controller, as a probe's flash driver does it.
  static constexpr uint32_t kFlashRegs = 0x40022000u, kFlashKeyr = 0x04, kFlashSr = 0x0C,
                            kFlashCr = 0x10, kFlashAr = 0x14;
  static constexpr uint32_t kSrBsy = 1u << 0, kSrErrors = (1u << 2) | (1u << 4), kSrEop = 1u << 5,
                            kCrPg = 1u << 0, kCrPer = 1u << 1, kCrStrt = 1u << 6, kCrLock = 1u << 7;
  bool fpec_write(uint32_t reg, uint32_t value);
  uint32_t fpec_read(uint32_t reg);
  bool fpec_unlock();
  bool fpec_done();
  bool flash_erase_page(uint32_t addr);
  bool flash_program(uint32_t addr, std::string data);

  Board &board_;
  std::string host_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  rsp::PacketReader reader_{kPacketSize};
  std::string last_sent_;
  bool halted_ = true;        // as the debugger was last told (a stop reply is owed once it runs)
  bool waiting_ = false;      // the debugger waits for a stop reply
  std::string pending_stop_;  // a stop that happened while the debugger was not waiting
  bool step_irq_ = false;
  bool exit_ = false;
  bool flash_written_ = false;
  std::string close_after_;  // the connection ends once the replies are out (detach, kill)
  std::vector<Point> points_;
};

}  // namespace vboard
