// What a person watching the board wants to know at one moment: each axis's pulse rate,
// direction, position and output, the end switches, the firmware's mode, the last command
// frame on the bus, the start line and a halt. Shared by the web bench and any status line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vboard/axis_positions.h"
#include "vboard/board.h"

namespace vboard::http {

// What TIM4 makes of one channel: no output, pulses, or an enabled channel whose compare value
// lies beyond the period another axis set, so its pin sits high without a pulse.
enum class Output { kStopped, kRunning, kHeld };
const char *output_name(Output o);

struct AxisState {
  double rate_hz = 0;      // from the last interval between step pulses; 0 once quiet
  bool dir_level = false;  // the direction line's level
  const char *direction = "";
  int64_t position = 0;  // steps since the recording began (X + forward, Y + left)
  Output output = Output::kStopped;
};

struct SwitchState {
  int pin = 0;  // port B
  const char *name = "";
  bool engaged = false;  // input low
};

// The firmware's command fields, read from its globals by symbol.
struct FirmwareFields {
  int32_t mode = 0, leg = 0, x = 0, y = 0, hz = 0;
};

struct LastFrame {
  CanFrame frame;
  Picos end = 0;  // its last bit on the wire
};

struct BoardState {
  Picos now = 0;
  AxisState x, y;
  SwitchState switches[4];                 // X forward, X backward, Y left, Y right
  std::optional<FirmwareFields> firmware;  // none when the image lacks the symbols
  uint64_t frames_received = 0;            // by the controller, every identifier
  uint64_t command_frames = 0;             // command frames that have ended on the bus
  std::optional<LastFrame> last_command;
  bool start_level = false;
  std::optional<Picos> start_raised;  // the start line's first rise since the last reset
  Picos last_reset = 0;               // the chip's last reset after power-on, 0 if none
  bool halted = false;
  HaltInfo halt;
  // A debugger holds the core halted while time passes (a live run); TIM4 stands with it
  // only when DBGMCU_CR.DBG_TIM4_STOP is set.
  bool debug_halted = false;
  bool tim4_stopped = false;
};

// Records what the board itself does not keep: the signed step count of each axis (through
// AxisPositions) and the command frames put on the bus. Listens from construction on; its records
// live in shared state that the board's callbacks hold, so they stay valid however long the board
// lives.
class BoardWatch {
 public:
  explicit BoardWatch(Board &board);
  BoardState state() const;

 private:
  struct Records;
  Board &board_;
  AxisPositions positions_;
  std::shared_ptr<Records> records_;
};

// The mode byte's meaning, as the controller acts on it.
const char *mode_name(int32_t mode);
// A command frame's fields under the CAN database's signal names.
nlohmann::json decode_command_signals(const CanFrame &f);
// The snapshot as the page's JSON.
nlohmann::json state_json(const BoardState &s);

}  // namespace vboard::http
