// Wiring of the live front-ends: every frame that enters the board's bus from one of them is
// injected at the current emulated time and reaches all the others, as on one shared bus.
#include "live_session.h"

#include <arpa/inet.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <CLI/CLI.hpp>

#include "can_iface.h"
#include "can_record.h"
#include "inputs.h"
#include "live.h"
#include "server.h"

namespace vboard::cli {
namespace {

CanFrame to_board(const socketcand::Frame &f) {
  CanFrame c;
  c.id = f.id;
  c.extended = f.extended;
  c.dlc = f.len;
  std::memcpy(c.data, f.data, f.len);
  return c;
}

socketcan::RawFrame to_raw(const socketcand::Frame &f) {
  socketcan::RawFrame r;
  r.id = f.id;
  r.extended = f.extended;
  r.len = f.len;
  std::memcpy(r.data, f.data, f.len);
  return r;
}

}  // namespace

namespace {

// "[ADDR:]PORT" of --jtag, with the refusal naming that option.
void jtag_listen_address(const std::string &text, std::string *address, uint16_t *port) {
  try {
    parse_listen_address(text, address, port);
  } catch (const ParseError &e) {
    std::string why = e.what();
    const std::string prefix = "--socketcand";
    if (why.rfind(prefix, 0) == 0) why = "--jtag" + why.substr(prefix.size());
    throw ParseError(why);
  }
  in_addr ip{};
  if (*address != "localhost" && inet_pton(AF_INET, address->c_str(), &ip) != 1)
    throw ParseError("--jtag: '" + *address + "' is not an IPv4 address");
}

}  // namespace

void add_live_options(CLI::App &app, LiveArgs *out) {
  app.add_flag("--live", out->live);
  app.add_option("--socketcand", out->socketcand)->each([](const std::string &v) {
    std::string address;
    uint16_t port = 0;
    parse_listen_address(v, &address, &port);
  });
  app.add_option("--can-iface", out->can_iface);
  // The address is optional: 127.0.0.1:3333 when the next word is an option or the image,
  // so a word that names an ELF file goes back to the caller as the image.
  app.add_option_function<std::vector<std::string>>(
         "--gdb",
         [out](const std::vector<std::string> &words) {
           out->gdb = true;
           if (words.empty() || words.back().empty()) return;
           const std::string &v = words.back();
           if (v.size() > 4 && v.compare(v.size() - 4, 4, ".elf") == 0) {
             out->gdb_image = v;
             return;
           }
           const std::size_t colon = v.rfind(':');
           const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
           if (colon != std::string::npos && colon > 0) out->gdb_options.host = v.substr(0, colon);
           if (port.empty() || port.size() > 5 ||
               port.find_first_not_of("0123456789") != std::string::npos ||
               std::stoul(port) > 65535)
             throw ParseError("--gdb: '" + v + "' is not [ADDR:]PORT");
           out->gdb_options.port = static_cast<uint16_t>(std::stoul(port));
         })
      ->expected(0, 1);
  app.add_option("--http", out->http)->each([](const std::string &v) {
    try {
      (void)http::parse_listen_address(v);
    } catch (const http::ListenError &e) {
      throw ParseError(std::string("--http: ") + e.what());
    }
  });
  app.add_option("--record-can", out->record_can)->each([](const std::string &v) {
    if (v.empty()) throw ParseError("--record-can needs a file name");
  });
  app.add_option("--jtag", out->jtag)->each([](const std::string &v) {
    std::string address;
    uint16_t port = 0;
    jtag_listen_address(v, &address, &port);
  });
  app.add_flag_callback("--gdb-run", [out] {
    out->gdb = true;
    out->gdb_options.start_halted = false;
  });
}

void parse_listen_address(const std::string &text, std::string *address, uint16_t *port) {
  const std::size_t colon = text.rfind(':');
  const std::string port_text = colon == std::string::npos ? text : text.substr(colon + 1);
  *address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port_text) > 65535) {
    throw ParseError("--socketcand: port '" + port_text +
                     "' is not a number from 0 to 65535 (0: one the system chooses)");
  }
  if (address->empty()) throw ParseError("--socketcand: empty address before ':'");
  *port = static_cast<uint16_t>(std::stoul(port_text));
}

