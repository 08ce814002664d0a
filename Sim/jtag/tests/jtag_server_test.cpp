// The JTAG port's socket on loopback: a probe's stream of scans while the core is halted is
// served without going back to the run loop for each scan, yet the run loop gets the board
// back within a bound, and at once when a scan lets the core run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jtag_driver.h"
#include "jtag_server.h"
#include "net/tcp_socket.h"
#include "vboard/board.h"
#include "vboard/debug_unit.h"

namespace vboard::jtag {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kDhcsr = 0xE000EDF0u;

// A probe on a socket: sends each walk or scan and reads back one byte per 'R' in it.
class SocketProbe {
 public:
  explicit SocketProbe(uint16_t port) {
    std::string err;
    fd_ = net::connect_tcp("127.0.0.1", std::to_string(port), &err);
    timeval tv{5, 0};  // a server that stops answering fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~SocketProbe() {
    if (fd_ >= 0) close(fd_);
  }
  std::string exchange(const std::string &bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      return {};
    std::string out;
    const auto want = static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 'R'));
    while (out.size() < want) {
      char b[256];
      const ssize_t n = recv(fd_, b, std::min(sizeof b, want - out.size()), 0);
      if (n <= 0) return out;
      out.append(b, static_cast<std::size_t>(n));
    }
    return out;
  }
  testing::Probe probe{[this](const std::string &b) { return exchange(b); }};

 private:
  int fd_ = -1;
};

class JtagServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(VBOARD_FIRMWARE_ELF)) GTEST_SKIP() << "no firmware image";
    board.load(VBOARD_FIRMWARE_ELF);
    const uint32_t halt = 0xA05F0003u;  // DBGKEY, C_HALT, C_DEBUGEN
    ASSERT_TRUE(board.cpu().debug_write(kDhcsr, reinterpret_cast<const uint8_t *>(&halt), 4));
    server = std::make_unique<JtagServer>(board, JtagServer::Options{});
    ASSERT_FALSE(server->lets_run());
  }
  // One poll of the server's descriptors and one serve(); true when the probe's socket was
  // ready.
  bool serve_once(int timeout_ms) {
    std::vector<pollfd> fds;
    server->add_fds(fds);
    if (::poll(fds.data(), fds.size(), timeout_ms) <= 0) return false;
    server->serve(fds.data(), fds.size());
    return fds.size() > 1 && fds[1].revents != 0;
  }
  // Whether the connected probe's socket holds bytes not yet read, within `timeout_ms`.
  bool unread_within(int timeout_ms) {
    std::vector<pollfd> fds;
    server->add_fds(fds);
    return fds.size() > 1 && ::poll(&fds[1], 1, timeout_ms) == 1;
  }

  Board board;
  std::unique_ptr<JtagServer> server;
};

TEST_F(JtagServerTest, StreamWhileHaltedIsAnsweredAndTheRunLoopGetsTheBoardBack) {
  std::atomic<bool> done{false};
  std::atomic<int> exchanges{0}, wrong{0};
  std::thread probe_thread([&] {
    SocketProbe p(server->port());
    p.probe.reset_to_idle();
    // Scans without pause for 300 ms, each waiting for its answer, as OpenOCD does.
    const auto end = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < end) {
      if (static_cast<uint32_t>(p.probe.scan(false, 0, 32)) != JtagDp::kIdcode) ++wrong;
      p.probe.reset_to_idle();
      ++exchanges;
    }
    done = true;
  });
  auto longest = Clock::duration::zero();
  for (int i = 0; i < 100000 && !done; ++i) {
    const auto t0 = Clock::now();
    serve_once(50);
    longest = std::max(longest, Clock::now() - t0);
  }
  probe_thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(exchanges.load(), 10);
  // The port serves at most about a millisecond per call while halted; a generous bound for a
  // loaded machine, far below the 300 ms the probe kept streaming.
  EXPECT_LT(std::chrono::duration<double>(longest).count(), 0.1);
}

TEST_F(JtagServerTest, AScanThatLetsTheCoreRunEndsTheServeBeforeTheNextIsRead) {
  std::atomic<bool> finished{false};
  std::thread probe_thread([&] {
    SocketProbe p(server->port());
    auto &pr = p.probe;
    pr.reset_to_idle();
    pr.dp_ir(JtagDp::IR_DPACC);
    pr.acc(false, JtagDp::CTRL_STAT, JtagDp::CDBGPWRUPREQ | JtagDp::CSYSPWRUPREQ);
    pr.acc(false, JtagDp::SELECT, 0);
    pr.dp_ir(JtagDp::IR_APACC);
    pr.acc(false, AhbAp::CSW, 0x23000002u);  // word accesses
    pr.acc(false, AhbAp::TAR, kDhcsr);
    pr.acc(false, AhbAp::DRW, 0xA05F0001u);  // C_DEBUGEN alone: the core runs
    // The next scan follows at once, as OpenOCD's would.
    pr.dp_ir(JtagDp::IR_DPACC);
    pr.acc(true, JtagDp::CTRL_STAT, 0);
    finished = true;
  });
  for (int i = 0; i < 1000 && !server->lets_run(); ++i) serve_once(50);
  ASSERT_TRUE(server->lets_run());
  // The scan after the release is still unread: the run loop can run the core first.
  EXPECT_TRUE(unread_within(5000));
  for (int i = 0; i < 1000 && !finished; ++i) serve_once(50);
  probe_thread.join();
}

}  // namespace
}  // namespace vboard::jtag
