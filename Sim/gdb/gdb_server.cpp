// The GDB stub: socket handling, the command set, run control and the flash programming that
// `load` uses.
#include "gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "rsp_request.h"
#include "target_xml.h"
#include "net/tcp_socket.h"
#include "vboard/debug_unit.h"

namespace vboard {

namespace {

constexpr int kSigInt = 2, kSigTrap = 5;

std::string hex8(uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%x", v);
  return b;
}

std::string console(const std::string &text) {
  return "O" + rsp::to_hex(text);
}

}  // namespace

GdbServer::GdbServer(Board &board, const Options &opt)
    : board_(board), host_(opt.host), halted_(opt.start_halted) {
  listen_fd_ = net::listen_tcp("--gdb", opt.host, opt.port, 1, 0, &port_);
  if (opt.start_halted) hold();
}

DebugUnit &GdbServer::unit() const {
  return board_.cpu().debug_unit();
}

bool GdbServer::lets_run() const {
  return !unit().halted();
}

bool GdbServer::halted() const {
  return unit().halted();
}

void GdbServer::hold() {
  halted_ = true;
  unit().attach();
  unit().halt_request();
}

GdbServer::~GdbServer() {
  if (client_fd_ >= 0) close(client_fd_);
  if (listen_fd_ >= 0) close(listen_fd_);
}

void GdbServer::add_fds(std::vector<pollfd> &fds) {
  fds.push_back(pollfd{client_fd_ >= 0 ? client_fd_ : listen_fd_, POLLIN, 0});
}

void GdbServer::serve(const pollfd *ready, std::size_t count) {
  if (count == 0 || ready[0].revents == 0) return;
  if (client_fd_ < 0) {
    accept_client();
  } else {
    read_client();
  }
}

void GdbServer::accept_client() {
  const int fd = net::accept_tcp(listen_fd_, 0);
  if (fd < 0) return;
  // A debugger that stops reading cannot hold the board for longer than this per reply.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  client_fd_ = fd;
  reader_.reset();
  last_sent_.clear();
  pending_stop_.clear();
  // A debugger that attaches finds the core stopped, as through a hardware debug probe.
  hold();
  waiting_ = false;
  std::fprintf(stderr, "vboard: debugger connected; the core is halted at 0x%08x\n",
               board_.reg(CoreReg::PC));
}

void GdbServer::drop_client(const std::string &why) {
  if (client_fd_ < 0) return;
  close(client_fd_);
  client_fd_ = -1;
  reader_.reset();
  waiting_ = false;
  pending_stop_.clear();
  // A killed run ends here: its points need no clearing, which with a watchpoint set would
  // flush the whole translation buffer (a second or more on a loaded machine) for nothing.
  if (exit_) return;
  clear_points();
  halted_ = false;
  unit().detach();  // halting debug off: the core runs
  std::fprintf(stderr,
               "vboard: debugger %s; breakpoints and watchpoints cleared, the board runs on and "
               "waits for the next debugger on %s:%u\n",
               why.c_str(), host_.c_str(), port_);
}

void GdbServer::send_raw(const std::string &bytes) {
  if (client_fd_ < 0) return;
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::send(client_fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      drop_client("stopped reading");
      return;
    }
    off += static_cast<size_t>(n);
  }
}

void GdbServer::send(const std::string &payload) {
  last_sent_ = rsp::frame(payload);
  send_raw(last_sent_);
}

void GdbServer::read_client() {
  char buf[4096];
  const ssize_t n = recv(client_fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    drop_client(reader_.in_packet() ? "disconnected in the middle of a packet" : "disconnected");
    return;
  }
  for (ssize_t i = 0; i < n && client_fd_ >= 0; ++i) {
    switch (reader_.feed(static_cast<uint8_t>(buf[i]))) {
      case rsp::PacketReader::Event::kPacket: {
        send_raw("+");
        for (const std::string &r : handle(reader_.payload())) send(r);
        break;
      }
      case rsp::PacketReader::Event::kBadChecksum:
        send_raw("-");
        break;
      case rsp::PacketReader::Event::kTooLong:
        send_raw("+");
        send("E02");
        break;
      case rsp::PacketReader::Event::kInterrupt:
        if (!halted_) {
          hold();
          waiting_ = false;
          send(stop_reply(kSigInt));
        }
        break;
      case rsp::PacketReader::Event::kNack:
        if (!last_sent_.empty()) send_raw(last_sent_);
        break;
      case rsp::PacketReader::Event::kAck:
      case rsp::PacketReader::Event::kNone:
        break;
    }
  }
  if (!close_after_.empty()) {
    const std::string why = close_after_;
    close_after_.clear();
    drop_client(why);
  }
}

