// The `vboard` runner's live options (--live, --socketcand, --can-iface, --http) and debugger
// options (--gdb, --gdb-run), and the session that sets up their front-ends around the board and
// runs it.
#pragma once

#include <string>

#include "gdb_server.h"
#include "http_service.h"
#include "jtag_server.h"
#include "vboard/board.h"

namespace CLI {
class App;
}

namespace vboard::cli {

struct LiveArgs {
  bool live = false;
  std::string socketcand;  // "[ADDR:]PORT", empty for none
  std::string can_iface;   // empty for none
  bool gdb = false;        // a GDB server, paced with --live, as fast as it runs without
  GdbServer::Options gdb_options;
  std::string http;        // "[ADDR:]PORT" of the web bench, empty for none
  std::string record_can;  // candump log of every frame on the bus, empty for none
  std::string jtag;        // "[ADDR:]PORT" of the JTAG port (remote_bitbang), empty for none
  // The word after a bare --gdb when it names an image (FIRMWARE.elf): the caller's image.
  std::string gdb_image;
  bool any() const {
    return live || !socketcand.empty() || !can_iface.empty() || gdb || !http.empty() ||
           !record_can.empty() || !jtag.empty();
  }
};

// Declares the live and debugger options on `app`, each value checked as it is read (throws
// ParseError on a bad one) and stored in *out.
void add_live_options(CLI::App &app, LiveArgs *out);

// "[ADDR:]PORT" as an address (127.0.0.1 when none is given) and a port; throws ParseError.
void parse_listen_address(const std::string &text, std::string *address, uint16_t *port);

// Runs the board with the front-ends asked for, until `end` (when has_end), SIGINT, SIGTERM or
// the debugger's kill: in real time with --live, as fast as it runs for a debugger alone. Prints
// where the server listens and, at the end, the run's timing on stderr. Throws ParseError for an
// option that cannot be used and std::runtime_error when a front-end cannot start.
void run_live_session(Board &board, const LiveArgs &args, bool has_end, Picos end);

}  // namespace vboard::cli
