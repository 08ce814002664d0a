// Where a finished frame goes besides stdout: a SocketCAN interface, a socketcand server or a
// candump log file.
#pragma once

#include <cstdint>
#include <string>

#include "mcframe/command_frame.h"

namespace mcframe {

// Sends one standard data frame on a SocketCAN raw socket bound to iface. Returns an error
// text naming the interface, empty on success.
std::string send_on_socketcan(const std::string &iface, uint32_t id, const Frame &data);

// True for a `--send` target of the form socketcand:HOST:PORT.
bool is_socketcand_target(const std::string &target);

// Why a socketcand:HOST:PORT target is malformed (no host, no port, a port out of 1..65535);
// empty when its form is right.
std::string socketcand_target_error(const std::string &target);

// Sends one standard data frame to a socketcand server (the virtual board's
// `--socketcand PORT`, or socketcand in front of a real bus), target "socketcand:HOST:PORT":
// the handshake, raw mode, one send. Returns an error text naming the server, empty on success.
std::string send_on_socketcand(const std::string &target, uint32_t id, const Frame &data);

// Appends line plus a newline to the file at path (created when missing) in one write, so
// two tools logging into one file never interleave inside a line. Returns an error text
// naming the file, empty on success.
std::string append_line(const std::string &path, const std::string &line);

}  // namespace mcframe