void GdbServer::on_stop(StopReason why) {
  if (halted_ || (why != StopReason::kBreakpoint && why != StopReason::kHalted)) return;
  if (client_fd_ < 0) return;  // no debugger: a halted firmware just stays halted
  halted_ = true;
  // A software breakpoint or the firmware's own halt: the core halts in debug state, as a
  // BKPT or the stub's halt request would leave it (a comparator halted it already).
  unit().note_halt(why == StopReason::kHalted ? DebugUnit::DFSR_HALTED : DebugUnit::DFSR_BKPT);
  std::string reply;
  if (why == StopReason::kHalted) {
    const HaltInfo &h = board_.halt_info();
    send(console("the firmware halted in " + (h.function.empty() ? hex8(h.pc) : h.function) + " (" +
                 h.exception_name + "): " + h.reason + "\n"));
  }
  reply = stop_reply(kSigTrap);
  if (waiting_) {
    waiting_ = false;
    send(reply);
  } else {
    pending_stop_ = reply;
  }
}

uint32_t GdbServer::watched_address(const DebugStop &s) const {
  // The DWT compares the aligned power-of-two block that holds a watched range, so a hit may
  // lie outside the bytes GDB asked for, and GDB ignores a stop outside them (for a read or
  // access watch it has no value to compare): name an address inside the range GDB set.
  const uint32_t type = s.kind == WatchKind::kWrite ? 2u : s.kind == WatchKind::kRead ? 3u : 4u;
  for (const Point &p : points_) {
    if (p.type != type) continue;
    uint32_t size = 1;
    while (size < 0x8000u && (p.addr & ~(size - 1)) + size < p.addr + p.len) size <<= 1;
    const uint32_t base = p.addr & ~(size - 1);
    if (s.addr - base >= size) continue;
    if (s.addr - p.addr < p.len) return s.addr;
    return s.addr < p.addr ? p.addr : p.addr + p.len - 1;
  }
  return s.addr;  // another front-end's comparator
}

std::string GdbServer::stop_reply(int signal) const {
  char b[48];
  std::snprintf(b, sizeof b, "T%02x", signal);
  std::string r = b;
  const DebugStop &s = board_.cpu().last_stop();
  if (signal == kSigTrap && s.watch) {
    r += s.kind == WatchKind::kWrite  ? "watch:"
         : s.kind == WatchKind::kRead ? "rwatch:"
                                      : "awatch:";
    r += hex8(watched_address(s)) + ";";
  }
  return r + "thread:1;";
}

uint32_t GdbServer::read_register(uint32_t n) {
  Cpu &c = board_.cpu();
  if (n <= 16) return c.reg(static_cast<CoreReg>(n));
  switch (n) {
    case 17:
      return c.msp();
    case 18:
      return c.psp();
    default:
      return c.reg(static_cast<CoreReg>(static_cast<uint32_t>(CoreReg::PRIMASK) + n - 19));
  }
}

bool GdbServer::write_register(uint32_t n, uint32_t v) {
  Cpu &c = board_.cpu();
  if (n >= rsp::kRegCount) return false;
  if (n <= 16) {
    c.set_reg(static_cast<CoreReg>(n), v);
  } else if (n == 17) {
    c.set_msp(v);
  } else if (n == 18) {
    c.set_psp(v);
  } else {
    c.set_reg(static_cast<CoreReg>(static_cast<uint32_t>(CoreReg::PRIMASK) + n - 19), v);
  }
  return true;
}

std::string GdbServer::read_registers() {
  std::string r;
  for (uint32_t i = 0; i < rsp::kRegCount; ++i) r += rsp::reg_hex(read_register(i));
  return r;
}

