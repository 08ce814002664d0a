// What the GDB stub's tests share: a vboard process serving GDB on a port the system picked,
// a raw protocol client, and gdb-multiarch run in batch mode. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "board_support.h"
#include "net/tcp_socket.h"
#include "vboard/elf_image.h"

namespace gdbtest {

using Clock = std::chrono::steady_clock;

inline std::string variant_elf(const std::string &name) {
  return std::string(VARIANT_DIR) + "/variant-" + name + "/firmware.elf";
}

// A symbol's address in the release image (the Thumb bit cleared).
inline uint32_t symbol_addr(const std::string &name) {
  const auto s = vboard::ElfImage::load(boardtest::firmware_path()).symbol(name);
  return s ? s->value & ~1u : 0u;
}

inline std::string hex(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

// A scratch file of the test's own (frames for --can, a gdb script).
inline std::string scratch_file(const std::string &name, const std::string &text) {
  const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = std::string(info->test_suite_name()) + "_" + info->name();
  for (char &c : base) {
    if (c == '/') c = '_';
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("vboard_gdb_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / (base + "_" + name)).string();
  std::ofstream(path) << text;
  return path;
}

// `vboard ELF --gdb 127.0.0.1:0 ARGS...`, its stdout and stderr in one pipe.
class VboardProcess {
 public:
  explicit VboardProcess(const std::string &elf, const std::vector<std::string> &args = {}) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_s = {VBOARD_EXE, elf, "--gdb", "0"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      std::vector<char *> argv;
      argv.reserve(argv_s.size() + 1);
      for (std::string &s : argv_s) argv.push_back(s.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_fd_ = fds[0];
    fcntl(out_fd_, F_SETFL, O_NONBLOCK);
    wait_for("listening on 127.0.0.1:", 10000);
    const size_t at = out_.find("listening on 127.0.0.1:");
    if (at != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(out_.substr(at + 23)));
  }
  ~VboardProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) close(out_fd_);
  }
  VboardProcess(const VboardProcess &) = delete;
  VboardProcess &operator=(const VboardProcess &) = delete;

  uint16_t port() const { return port_; }
  // Everything it printed so far.
  const std::string &output() {
    drain(0);
    return out_;
  }
  // True once `text` has appeared in its output, within timeout_ms.
  bool wait_for(const std::string &text, int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !drain(static_cast<int>(left))) return out_.find(text) != std::string::npos;
    }
    return true;
  }
  // The exit status once it ended within timeout_ms, else -1 (it is then killed).
  int wait_exit(int timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain(0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      drain(20);
    }
    return -1;
  }

 private:
  // Reads what is there, waiting up to timeout_ms for something; false at end of file.
  bool drain(int timeout_ms) {
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return true;
    char buf[4096];
    const ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return n < 0;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int out_fd_ = -1;
  bool exited_ = false;
  uint16_t port_ = 0;
  std::string out_;
};

// A raw TCP connection to the stub, for bytes no debugger would send.
class RawClient {
 public:
  explicit RawClient(uint16_t port) {
    std::string error;
    fd_ = net::connect_tcp("127.0.0.1", std::to_string(port), &error);
  }
  ~RawClient() { close_now(); }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool connected() const { return fd_ >= 0; }
  void send_bytes(const std::string &b) { ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL); }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Bytes received until `want` appears (and a packet containing it has ended) or 5 s pass.
  std::string read_until(const std::string &want) {
    const auto end = Clock::now() + std::chrono::seconds(5);
    for (;;) {
      const size_t at = got_.find(want);
      if (at != std::string::npos) {
        const size_t hash = got_.find('#', at);
        const bool packet = want.find('$') != std::string::npos;
        if (!packet || (hash != std::string::npos && hash + 2 < got_.size())) {
          const size_t cut = packet ? hash + 3 : at + want.size();
          std::string r = got_.substr(0, cut);
          got_.erase(0, cut);
          return r;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return "timeout; received '" + got_ + "'";
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[8192];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return "closed; received '" + got_ + "'";
      got_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// Runs a shell command; returns what it printed and, when asked, its exit status (-1 when it
// did not exit normally).
inline std::string run_command(const std::string &cmd, int *status = nullptr) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// gdb-multiarch in batch mode on the release image's symbols, the commands from a script;
// returns what it printed (stdout and stderr).
inline std::string run_gdb(uint16_t port, const std::vector<std::string> &commands,
                           const std::string &elf = boardtest::firmware_path()) {
  std::string script =
      "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" + std::to_string(port) + "\n";
  for (const std::string &c : commands) script += c + "\n";
  const std::string path = scratch_file("session.gdb", script);
  return run_command(std::string("timeout 60 ") + GDB_EXE + " -q -nx -batch " + elf + " -x " +
                     path + " 2>&1");
}

// True when every piece appears in `text`, in this order.
inline ::testing::AssertionResult in_order(const std::string &text,
                                           const std::vector<std::string> &pieces) {
  size_t at = 0;
  for (const std::string &p : pieces) {
    const size_t f = text.find(p, at);
    if (f == std::string::npos) {
      return ::testing::AssertionFailure()
             << "'" << p << "' missing (after offset " << at << ") in:\n"
             << text;
    }
    at = f + p.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace gdbtest