namespace {

// A front-end that cannot listen where it was told is a bad argument like any other (exit 2),
// said in the option's name with the way out.
std::string listen_refusal(const std::string &option, const std::string &why) {
  std::string text = why;
  const std::string bare = option.substr(2);  // a server's own name for itself
  if (text.rfind(bare + ": ", 0) == 0) text.erase(0, bare.size() + 2);
  if (text.rfind(option + ": ", 0) != 0) text = option + ": " + text;
  if (text.find("cannot listen") != std::string::npos)
    text += " (port 0 lets the system pick a free one: " + option + " 0)";
  return text;
}

constexpr Picos kRefused = UINT64_MAX;
constexpr Picos kMaxBacklog = ms(200);

// Frames from the front-ends take turns on the wire: two that arrive in one read (a stop and a
// scan sent back to back) start one after the other, as the second sender would wait for the
// bus to go idle, instead of on top of each other. Each is offered on a whole microsecond, the
// finest time a candump log holds, by an event that offers it then, just as a plain run offers
// the frames of its log: a recording of the live run (--record-can) replays in a plain run
// block for block.
class BusTurns {
 public:
  explicit BusTurns(Board &board) : board_(board) {}
  // When the frame starts, or kRefused while the frames waiting for the wire would keep it
  // busy for longer than kMaxBacklog (a sender far above what 500 kbit/s carries).
  // When the last frame put ends on the wire.
  Picos busy_until() const { return free_at_; }
  Picos put(const CanFrame &f) {
    if (free_at_ > board_.now() + kMaxBacklog) return kRefused;
    const Picos at = whole_us_at_or_after(std::max(board_.now(), free_at_));
    free_at_ = at + Board::can_frame_span(f);
    Board &board = board_;
    board_.scheduler().schedule(at, [&board, f] { board.inject_can_frame(board.now(), f); });
    return at;
  }

 private:
  static Picos whole_us_at_or_after(Picos t) { return (t + us(1) - 1) / us(1) * us(1); }
  Board &board_;
  Picos free_at_ = 0;
};

}  // namespace