void GdbServer::clear_points() {
  // This front-end's points only: comparators a probe set through the JTAG port stay.
  const std::vector<Point> mine = points_;
  for (const Point &p : mine) remove_point(p.type, p.addr, p.len);
  points_.clear();
}

std::string GdbServer::insert_point(uint32_t type, uint32_t addr, uint32_t len) {
  for (const Point &p : points_) {
    if (p.type == type && p.addr == addr && p.len == len) return "OK";
  }
  const auto used = [this](bool watch, uint32_t t) {
    return std::count_if(points_.begin(), points_.end(),
                         [&](const Point &p) { return watch ? p.type >= 2 : p.type == t; });
  };
  if (type == 0) {
    if (used(false, type) >= kSoftwareBreakpoints) return "E28";  // ENOSPC
    board_.cpu().add_breakpoint(addr);
  } else if (type == 1) {
    // One of the FPB's code comparators; it compares code addresses only.
    if (addr >= 0x20000000u) return "E16";
    if (used(false, type) >= kHardwareBreakpoints || !unit().set_breakpoint(addr)) return "E28";
  } else {
    if (used(true, 0) >= kWatchpoints) return "E28";
    if (len == 0 || len > 0x400) return "E16";
    const WatchKind k = type == 2   ? WatchKind::kWrite
                        : type == 3 ? WatchKind::kRead
                                    : WatchKind::kAccess;
    // One of the DWT's comparators, over the aligned block that holds the range.
    if (!unit().set_watchpoint(addr, len, k)) return "E28";
  }
  points_.push_back({type, addr, len});
  return "OK";
}

std::string GdbServer::remove_point(uint32_t type, uint32_t addr, uint32_t len) {
  auto it = std::find_if(points_.begin(), points_.end(), [&](const Point &p) {
    return p.type == type && p.addr == addr && (type <= 1 || p.len == len);
  });
  if (it == points_.end()) return "OK";
  points_.erase(it);
  if (type == 0) {
    const bool other = std::any_of(points_.begin(), points_.end(),
                                   [&](const Point &p) { return p.type == 0 && p.addr == addr; });
    if (!other) board_.cpu().remove_breakpoint(addr);
  } else if (type == 1) {
    unit().clear_breakpoint(addr);
  } else {
    unit().clear_watchpoint(addr, len,
                            type == 2   ? WatchKind::kWrite
                            : type == 3 ? WatchKind::kRead
                                        : WatchKind::kAccess);
  }
  return "OK";
}

std::string GdbServer::monitor(const std::string &cmd, std::vector<std::string> &out) {
  if (cmd == "reset halt" || cmd == "reset init") {
    board_.reset();
    hold();
    out.push_back(console("reset; the core is halted at the reset handler (PC " +
                          hex8(board_.reg(CoreReg::PC)) + ")\n"));
    return "OK";
  }
  if (cmd == "reset" || cmd == "reset run") {
    board_.reset();
    halted_ = false;  // runs on; its next stop is reported when the debugger next resumes
    if (unit().halted()) unit().resume();
    waiting_ = false;
    out.push_back(console("reset; the core runs\n"));
    return "OK";
  }
  if (cmd == "halt") {
    hold();
    return "OK";
  }
  if (cmd == "step-irq on" || cmd == "step-irq off") {
    step_irq_ = cmd == "step-irq on";
    out.push_back(console(step_irq_ ? "a single step takes pending interrupts\n"
                                    : "a single step leaves pending interrupts pending\n"));
    return "OK";
  }
  if (cmd == "step-irq") {
    out.push_back(console(std::string("step-irq ") + (step_irq_ ? "on" : "off") + "\n"));
    return "OK";
  }
  if (cmd == "help" || cmd.empty()) {
    out.push_back(
        console("monitor commands: reset halt | reset run | reset | halt | step-irq [on|off]\n"));
    return "OK";
  }
  out.push_back(console("unknown monitor command '" + cmd + "' (try: monitor help)\n"));
  return "E01";
}

