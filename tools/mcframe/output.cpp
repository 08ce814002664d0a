// SocketCAN and socketcand sending and log appending for mcframe.
#include "mcframe/output.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/tcp_socket.h"
#include "raw_socket.h"

namespace mcframe {
namespace {

std::string errno_text() {
  return std::strerror(errno);
}

// Closes a descriptor on every way out of a function.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

using Clock = std::chrono::steady_clock;
constexpr auto kSocketcandTimeout = std::chrono::seconds(3);

// Reads up to the next '>' (one protocol message) within the deadline; empty on a time-out or
// a closed connection.
std::string read_message(int fd, std::string *pending, Clock::time_point deadline) {
  for (;;) {
    const std::size_t open = pending->find('<');
    const std::size_t close_at = pending->find('>', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && close_at != std::string::npos) {
      std::string m = pending->substr(open, close_at - open + 1);
      pending->erase(0, close_at + 1);
      return m;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || pending->size() > 4096) return "";
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[512];
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    pending->append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string send_on_socketcan(const std::string &iface, uint32_t id, const Frame &data) {
  std::string error;
  Fd sock{socketcan::OpenRaw(iface, false, &error)};
  if (sock.fd < 0) return error;
  socketcan::RawFrame frame;
  frame.id = id;
  frame.len = static_cast<uint8_t>(data.size());
  std::memcpy(frame.data, data.data(), data.size());
  return socketcan::WriteFrame(sock.fd, iface, frame);
}

bool is_socketcand_target(const std::string &target) {
  return target.rfind("socketcand:", 0) == 0;
}

std::string socketcand_target_error(const std::string &target) {
  const std::string where = target.substr(std::strlen("socketcand:"));
  const std::size_t colon = where.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) {
    return "--send socketcand:HOST:PORT needs a host and a port, e.g. socketcand:127.0.0.1:29536";
  }
  const std::string port = where.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoul(port) == 0 || std::stoul(port) > 65535) {
    return "--send " + target + ": port '" + port + "' is not a number from 1 to 65535";
  }
  return "";
}

std::string send_on_socketcand(const std::string &target, uint32_t id, const Frame &data) {
  std::string form = socketcand_target_error(target);
  if (!form.empty()) return form;
  const std::string where = target.substr(std::strlen("socketcand:"));
  const std::size_t colon = where.rfind(':');
  const std::string name = "socketcand server '" + where + "'";
  const std::string host = where.substr(0, colon);
  const std::string port = where.substr(colon + 1);
  std::string connect_error;
  Fd sock{net::connect_tcp(host, port, &connect_error)};
  if (sock.fd < 0) return name + ": " + connect_error;

  const auto deadline = Clock::now() + kSocketcandTimeout;
  std::string pending;
  auto expect = [&](const char *want, const char *after) -> std::string {
    const std::string got = read_message(sock.fd, &pending, deadline);
    if (got == want) return "";
    return name + ": expected '" + want + "' " + after + ", got " +
           (got.empty() ? std::string("nothing") : "'" + got + "'");
  };
  auto say = [&](const std::string &text) -> std::string {
    if (send(sock.fd, text.data(), text.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(text.size())) {
      return name + ": sending failed: " + errno_text();
    }
    return "";
  };
  std::string error = expect("< hi >", "on connecting");
  if (error.empty()) error = say("< open can0 >");
  if (error.empty()) error = expect("< ok >", "after opening can0");
  if (error.empty()) error = say("< rawmode >");
  if (error.empty()) error = expect("< ok >", "after rawmode");
  if (!error.empty()) return error;
  char head[32];
  std::snprintf(head, sizeof head, "< send %X %zX", id, data.size());
  std::string line = head;
  for (const uint8_t b : data) {
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", b);
    line += byte;
  }
  line += " >";
  error = say(line);
  if (!error.empty()) return error;
  // The protocol acknowledges nothing: ending our side and reading until the server closes
  // shows any refusal it sent instead (frame lines relayed meanwhile are skipped).
  shutdown(sock.fd, SHUT_WR);
  for (;;) {
    const std::string m = read_message(sock.fd, &pending, deadline);
    if (m.empty()) return "";
    if (m.rfind("< error", 0) == 0) return name + " refused the frame: " + m;
  }
}

std::string append_line(const std::string &path, const std::string &line) {
  Fd file{open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)};
  if (file.fd < 0) return "log file '" + path + "': cannot open: " + errno_text();
  const std::string text = line + "\n";
  const ssize_t written = write(file.fd, text.data(), text.size());
  if (written != static_cast<ssize_t>(text.size())) {
    return "log file '" + path +
           "': cannot append: " + (written < 0 ? errno_text() : std::string("short write"));
  }
  return "";
}

}  // namespace mcframe