void run_live_session(Board &board, const LiveArgs &args, bool has_end, Picos end) {
  if (!args.live && (!args.socketcand.empty() || !args.can_iface.empty() || !args.http.empty() ||
                     !args.record_can.empty())) {
    const char *which = !args.socketcand.empty()  ? "--socketcand"
                        : !args.can_iface.empty() ? "--can-iface"
                        : !args.http.empty()      ? "--http"
                                                  : "--record-can";
    throw ParseError(std::string(which) + " needs --live: the bus's other nodes run in real time");
  }
  std::unique_ptr<CanRecorder> recorder;
  if (!args.record_can.empty()) {
    try {
      recorder = std::make_unique<CanRecorder>(board, args.record_can);
    } catch (const std::runtime_error &e) {
      throw ParseError(e.what());
    }
  }
  BusTurns turns(board);
  std::unique_ptr<socketcand::Server> server;
  std::unique_ptr<CanIface> iface;
  std::vector<Service *> services;
  if (!args.socketcand.empty()) {
    socketcand::ServerOptions so;
    parse_listen_address(args.socketcand, &so.address, &so.port);
    try {
      server =
          std::make_unique<socketcand::Server>(so, [&turns, &iface](const socketcand::Frame &f) {
            const Picos at = turns.put(to_board(f));
            if (at == kRefused) return socketcand::Server::kBusBusy;
            if (iface) iface->send(to_raw(f));
            return static_cast<uint64_t>(at / us(1));
          });
    } catch (const std::runtime_error &e) {
      throw ParseError(listen_refusal("--socketcand", e.what()));
    }
    std::fprintf(stderr, "vboard: socketcand server listening on %s (bus can0)\n",
                 server->where().c_str());
    if (so.address.rfind("127.", 0) != 0) {
      std::fprintf(stderr,
                   "vboard: note: %s is reachable from other machines and socketcand has no "
                   "authentication: anyone who reaches it can drive the motors\n",
                   so.address.c_str());
    }
    services.push_back(server.get());
  }
  if (!args.can_iface.empty()) {
    iface =
        std::make_unique<CanIface>(args.can_iface, [&turns, &server](const socketcan::RawFrame &r) {
          CanFrame c;
          c.id = r.id;
          c.extended = r.extended;
          c.remote = r.remote;
          c.dlc = r.len;
          std::memcpy(c.data, r.data, r.len);
          const Picos at = turns.put(c);
          if (at == kRefused) return;
          if (server && !r.remote) {
            socketcand::Frame f;
            f.id = r.id;
            f.extended = r.extended;
            f.len = r.len;
            std::memcpy(f.data, r.data, r.len);
            server->broadcast(f, at / us(1));
          }
        });
    std::fprintf(stderr, "vboard: on SocketCAN interface %s\n", args.can_iface.c_str());
    services.push_back(iface.get());
  }
  std::unique_ptr<GdbServer> debugger;
  if (args.gdb) {
    try {
      debugger = std::make_unique<GdbServer>(board, args.gdb_options);
    } catch (const std::runtime_error &e) {
      throw ParseError(listen_refusal("--gdb", e.what()));
    }
    if (args.gdb_options.host != "127.0.0.1" && args.gdb_options.host != "localhost") {
      std::fprintf(stderr,
                   "vboard: warning: the GDB server has no authentication and accepts any "
                   "debugger that reaches %s\n",
                   args.gdb_options.host.c_str());
    }
    // What the core does is said once, here; the JTAG port's line below leaves it out.
    std::fprintf(stderr, "vboard: GDB server listening on %s:%u (%s)\n", debugger->host().c_str(),
                 debugger->port(),
                 !args.gdb_options.start_halted ? "running"
                 : args.jtag.empty()
                     ? "halted at the reset handler, waiting for the debugger"
                     : "halted at the reset handler, waiting for a debugger here or on the JTAG "
                       "port");
    services.push_back(debugger.get());
  }
  std::unique_ptr<jtag::JtagServer> probe_port;
  if (!args.jtag.empty()) {
    jtag::JtagServer::Options jo;
    jtag_listen_address(args.jtag, &jo.host, &jo.port);
    try {
      probe_port = std::make_unique<jtag::JtagServer>(board, jo);
    } catch (const std::runtime_error &e) {
      throw ParseError(listen_refusal("--jtag", e.what()));
    }
    std::fprintf(stderr, "vboard: JTAG port (OpenOCD remote_bitbang) listening on %s:%u%s\n",
                 probe_port->host().c_str(), probe_port->port(), debugger ? "" : "; the core runs");
    if (jo.host.rfind("127.", 0) != 0 && jo.host != "localhost") {
      std::fprintf(stderr,
                   "vboard: warning: the JTAG port has no authentication and gives whoever "
                   "reaches %s the whole chip\n",
                   jo.host.c_str());
    }
    services.push_back(probe_port.get());
  }
  std::unique_ptr<http::HttpService> web;
  if (!args.http.empty()) {
    try {
      http::HttpOptions ho;
      // The page's frames take their turn on the wire and reach the other front-ends as a
      // client's do.
      ho.send_frame = [&turns, &server, &iface](const CanFrame &c) {
        const Picos at = turns.put(c);
        if (at == kRefused) return at;
        socketcand::Frame f;
        f.id = c.id;
        f.extended = c.extended;
        f.len = c.dlc;
        std::memcpy(f.data, c.data, c.dlc);
        if (server) server->broadcast(f, at / us(1));
        if (iface) iface->send(to_raw(f));
        return at;
      };
      web = std::make_unique<http::HttpService>(board, http::parse_listen_address(args.http), ho);
    } catch (const http::ListenError &e) {
      throw ParseError(listen_refusal("--http", e.what()));
    }
    std::fprintf(stderr, "vboard: web bench at %s\n", web->url().c_str());
    services.push_back(web.get());
  }
  std::fflush(stderr);

  install_stop_signals();
  LiveOptions o;
  o.paced = args.live;
  o.has_end = has_end;
  o.end = end;
  o.stdin_switches = true;
  o.frames_until = [&turns] { return turns.busy_until(); };
  o.status = isatty(STDOUT_FILENO) ? stdout : nullptr;
  const LiveReport r = run_live(board, o, services);
  std::fprintf(stderr, "vboard: %s\n", report_text(r).c_str());
  if (recorder) recorder->close();
}

}  // namespace vboard::cli
