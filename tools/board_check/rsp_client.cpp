// The remote-protocol client: packets with acknowledgements, replies read within a deadline.
#include "rsp_client.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "rsp_packet.h"

namespace boardcheck {

RspClient::RspClient(const std::string &host, uint16_t port, int timeout_ms)
    : timeout_ms_(timeout_ms) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) {
    throw RspError("cannot resolve " + host);
  }
  for (addrinfo *a = res; a && fd_ < 0; a = a->ai_next) {
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  freeaddrinfo(res);
  if (fd_ < 0) {
    throw RspError("cannot connect to " + host + ":" + std::to_string(port) + ": " +
                   strerror(errno));
  }
}

RspClient::~RspClient() {
  if (fd_ >= 0) close(fd_);
}

void RspClient::send_packet(const std::string &payload) {
  const std::string f = rsp::frame(payload);
  if (::send(fd_, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size())) {
    throw RspError("the GDB server closed the connection");
  }
}

std::string RspClient::read_packet(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  rsp::PacketReader reader(0x10000);
  size_t used = 0;
  for (;;) {
    for (; used < buf_.size(); ++used) {
      const auto ev = reader.feed(static_cast<uint8_t>(buf_[used]));
      if (ev == rsp::PacketReader::Event::kPacket) {
        buf_.erase(0, used + 1);
        ::send(fd_, "+", 1, MSG_NOSIGNAL);
        return reader.payload();
      }
      if (ev == rsp::PacketReader::Event::kBadChecksum) ::send(fd_, "-", 1, MSG_NOSIGNAL);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) throw RspError("no reply from the GDB server in time");
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char tmp[4096];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw RspError("the GDB server closed the connection");
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

std::string RspClient::request(const std::string &payload) {
  return resume(payload, timeout_ms_);
}

std::string RspClient::resume(const std::string &payload, int timeout_ms) {
  send_packet(payload);
  return read_reply(timeout_ms);
}

std::string RspClient::read_reply(int timeout_ms) {
  for (;;) {
    std::string r = read_packet(timeout_ms);
    // Console output while a command runs; "OK" alone is a reply, not output.
    if (r.size() > 1 && r[0] == 'O' && r != "OK") {
      std::string text;
      if (rsp::from_hex(r.substr(1), &text)) console_ += text;
      continue;
    }
    return r;
  }
}

std::string RspClient::run_for(int run_ms) {
  send_packet("c");
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(run_ms);
  for (;;) {
    // Anything before the interrupt is an acknowledgement or a stop of the target's own.
    if (buf_.find('$') != std::string::npos) return read_reply(timeout_ms_);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char tmp[512];
    const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) throw RspError("the GDB server closed the connection");
    buf_.append(tmp, static_cast<size_t>(n));
  }
  interrupt();
  // OpenOCD tells the console why the target halted before it sends the stop reply.
  return read_reply(timeout_ms_);
}

void RspClient::interrupt() {
  ::send(fd_, "\x03", 1, MSG_NOSIGNAL);
}

std::string RspClient::monitor(const std::string &cmd) {
  std::string r = request("qRcmd," + rsp::to_hex(cmd));
  if (r.empty() || r[0] == 'E') throw RspError("the GDB server refused 'monitor " + cmd + "'");
  return r;
}

bool RspClient::read_u32(uint32_t addr, uint32_t *out) {
  char q[32];
  std::snprintf(q, sizeof q, "m%x,4", addr);
  const std::string r = request(q);
  std::string bytes;
  if (r.size() != 8 || !rsp::from_hex(r, &bytes)) return false;
  std::memcpy(out, bytes.data(), 4);
  return true;
}

bool RspClient::write_mem(uint32_t addr, const void *data, uint32_t len) {
  char q[32];
  std::snprintf(q, sizeof q, "M%x,%x:", addr, len);
  return request(q + rsp::to_hex(static_cast<const uint8_t *>(data), len)) == "OK";
}

}  // namespace boardcheck
