// TCP sockets as every program of the project opens them: the board's servers (socketcand,
// GDB, HTTP) and the tools' clients (the board check, mcframe's socketcand sender).
//
// Every socket sends with TCP_NODELAY. The protocols spoken here are small request/reply
// exchanges in which one side often writes twice in a row (the GDB protocol's `+` and then the
// next request): with Nagle's algorithm the second write waits for the peer to acknowledge the
// first, which a peer delaying its acknowledgements holds back for about 40 ms per exchange.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace net {

inline void set_no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds `host` ("localhost" reads as 127.0.0.1) and `port` (0: one the system picks, stored
// in *bound) and listens. Throws std::runtime_error starting with `who` when it cannot.
inline int listen_tcp(const std::string &who, const std::string &host, uint16_t port, int backlog,
                      int extra_flags, uint16_t *bound) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  const std::string ip = host == "localhost" ? "127.0.0.1" : host;
  if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    throw std::runtime_error(who + ": '" + host + "' is not an IPv4 address");
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  if (fd < 0) throw std::runtime_error(who + ": socket: " + std::strerror(errno));
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  set_no_delay(fd);
  if (bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd, backlog) != 0) {
    const std::string why = std::strerror(errno);
    close(fd);
    throw std::runtime_error(who + ": cannot listen on " + host + ":" + std::to_string(port) +
                             ": " + why);
  }
  socklen_t n = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &n);
  *bound = ntohs(sa.sin_port);
  return fd;
}

// accept4 with SOCK_CLOEXEC and `extra_flags`; the peer's address in *peer when given.
// Returns -1 when no connection is waiting (errno says why).
inline int accept_tcp(int listen_fd, int extra_flags, sockaddr_in *peer = nullptr) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  const int fd =
      accept4(listen_fd, reinterpret_cast<sockaddr *>(&sa), &len, SOCK_CLOEXEC | extra_flags);
  if (fd < 0) return -1;
  set_no_delay(fd);
  if (peer) *peer = sa;
  return fd;
}

// Connects to host:port (any address family the name resolves to). Returns the socket, or -1
// with the reason in *error ("cannot resolve 'HOST': ..." or "cannot connect: ...").
inline int connect_tcp(const std::string &host, const std::string &port, std::string *error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  const int gai = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0 || !found) {
    *error = "cannot resolve '" + host + "': " + gai_strerror(gai);
    return -1;
  }
  int fd = -1;
  *error = "cannot connect: no address";
  for (addrinfo *a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      *error = std::string("cannot connect: ") + std::strerror(errno);
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      *error = std::string("cannot connect: ") + std::strerror(errno);
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd >= 0) set_no_delay(fd);
  return fd;
}

}  // namespace net
