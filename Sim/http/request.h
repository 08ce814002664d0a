// The web bench's request bodies turned into what the board is to do: a command frame built by
// mcframe's own parser (so a refused field reads exactly as mcframe words it), an end switch
// change, or a reset. Pure: no board, no sockets; outside input stops here when it is wrong.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mcframe/command_frame.h"

namespace vboard::http {

struct Action {
  enum class Kind { kFrame, kSwitch, kReset };
  Kind kind = Kind::kFrame;
  mcframe::Frame frame{};          // kFrame: the eight data bytes for identifier 0x10
  std::vector<std::string> notes;  // kFrame: mcframe's hints (dead band, ties, leg 0)
  int pin = 0;                     // kSwitch: PB0, PB1, PB8 or PB9
  bool engaged = false;            // kSwitch: true pulls the input low
};

// An action, or the HTTP status and reason it was refused with.
struct Decoded {
  std::optional<Action> action;
  int status = 200;
  std::string error;
};

// Largest body the bench reads; anything longer is refused before it is parsed.
constexpr size_t kMaxBody = 4096;

// {"command": "jog", "x": 100, "y": 0}, {"command": "scan", "direction": "horizontal",
// "leg": "2.5s"}, {"command": "stop"}, {"command": "raw", "mode": 1, "leg": 50, "hz": 0}.
Decoded decode_command(const std::string &body);
// {"pin": "PB9", "engaged": true}
Decoded decode_switch(const std::string &body);
// An empty body or {}.
Decoded decode_reset(const std::string &body);

}  // namespace vboard::http
