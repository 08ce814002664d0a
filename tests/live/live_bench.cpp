// live_bench: the live bench's figures on this machine. The live margin (the share of wall time
// the board waits idle while it keeps real time) at rest and in a manual jog, and the latency
// from a client's send() on the socketcand connection to the end of the firmware's CAN receive
// interrupt, in wall time. Prints them; fails only on a gross error (the board far off real
// time, a frame lost), never on a figure: the machine is shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board_support.h"
#include "live.h"
#include "server.h"

namespace {

using namespace boardtest;  // NOLINT(google-build-using-namespace): the tests' shared vocabulary
using WallClock = std::chrono::steady_clock;

int failures = 0;

void check(bool ok, const std::string &what) {
  if (!ok) {
    std::printf("FAIL: %s\n", what.c_str());
    ++failures;
  }
}

bool boot(Board &b) {
  b.run_until([&] { return b.pin(Port::B, kStart); }, ms(50), us(2));
  b.run_for(ms(1));
  return b.pin(Port::B, kStart);
}

vboard::cli::LiveReport paced(Board &b, Picos span, const std::vector<vboard::Service *> &s,
                              std::function<Picos()> frames_until = nullptr) {
  vboard::cli::LiveOptions o;
  o.frames_until = std::move(frames_until);
  o.has_end = true;
  o.end = b.now() + span;
  o.notes = stdout;
  return vboard::cli::run_live(b, o, s);
}

void margin(const char *what, bool jog) {
  Board b;
  b.load(firmware_path());
  check(boot(b), "boot");
  if (jog) {
    b.inject_can_frame(b.now(), command_frame(Command{0, 0, 120, 0, 0}));
    b.run_for(ms(2));
  }
  socketcand::ServerOptions so;
  so.port = 0;
  socketcand::Server server(so, [](const socketcand::Frame &) { return uint64_t{0}; });
  const auto r = paced(b, 5 * vboard::kPicosPerSecond, {&server});
  std::printf("  %-28s idle %5.1f %% of the wall time; %s\n", what, 100.0 * r.idle_s / r.wall_s,
              vboard::cli::report_text(r).c_str());
  // Ahead of real time is a pacing fault; behind is one only when the loop did not count it
  // as an episode (a host too busy to keep up is the machine's, a silent stretch the board's).
  check(r.wall_s > 4.0, std::string(what) + ": ran ahead of real time");
  check(r.wall_s < 7.0 || r.behind_episodes > 0,
        std::string(what) + ": fell behind real time without saying so");
}

// A socketcand client in a thread: the handshake, then `count` jogs 10 ms apart, each send()'s
// wall time recorded just before the call.
void client(uint16_t port, int count, std::vector<WallClock::time_point> *sent,
            std::atomic<bool> *ok) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char buf[256];
  auto say = [&](const char *s) { return send(fd, s, std::strlen(s), MSG_NOSIGNAL) > 0; };
  bool good = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  good = good && recv(fd, buf, sizeof buf, 0) > 0 && say("< open can0 >") &&
         recv(fd, buf, sizeof buf, 0) > 0 && say("< rawmode >") && recv(fd, buf, sizeof buf, 0) > 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int i = 0; good && i < count; ++i) {
    const char *line =
        (i % 2) ? "< send 10 8 0 0 78 0 0 0 0 0 >" : "< send 10 8 0 0 79 0 0 0 0 0 >";
    sent->push_back(WallClock::now());
    good = say(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(fd);
  ok->store(good);
}

void latency() {
  constexpr int kFrames = 300;
  Board b;
  b.load(firmware_path());
  check(boot(b), "boot");
  std::vector<WallClock::time_point> received;
  b.on_exception([&](const vboard::ExceptionRecord &r) {
    if (r.exception == kCanExc) received.push_back(WallClock::now());
  });
  Picos free_at = 0;
  socketcand::ServerOptions so;
  so.port = 0;
  socketcand::Server server(so, [&](const socketcand::Frame &f) {
    CanFrame c;
    c.id = f.id;
    c.dlc = f.len;
    std::memcpy(c.data, f.data, f.len);
    const Picos at = std::max(b.now(), free_at);
    free_at = b.inject_can_frame(at, c);
    return static_cast<uint64_t>(at / us(1));
  });
  std::vector<WallClock::time_point> sent;
  std::atomic<bool> ok{false};
  std::thread t(client, server.port(), kFrames, &sent, &ok);
  paced(b, 4500 * ms(1), {&server}, [&free_at] { return free_at; });
  t.join();
  check(ok.load(), "the client could not send");
  check(received.size() == sent.size(), "frames sent " + std::to_string(sent.size()) +
                                            ", receive interrupts " +
                                            std::to_string(received.size()));
  std::vector<double> us_lat;
  for (std::size_t i = 0; i < std::min(sent.size(), received.size()); ++i) {
    us_lat.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
  }
  if (us_lat.empty()) return;
  double sum = 0;
  for (const double v : us_lat) sum += v;
  std::sort(us_lat.begin(), us_lat.end());
  std::printf(
      "  send() to end of receive interrupt: mean %.0f us, median %.0f us, 99th %.0f us, "
      "worst %.0f us, best %.0f us (n=%zu; an 8-byte frame spans ~250 us of emulated time on the "
      "wire, which the board may run faster than real time while it catches up)\n",
      sum / static_cast<double>(us_lat.size()), us_lat[us_lat.size() / 2],
      us_lat[us_lat.size() * 99 / 100], us_lat.back(), us_lat.front(), us_lat.size());
  check(us_lat.back() < 1e6, "a frame took more than a second to reach the firmware");
}

}  // namespace

int main() {
  std::printf("live bench (real-time pacing, 5 s each):\n");
  margin("at rest:", false);
  margin("manual jog X 1200 Hz:", true);
  std::printf("frame latency over socketcand (300 frames, 10 ms apart):\n");
  latency();
  return failures == 0 ? 0 : 1;
}
