// A TCP socket listening on an IPv4 address, for the board's network front-ends (the
// socketcand server and the GDB stub).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vboard {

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

}  // namespace vboard
