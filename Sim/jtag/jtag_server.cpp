// The JTAG port's socket handling and the AHB-AP's accesses to the board.
#include "jtag_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vboard/debug_unit.h"
#include "net/tcp_socket.h"

namespace vboard::jtag {

bool BoardMemory::read(uint32_t addr, unsigned size, uint32_t *value) {
  uint8_t b[4] = {0, 0, 0, 0};
  if (!cpu_.debug_read(addr, b, size)) return false;
  *value = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
  return true;
}

bool BoardMemory::write(uint32_t addr, unsigned size, uint32_t value) {
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return cpu_.debug_write(addr, b, size);
}

JtagPort::JtagPort(Board &board)
    : board_(board),
      mem_(board.cpu()),
      dp_(std::make_unique<JtagDp>(mem_)),
      bs_(std::make_unique<IdcodeTap>(kBoundaryIrLength, kBoundaryIdcodeIr, kBoundaryIdcode)),
      chain_(std::make_unique<ScanChain>(std::vector<TapDevice *>{dp_.get(), bs_.get()})),
      wire_(std::make_unique<BitbangWire>(*chain_)) {
  chain_->on_srst([this](bool asserted) {
    // NRST: the chip is held in reset while the line is low (the live loop runs nothing while
    // srst() holds) and starts from the reset vector when it is released. The debug unit is
    // not reset by NRST and stays reachable meanwhile, as on the F1: a probe sets
    // DHCSR.C_DEBUGEN and DEMCR.VC_CORERESET under reset, and the core leaving reset at the
    // release halts on its first instruction.
    srst_ = asserted;
    board_.reset();
  });
}

std::string JtagPort::feed(const std::string &bytes) {
  return wire_->feed(bytes.data(), bytes.size());
}

void JtagPort::reconnect() {
  wire_ = std::make_unique<BitbangWire>(*chain_);
  chain_->drive(false, true, false);
}

JtagServer::JtagServer(Board &board, const Options &opt)
    : board_(board), jtag_(board), host_(opt.host) {
  listen_fd_ = net::listen_tcp("--jtag", opt.host, opt.port, 1, 0, &port_);
}

JtagServer::~JtagServer() {
  if (client_fd_ >= 0) close(client_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool JtagServer::lets_run() const {
  return !jtag_.srst() && !board_.cpu().debug_unit().halted();
}

void JtagServer::add_fds(std::vector<pollfd> &fds) {
  fds.push_back(pollfd{listen_fd_, POLLIN, 0});
  if (client_fd_ >= 0) fds.push_back(pollfd{client_fd_, POLLIN, 0});
}

void JtagServer::serve(const pollfd *ready, std::size_t count) {
  if (count >= 2 && ready[1].revents != 0) read_client();
  if (count >= 1 && ready[0].revents != 0) {
    if (client_fd_ < 0)
      accept_client();
    else
      refuse_client();
  }
}

void JtagServer::refuse_client() {
  // One probe drives the chain: a second one is closed at once, so that its OpenOCD fails
  // with an error instead of waiting in the listen queue and running its commands when the
  // first one quits.
  const int fd = net::accept_tcp(listen_fd_, 0);
  if (fd < 0) return;
  close(fd);
  std::fprintf(stderr,
               "vboard: JTAG: a second probe was refused: one is already connected on %s:%u\n",
               host_.c_str(), port_);
}

void JtagServer::accept_client() {
  const int fd = net::accept_tcp(listen_fd_, 0);
  if (fd < 0) return;
  net::set_no_delay(fd);
  timeval tv{2, 0};  // a probe that stops reading holds the board no longer than this
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  client_fd_ = fd;
  jtag_.reconnect();
  std::fprintf(stderr, "vboard: JTAG probe connected\n");
}

void JtagServer::drop_client(const char *why) {
  if (client_fd_ < 0) return;
  close(client_fd_);
  client_fd_ = -1;
  const BitbangWire &w = jtag_.wire();
  if (w.bad_bytes() != 0) {
    std::fprintf(stderr,
                 "vboard: JTAG: %llu byte(s) that are no remote_bitbang request were ignored "
                 "(the first 0x%02x)\n",
                 static_cast<unsigned long long>(w.bad_bytes()), w.first_bad());
  }
  // The chip keeps its state, as when a probe is unplugged: a halted core stays halted.
  std::fprintf(stderr, "vboard: JTAG probe %s; waiting for the next on %s:%u\n", why, host_.c_str(),
               port_);
}

void JtagServer::read_client() {
  // Bounded per call, so that a probe streaming without pause cannot starve the board.
  for (int round = 0; round < 16; ++round) {
    char buf[16384];
    const ssize_t n = recv(client_fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      drop_client("disconnected");
      return;
    }
    const std::string out = jtag_.wire().feed(buf, static_cast<std::size_t>(n));
    std::size_t off = 0;
    while (off < out.size()) {
      const ssize_t s = ::send(client_fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
      if (s <= 0) {
        if (s < 0 && errno == EINTR) continue;
        drop_client("stopped reading");
        return;
      }
      off += static_cast<std::size_t>(s);
    }
    if (jtag_.wire().quit()) {
      drop_client("quit");
      return;
    }
    if (static_cast<std::size_t>(n) < sizeof buf) return;
  }
}

}  // namespace vboard::jtag