std::string GdbServer::resume(bool step, bool has_addr, uint32_t addr,
                              std::vector<std::string> &out) {
  if (has_addr) board_.set_reg(CoreReg::PC, addr);
  if (!pending_stop_.empty()) {
    // It stopped while the debugger was not listening (after `monitor reset run`).
    std::string r = pending_stop_;
    pending_stop_.clear();
    hold();
    return r;
  }
  if (!unit().halted()) hold();
  if (!step) {
    // A hardware breakpoint at the resume address would halt the core again at once: step
    // over it first, as a debug probe's software does.
    if (unit().breakpoint_at_pc()) unit().step(true);
    halted_ = false;
    waiting_ = true;
    unit().resume();
    if (!unit().halted()) return "";
    halted_ = true;  // the next instruction has a comparator too
    waiting_ = false;
    return stop_reply(kSigTrap);
  }
  unit().step(!step_irq_);
  if (board_.halted()) {
    const HaltInfo &h = board_.halt_info();
    out.push_back(console("the firmware halted: " + h.reason + "\n"));
  }
  halted_ = true;
  return stop_reply(kSigTrap);
}

bool GdbServer::fpec_write(uint32_t reg, uint32_t value) {
  return board_.cpu().debug_write(kFlashRegs + reg, reinterpret_cast<const uint8_t *>(&value), 4);
}

uint32_t GdbServer::fpec_read(uint32_t reg) {
  uint32_t v = 0;
  board_.cpu().debug_read(kFlashRegs + reg, reinterpret_cast<uint8_t *>(&v), 4);
  return v;
}

bool GdbServer::fpec_unlock() {
  if (fpec_read(kFlashCr) & kCrLock) {
    fpec_write(kFlashKeyr, 0x45670123u);
    fpec_write(kFlashKeyr, 0xCDEF89ABu);
  }
  return !(fpec_read(kFlashCr) & kCrLock);
}

// The flash controller's status after an operation the debug port started (it is complete):
// true without PGERR or WRPRTERR, and the flags cleared for the next.
bool GdbServer::fpec_done() {
  const uint32_t sr = fpec_read(kFlashSr);
  fpec_write(kFlashSr, sr & (kSrEop | kSrErrors));
  return (sr & (kSrBsy | kSrErrors)) == 0;
}

bool GdbServer::flash_erase_page(uint32_t addr) {
  if (!fpec_unlock()) return false;
  fpec_write(kFlashCr, kCrPer);
  fpec_write(kFlashAr, addr);
  fpec_write(kFlashCr, kCrPer | kCrStrt);
  const bool ok = fpec_done();
  fpec_write(kFlashCr, 0);
  return ok;
}

bool GdbServer::flash_program(uint32_t addr, std::string data) {
  if (!fpec_unlock()) return false;
  // Half-words: a range that starts or ends inside one keeps the other byte erased.
  if (addr & 1u) {
    data.insert(data.begin(), '\xff');
    --addr;
  }
  if (data.size() & 1u) data.push_back('\xff');
  fpec_write(kFlashCr, kCrPg);
  bool ok = true;
  for (size_t i = 0; ok && i < data.size(); i += 2) {
    ok = board_.cpu().debug_write(addr + static_cast<uint32_t>(i),
                                  reinterpret_cast<const uint8_t *>(data.data() + i), 2) &&
         fpec_done();
  }
  fpec_write(kFlashCr, 0);
  return ok;
}

