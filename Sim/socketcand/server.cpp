// The socketcand server: non-blocking sockets polled between slices of emulation, so that no
// client, however it behaves, ever holds up the board or the other clients.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "net/tcp_socket.h"

namespace socketcand {

using WallClock = std::chrono::steady_clock;

struct Server::Client {
  int fd = -1;
  std::string peer;
  enum class State { kHello, kOpen, kRaw } state = State::kHello;
  Splitter in;
  std::string out;
  // After the raw-mode reply nothing else goes out for a moment: clients read each handshake
  // reply with one recv() and compare it whole, so a frame line must not join it in a segment.
  WallClock::time_point quiet_until{};
  WallClock::time_point window_start{};
  std::size_t window_messages = 0;
  bool told_busy = false;
  bool dead = false;
};

namespace {

// Error texts go inside `< error ... >`, after the same separator as a frame line (see
// FormatFrame()). A client cuts lines at the first '>', so a bracket of the text's own would
// end the line early: the refusals are worded without brackets, and any that came through
// from elsewhere is spelled out.
std::string ErrorReply(const std::string &why) {
  std::string text;
  for (char c : why) {
    if (c == '<')
      text += "(opening bracket)";
    else if (c == '>')
      text += "(closing bracket)";
    else
      text += c;
  }
  return " < error " + text + " >";
}

constexpr auto kHandshakeQuiet = std::chrono::milliseconds(20);

}  // namespace

Server::Server(const ServerOptions &options, FrameSink sink, Log log)
    : options_(options), sink_(std::move(sink)), log_(std::move(log)) {
  if (!log_) log_ = [](const std::string &s) { std::fprintf(stderr, "vboard: %s\n", s.c_str()); };
  listen_fd_ =
      net::listen_tcp("socketcand", options_.address, options_.port, 16, SOCK_NONBLOCK, &port_);
  address_ = options_.address;
}

Server::~Server() {
  for (auto &c : clients_) close(c->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string Server::where() const {
  return address_ + ":" + std::to_string(port_);
}

void Server::add_fds(std::vector<pollfd> &fds) {
  fds.push_back({listen_fd_, POLLIN, 0});
  const auto now = WallClock::now();
  for (const auto &c : clients_) {
    short events = POLLIN;
    if (!c->out.empty() && now >= c->quiet_until) events |= POLLOUT;
    fds.push_back({c->fd, events, 0});
  }
}

void Server::serve(const pollfd *ready, std::size_t count) {
  // The clients as they were when add_fds() ran: entries past them are not ours to read.
  const std::size_t known = std::min(count ? count - 1 : 0, clients_.size());
  for (std::size_t i = 0; i < known; ++i) {
    Client &c = *clients_[i];
    const short re = ready[i + 1].revents;
    if (c.dead || ready[i + 1].fd != c.fd) continue;
    if (re & POLLIN) {
      read_from(c);  // drops the client itself when it must go
    } else if (re & (POLLERR | POLLHUP | POLLNVAL)) {
      drop(c, "");
    }
  }
  // Output: what is due goes out even to a client that reported nothing this time.
  for (const auto &c : clients_) {
    if (!c->dead && !c->out.empty()) flush(*c);
  }
  if (count > 0 && (ready[0].revents & POLLIN)) accept_clients();
  clients_.erase(std::remove_if(clients_.begin(), clients_.end(),
                                [](const std::unique_ptr<Client> &c) {
                                  if (c->dead) close(c->fd);
                                  return c->dead;
                                }),
                 clients_.end());
}

void Server::accept_clients() {
  // A bounded number per call, so that a connection storm cannot starve the emulation.
  for (int n = 0; n < 16; ++n) {
    sockaddr_in peer{};
    const int fd = net::accept_tcp(listen_fd_, SOCK_NONBLOCK, &peer);
    if (fd < 0) return;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    const std::string name = std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
    if (clients_.size() >= options_.max_clients) {
      const std::string reply = ErrorReply("too many clients");
      (void)!send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      close(fd);
      log_("socketcand: refused " + name + ": already " + std::to_string(clients_.size()) +
           " clients");
      continue;
    }
    // The kernel's share of a client that does not read stays bounded too.
    const int sndbuf = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    auto c = std::make_unique<Client>();
    c->fd = fd;
    c->peer = name;
    c->window_start = WallClock::now();
    queue(*c, "< hi >");
    clients_.push_back(std::move(c));
    flush(*clients_.back());
  }
}

bool Server::read_from(Client &c) {
  char buf[4096];
  const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // Gone, possibly mid-message: what it had sent of that message is simply forgotten.
    drop(c, "");
    return false;
  }
  if (n < 0) return true;
  if (!c.in.feed(buf, static_cast<std::size_t>(n))) {
    drop(c, c.in.why());
    return false;
  }
  std::string message;
  for (;;) {
    const Splitter::Result r = c.in.next(&message);
    if (r == Splitter::Result::kNeedMore) break;
    if (r == Splitter::Result::kJunk) {
      drop(c, c.in.why());
      return false;
    }
    if (!handle(c, message)) return false;
  }
  return true;
}

bool Server::handle(Client &c, const std::string &text) {
  const auto now = WallClock::now();
  if (now - c.window_start >= std::chrono::seconds(1)) {
    c.window_start = now;
    c.window_messages = 0;
  }
  if (++c.window_messages > options_.max_messages_per_second) {
    drop(c, "a flood of more than " + std::to_string(options_.max_messages_per_second) +
                " messages in one second");
    return false;
  }
  const Message m = ParseMessage(text);
  if (!m.error.empty()) {
    queue(c, ErrorReply(m.error));
    return true;
  }
  switch (m.command) {
    case Command::kOpen:
      if (c.state != Client::State::kHello) {
        queue(c, ErrorReply("the bus is already open"));
      } else {
        c.state = Client::State::kOpen;
        queue(c, "< ok >");
      }
      break;
    case Command::kRawMode:
      if (c.state == Client::State::kHello) {
        queue(c, ErrorReply("open a bus first: open can0"));
      } else {
        c.state = Client::State::kRaw;
        queue(c, "< ok >");
        flush(c);
        c.quiet_until = now + kHandshakeQuiet;
      }
      break;
    case Command::kSend:
      if (c.state == Client::State::kHello) {
        queue(c, ErrorReply("open a bus first: open can0"));
      } else {
        const uint64_t at = sink_(m.frame);
        if (at == kBusBusy) {
          // Said once per stretch of refusals: a sender that does not read would otherwise be
          // dropped for the replies instead of for what it sends.
          if (!c.told_busy) queue(c, ErrorReply("bus overloaded: frames not sent from here on"));
          c.told_busy = true;
        } else {
          c.told_busy = false;
          broadcast(m.frame, at, &c);
        }
      }
      break;
    case Command::kEcho:
      queue(c, " < echo >");
      break;
    case Command::kOther:
      break;
  }
  return !c.dead;
}

void Server::broadcast(const Frame &f, uint64_t time_us, const void *except) {
  const std::string line = FormatFrame(f, time_us);
  for (auto &c : clients_) {
    if (c.get() == except || c->dead || c->state != Client::State::kRaw) continue;
    queue(*c, line);
  }
}

void Server::queue(Client &c, const std::string &text) {
  if (c.dead) return;
  if (c.out.size() + text.size() > options_.max_backlog) {
    drop(c, "it does not read what the bus sends (" + std::to_string(c.out.size()) +
                " bytes waiting)");
    return;
  }
  c.out += text;
}

bool Server::flush(Client &c) {
  if (c.dead || c.out.empty() || WallClock::now() < c.quiet_until) return true;
  const ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;
    drop(c, "");
    return false;
  }
  c.out.erase(0, static_cast<std::size_t>(n));
  return true;
}

void Server::drop(Client &c, const std::string &why) {
  if (c.dead) return;
  c.dead = true;
  if (!why.empty()) {
    const std::string reply = ErrorReply(why);
    (void)!send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    log_("socketcand: dropped client " + c.peer + ": " + why);
  }
}

}  // namespace socketcand
