// The remote-protocol client: packets with acknowledgements, replies read within a deadline.
#include "rsp_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "net/tcp_socket.h"

namespace boardcheck {

namespace {

// A server that keeps refusing a packet gets it this many times more, then the link is given up.
constexpr int kMaxRetransmits = 4;
// Replies larger than any this client asks for are not taken in.
constexpr size_t kMaxReply = 0x10000;

int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

}  // namespace

RspClient::RspClient(const std::string &host, uint16_t port, int timeout_ms)
    : timeout_ms_(timeout_ms), reader_(kMaxReply, rsp::PacketReader::Runs::kExpand) {
  std::string error;
  fd_ = net::connect_tcp(host, std::to_string(port), &error);
  if (fd_ < 0) throw RspError(host + ":" + std::to_string(port) + ": " + error);
}

RspClient::~RspClient() {
  if (fd_ >= 0) close(fd_);
}

void RspClient::send_packet(const std::string &payload) {
  last_sent_ = rsp::frame(payload);
  retransmits_ = 0;
  if (::send(fd_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(last_sent_.size())) {
    throw RspError("the GDB server closed the connection");
  }
}

bool RspClient::receive(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return false;
  char tmp[4096];
  const ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) throw RspError("the GDB server closed the connection");
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

std::string RspClient::read_packet(int timeout_ms) {
  std::optional<std::string> r =
      read_packet_until(Clock::now() + std::chrono::milliseconds(timeout_ms));
  if (!r) throw RspError("no reply from the GDB server in time");
  return *r;
}

// Console output, even empty ("O" followed by hex text); "OK" alone is a reply.
bool RspClient::is_console(const std::string &packet) {
  return !packet.empty() && packet[0] == 'O' && packet != "OK";
}

std::optional<std::string> RspClient::read_packet_until(Clock::time_point deadline) {
  for (;;) {
    size_t used = 0;
    while (used < buf_.size()) {
      const auto ev = reader_.feed(static_cast<uint8_t>(buf_[used++]));
      switch (ev) {
        case rsp::PacketReader::Event::kPacket:
          buf_.erase(0, used);
          ::send(fd_, "+", 1, MSG_NOSIGNAL);
          return reader_.payload();
        case rsp::PacketReader::Event::kBadChecksum:
          ::send(fd_, "-", 1, MSG_NOSIGNAL);
          break;
        case rsp::PacketReader::Event::kNack:
          // The server did not take our last packet whole: send it again.
          if (++retransmits_ > kMaxRetransmits)
            throw RspError("the GDB server keeps refusing '" + last_sent_ + "'");
          ::send(fd_, last_sent_.data(), last_sent_.size(), MSG_NOSIGNAL);
          break;
        case rsp::PacketReader::Event::kTooLong:
          throw RspError("the GDB server sent a reply longer than 64 KiB");
        default:
          break;
      }
    }
    buf_.clear();
    const int left = ms_left(deadline);
    if (left <= 0) return std::nullopt;
    receive(left);
  }
}

std::string RspClient::request(const std::string &payload) {
  const StopWait w = resume(payload, timeout_ms_);
  if (!w.stopped) {
    throw RspError("no reply from the GDB server in time (to '" + payload.substr(0, 40) + "')");
  }
  return w.reply;
}

StopWait RspClient::resume(const std::string &payload, int timeout_ms) {
  send_packet(payload);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  running_ = false;
  for (;;) {
    const std::optional<std::string> got = read_packet_until(deadline);
    if (!got) {
      running_ = payload == "c" || payload.rfind("vCont;c", 0) == 0;
      return {};
    }
    const std::string &r = *got;
    // Console output while a command runs, even empty: OpenOCD sends a bare "O" now and then
    // while the target runs, to keep GDB's connection alive.
    if (is_console(r)) {
      std::string text;
      if (rsp::from_hex(r.substr(1), &text)) console_ += text;
      continue;
    }
    return {true, r};
  }
}

std::string RspClient::run_for(int run_ms) {
  send_packet("c");
  // Packets that come while the target runs are console output (OpenOCD's bare "O" keep-alive
  // among them, sent when the target runs for more than about half a second without a word)
  // or a stop of the target's own; only the latter ends the run early.
  const auto end = Clock::now() + std::chrono::milliseconds(run_ms);
  while (const std::optional<std::string> r = read_packet_until(end)) {
    if (!is_console(*r)) return *r;
  }
  interrupt();
  // The stop reply, after any console text: OpenOCD says why the target halted first.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms_);
  while (const std::optional<std::string> r = read_packet_until(deadline)) {
    if (!is_console(*r)) return *r;
  }
  throw RspError("no reply from the GDB server in time");
}

void RspClient::interrupt() {
  ::send(fd_, "\x03", 1, MSG_NOSIGNAL);
}

std::string RspClient::halt() {
  interrupt();
  running_ = false;
  // The stop reply, after any console text.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (const std::optional<std::string> r = read_packet_until(deadline)) {
    if (!r->empty() && (*r)[0] != '\0' && std::strchr("TSWX", (*r)[0])) return *r;
  }
  return "";
}

void RspClient::abandon() {
  try {
    if (running_) halt();
    send_packet("D");
    read_packet(2000);
  } catch (const RspError &) {
    // The server no longer answers; closing the connection is all that is left.
  }
}

std::string RspClient::monitor(const std::string &cmd) {
  return request("qRcmd," + rsp::to_hex(cmd));
}

std::string RspClient::target_description() {
  std::string xml;
  // In pieces of up to 4 KiB; a description longer than 256 KiB is not one.
  for (int piece = 0; piece < 64; ++piece) {
    char q[64];
    std::snprintf(q, sizeof q, "qXfer:features:read:target.xml:%zx,fff", xml.size());
    const std::string r = request(q);
    if (r.empty() || (r[0] != 'l' && r[0] != 'm')) return xml;
    xml += r.substr(1);
    if (r[0] == 'l') return xml;
  }
  return xml;
}

bool RspClient::read_mem(uint32_t addr, uint32_t len, std::string *out) {
  out->clear();
  // In pieces every server takes (QEMU's and OpenOCD's packets hold at least 4 KiB of hex).
  constexpr uint32_t kPiece = 0x400;
  for (uint32_t done = 0; done < len;) {
    const uint32_t n = std::min(kPiece, len - done);
    char q[32];
    std::snprintf(q, sizeof q, "m%x,%x", addr + done, n);
    const std::string r = request(q);
    std::string bytes;
    if (r.empty() || r.size() % 2 != 0 || r.size() > 2 * size_t{n} || !rsp::from_hex(r, &bytes))
      return false;
    *out += bytes;
    done += static_cast<uint32_t>(bytes.size());
  }
  return true;
}

bool RspClient::read_u32(uint32_t addr, uint32_t *out) {
  std::string bytes;
  if (!read_mem(addr, 4, &bytes) || bytes.size() != 4) return false;
  std::memcpy(out, bytes.data(), 4);
  return true;
}

std::optional<uint32_t> RspClient::read_reg(unsigned n) {
  char q[16];
  std::snprintf(q, sizeof q, "p%x", n);
  std::string r = request(q);
  if (r.empty()) {
    const std::string all = request("g");
    if (all.size() < 8 * (size_t{n} + 1)) return std::nullopt;
    r = all.substr(8 * size_t{n}, 8);
  }
  std::string bytes;
  if (r.size() != 8 || !rsp::from_hex(r, &bytes)) return std::nullopt;
  uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);  // the target's byte order, little-endian here
  return v;
}

std::optional<uint32_t> RspClient::crc(uint32_t addr, uint32_t len) {
  char q[40];
  std::snprintf(q, sizeof q, "qCRC:%x,%x", addr, len);
  const std::string r = request(q);
  if (r.size() < 2 || r[0] != 'C') return std::nullopt;
  return rsp::parse_hex(r.substr(1));
}

bool RspClient::write_mem(uint32_t addr, const void *data, uint32_t len) {
  char q[32];
  std::snprintf(q, sizeof q, "M%x,%x:", addr, len);
  return request(q + rsp::to_hex(static_cast<const uint8_t *>(data), len)) == "OK";
}

}  // namespace boardcheck