std::vector<std::string> GdbServer::handle(const std::string &payload) {
  using rsp::Op;
  std::vector<std::string> out;
  const rsp::Request q = rsp::parse_request(payload);
  Cpu &c = board_.cpu();
  std::string reply;
  switch (q.op) {
    case Op::kUnsupported:
      break;
    case Op::kMalformed:
      reply = "E16";
      break;
    case Op::kSupported:
      reply = "PacketSize=" + hex8(kPacketSize) +
              ";qXfer:features:read+;qXfer:memory-map:read+;vContSupported+";
      break;
    case Op::kHaltReason:
      reply = stop_reply(kSigTrap);
      break;
    case Op::kReadRegs:
      reply = read_registers();
      break;
    case Op::kWriteRegs:
      for (uint32_t i = 0; i * 4 + 4 <= q.data.size() && i < rsp::kRegCount; ++i) {
        uint32_t v;
        std::memcpy(&v, q.data.data() + static_cast<size_t>(i) * 4, 4);
        write_register(i, v);
      }
      reply = "OK";
      break;
    case Op::kReadReg:
      reply = q.value < rsp::kRegCount ? rsp::reg_hex(read_register(q.value)) : "E16";
      break;
    case Op::kWriteReg: {
      uint32_t v;
      std::memcpy(&v, q.data.data(), 4);
      reply = write_register(q.value, v) ? "OK" : "E16";
      break;
    }
    case Op::kReadMem: {
      std::string buf(q.len, '\0');
      reply = c.debug_read(q.addr, reinterpret_cast<uint8_t *>(buf.data()), q.len)
                  ? rsp::to_hex(buf)
                  : "E14";  // EFAULT: nothing answers there
      break;
    }
    case Op::kWriteMem:
      reply = c.debug_write(q.addr, reinterpret_cast<const uint8_t *>(q.data.data()), q.len)
                  ? "OK"
                  : "E14";
      break;
    case Op::kContinue:
    case Op::kStep:
      reply = resume(q.op == Op::kStep, q.has_addr, q.addr, out);
      if (reply.empty()) return out;  // the stop reply comes when the core stops
      break;
    case Op::kVContQuery:
      reply = "vCont;c;C;s;S";
      break;
    case Op::kInsertPoint:
      reply = insert_point(q.value, q.addr, q.len);
      break;
    case Op::kRemovePoint:
      reply = remove_point(q.value, q.addr, q.len);
      break;
    case Op::kDetach:
      out.push_back("OK");
      close_after_ = "detached";
      return out;
    case Op::kKill:
      exit_ = true;
      hold();
      close_after_ = "killed the run";
      out.push_back("OK");
      return out;
    case Op::kXfer: {
      const std::string &doc = q.annex == "memory-map"            ? rsp::memory_map_xml()
                               : q.annex == "features:target.xml" ? rsp::target_xml()
                                                                  : std::string();
      if (doc.empty()) {
        reply = "E00";
      } else if (q.addr >= doc.size()) {
        reply = "l";
      } else {
        const size_t n =
            std::min<size_t>(std::min<uint32_t>(q.len, rsp::kMaxRead), doc.size() - q.addr);
        reply = (q.addr + n < doc.size() ? "m" : "l") + doc.substr(q.addr, n);
      }
      break;
    }
    case Op::kMonitor:
      reply = monitor(q.data, out);
      break;
    case Op::kFlashErase: {
      const bool ok = q.addr >= kFlashBase && q.len <= kFlashSize &&
                      q.addr - kFlashBase <= kFlashSize - q.len &&
                      (q.addr - kFlashBase) % rsp::kFlashPage == 0 && q.len % rsp::kFlashPage == 0;
      bool done = ok;
      for (uint32_t page = 0; done && page < q.len; page += rsp::kFlashPage) {
        done = flash_erase_page(q.addr + page);
      }
      if (ok) flash_written_ = true;
      reply = !ok ? "E16" : done ? "OK" : "E05";  // EIO: the controller refused
      break;
    }
    case Op::kFlashWrite: {
      const bool ok =
          q.addr >= kFlashBase && q.len <= kFlashSize && q.addr - kFlashBase <= kFlashSize - q.len;
      const bool done = ok && flash_program(q.addr, q.data);
      if (ok) flash_written_ = true;
      reply = !ok ? "E16" : done ? "OK" : "E05";
      break;
    }
    case Op::kFlashDone:
      fpec_write(kFlashCr, kCrLock);
      if (flash_written_) {
        // The image in flash is not the ELF the board loaded: stop fast-forwarding through the
        // old image's HAL_Delay, whose address range may now hold other code.
        c.set_wait_function(0, 0);
        flash_written_ = false;
      }
      reply = "OK";
      break;
    case Op::kThreadFirst:
      reply = "m1";
      break;
    case Op::kThreadNext:
      reply = "l";
      break;
    case Op::kCurrentThread:
      reply = "QC1";
      break;
    case Op::kSetThread:
    case Op::kThreadAlive:
    case Op::kOk:
      reply = "OK";
      break;
    case Op::kAttached:
      reply = "1";
      break;
  }
  out.push_back(reply);
  return out;
}

}  // namespace vboard
