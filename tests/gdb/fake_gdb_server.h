// A scripted GDB server for the board check's tests: it serves one client on a port the system
// picks, with the flash contents of an ELF image, the expected configuration in the registers
// the check reads, and behaviours the virtual board's own server never shows (a reset command
// it does not know, a target that never stops, run-length encoded replies, a refused packet).
// It logs every request, in order, for the test to look at. Every wait is bounded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "elf/elf_image.h"
#include "expected_config.h"
#include "image_compare.h"
#include "net/tcp_socket.h"
#include "rsp/rsp_packet.h"

namespace gdbtest {

struct FakeTarget {
  // What `monitor reset halt` prints and answers, and whether it then moves the core to the
  // reset handler.
  std::string reset_console = "resetting the target\n";
  std::string reset_reply = "OK";
  bool reset_moves_core = true;
  // The core starts at the reset handler, as QEMU's started with -S (else somewhere in the
  // program, as on a board that ran).
  bool starts_at_reset = false;
  // QEMU's rule: `p` and `g` are refused until the target description was read.
  bool registers_after_description = false;
  // A byte of flash that differs from the image: at this offset into the named section's bytes
  // in flash ("": none).
  std::string corrupt_section;
  uint32_t corrupt_offset = 0;
  // The server computes qCRC (else it has no such packet, as the virtual board).
  bool crc = false;
  // `c` stops at the breakpoint while one is inserted; else the target runs until interrupted.
  bool stops_at_break = true;
  // While the target runs, an empty console packet ("O") every poll, as OpenOCD sends to keep
  // the connection alive.
  bool keep_alive = false;
  // `monitor reset halt` sets the stack pointer too (else only the PC moves).
  bool reset_sets_sp = true;
  // Replies with runs of a character shortened as `X*n`.
  bool run_length = false;
  // The first packet is answered '-' (received damaged).
  bool refuse_first = false;
};

class FakeGdbServer {
 public:
  FakeGdbServer(const std::string &elf, const FakeTarget &t) : t_(t) {
    const elf::ElfImage img = elf::ElfImage::load(elf);
    for (const elf::ElfSection &s : img.sections()) {
      for (size_t i = 0; i < s.data.size(); ++i)
        mem_[s.load_addr + static_cast<uint32_t>(i)] = s.data[i];
      if (s.name == t_.corrupt_section) mem_[s.load_addr + t_.corrupt_offset] ^= 0x5A;
    }
    for (const boardcheck::RegisterCheck &r : boardcheck::expected_configuration()) {
      for (uint32_t i = 0; i < 4; ++i)
        mem_[r.addr + i] = static_cast<uint8_t>(r.expected >> (8 * i));
    }
    reset_sp_ = word(0x08000000);
    reset_pc_ = word(0x08000004) & ~1u;
    pc_ = t_.starts_at_reset ? reset_pc_ : reset_pc_ + 0x20;
    sp_ = t_.starts_at_reset ? reset_sp_ : reset_sp_ - 0x40;
    listen_fd_ = net::listen_tcp("fake GDB server", "127.0.0.1", 0, 1, 0, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGdbServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  FakeGdbServer(const FakeGdbServer &) = delete;
  FakeGdbServer &operator=(const FakeGdbServer &) = delete;

  uint16_t port() const { return port_; }
  // Every request in order; an interrupt byte is logged as "^C", a packet received twice
  // twice.
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
  }

 private:
  uint32_t word(uint32_t a) {
    return mem_[a] | mem_[a + 1] << 8 | mem_[a + 2] << 16 |
           static_cast<uint32_t>(mem_[a + 3]) << 24;
  }
  void note(const std::string &s) {
    std::lock_guard<std::mutex> lock(mu_);
    log_.push_back(s);
  }
  void send_raw(int fd, const std::string &b) { ::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  void reply(int fd, const std::string &payload) {
    std::string p = payload;
    if (t_.run_length) {
      // Runs of 4 to 97 shortened; the count character may not be '#' or '$' (6 or 7).
      std::string out;
      for (size_t i = 0; i < p.size();) {
        size_t n = 1;
        while (i + n < p.size() && p[i + n] == p[i] && n < 98) ++n;
        if (n == 7 || n == 8) n = 6;
        const bool reserved = p[i] == '*' || p[i] == '#' || p[i] == '$' || p[i] == '}';
        if (reserved) {
          n = 1;
          out += '}';
          out += static_cast<char>(p[i] ^ 0x20);
        } else if (n >= 4) {
          out += p[i];
          out += '*';
          out += static_cast<char>(29 + n - 1);
        } else {
          out.append(p, i, n);
        }
        i += n;
      }
      // frame() escapes '*': build the packet by hand.
      uint8_t sum = 0;
      for (char c : out) sum = static_cast<uint8_t>(sum + c);
      char tail[4];
      std::snprintf(tail, sizeof tail, "#%02x", sum);
      send_raw(fd, "$" + out + tail);
      return;
    }
    send_raw(fd, rsp::frame(p));
  }
  std::string reg(uint32_t v) { return rsp::reg_hex(v); }
  std::string answer(const std::string &q) {
    auto starts = [&q](const char *s) { return q.rfind(s, 0) == 0; };
    if (starts("qSupported")) return "PacketSize=1000;qXfer:features:read+";
    if (starts("qXfer:features:read:target.xml:")) {
      described_ = true;
      return "l<?xml version=\"1.0\"?><target><architecture>arm</architecture></target>";
    }
    if (q == "?") return "S05";
    if ((q[0] == 'p' || q == "g") && t_.registers_after_description && !described_) return "E00";
    if (q == "pd") return reg(sp_);
    if (q == "pf") return reg(pc_);
    if (q == "g") {
      std::string all;
      for (int i = 0; i < 16; ++i) all += reg(i == 13 ? sp_ : i == 15 ? pc_ : 0);
      return all;
    }
    if (q[0] == 'm') {
      const size_t comma = q.find(',');
      const uint32_t a = *rsp::parse_hex(q.substr(1, comma - 1));
      const uint32_t n = *rsp::parse_hex(q.substr(comma + 1));
      std::string bytes;
      for (uint32_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(mem_[a + i]));
      return rsp::to_hex(bytes);
    }
    if (starts("qCRC:") && t_.crc) {
      const size_t comma = q.find(',');
      const uint32_t a = *rsp::parse_hex(q.substr(5, comma - 5));
      const uint32_t n = *rsp::parse_hex(q.substr(comma + 1));
      std::vector<uint8_t> bytes;
      for (uint32_t i = 0; i < n; ++i) bytes.push_back(mem_[a + i]);
      char c[16];
      std::snprintf(c, sizeof c, "C%x", boardcheck::gdb_crc32(bytes.data(), bytes.size()));
      return c;
    }
    if (starts("Z1,")) {
      break_at_ = *rsp::parse_hex(q.substr(3, q.find(',', 3) - 3));
      break_set_ = true;
      return "OK";
    }
    if (starts("z1,")) {
      break_set_ = false;
      return "OK";
    }
    if (q == "D" || q[0] == 'M') return "OK";
    return "";
  }
  void serve() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int fd = -1;
    rsp::PacketReader reader(0x4000);
    bool first = true;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      pollfd p{fd >= 0 ? fd : listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) {
        if (fd >= 0 && running_ && t_.keep_alive) reply(fd, "O");
        continue;
      }
      if (fd < 0) {
        fd = net::accept_tcp(listen_fd_, 0);
        continue;
      }
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        const auto ev = reader.feed(static_cast<uint8_t>(buf[i]));
        if (ev == rsp::PacketReader::Event::kInterrupt) {
          note("^C");
          if (running_) {
            running_ = false;
            pc_ = reset_pc_ + 0x10;
            reply(fd, "T02");
          }
        }
        if (ev != rsp::PacketReader::Event::kPacket) continue;
        const std::string q = reader.payload();
        note(q);
        if (first && t_.refuse_first) {
          first = false;
          send_raw(fd, "-");
          continue;
        }
        first = false;
        send_raw(fd, "+");
        if (q == "c") {
          if (t_.stops_at_break && break_set_) {
            pc_ = break_at_;
            reply(fd, "T05");
          } else {
            running_ = true;
          }
          continue;
        }
        std::string cmd;
        if (q.rfind("qRcmd,", 0) == 0 && rsp::from_hex(q.substr(6), &cmd) && cmd == "reset halt") {
          if (t_.reset_moves_core) {
            pc_ = reset_pc_;
            if (t_.reset_sets_sp) sp_ = reset_sp_;
          }
          if (!t_.reset_console.empty()) reply(fd, "O" + rsp::to_hex(t_.reset_console));
          reply(fd, t_.reset_reply);
          continue;
        }
        reply(fd, answer(q));
      }
    }
    if (fd >= 0) close(fd);
  }

  FakeTarget t_;
  std::map<uint32_t, uint8_t> mem_;
  uint32_t reset_sp_ = 0, reset_pc_ = 0, pc_ = 0, sp_ = 0, break_at_ = 0;
  bool described_ = false, running_ = false, break_set_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace gdbtest
