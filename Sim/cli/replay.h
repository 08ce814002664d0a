// Replaying a capture: where a log timed from its first frame starts on the board, and the
// command frames of a log that went by before the controller listened.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inputs.h"
#include "vboard/board.h"

namespace vboard::cli {

// The start line's first rise on `probe` (a board with the image loaded and the run's inputs
// other than frames applied), run from where it stands to at most `limit`, with a warm reset
// at each of `resets` on the way. The firmware raises the line once its set-up is done, the
// controller taking part in the bus by then: frames from there on reach the firmware.
std::optional<Picos> start_line_rise(Board &probe, const std::vector<Picos> &resets, Picos limit);

// Where a capture timed from its first frame puts that frame when nothing else places it: one
// frame's time after the start line's rise.
Picos replay_start(Picos rise, const CanFrame &first);

// Command frames (standard identifier 0x10) of a log offered while the controller was not
// taking part in the bus (before its set-up, during a reset, with the bus stuck). Alone with
// the sender, the controller's missing acknowledgement makes the sender repeat such a frame
// until the controller takes it, late; with other nodes acknowledging it goes through at
// once and the firmware never sees it. Each is followed to the attempt that went through.
class EarlyCommands {
 public:
  // Follows the frames the board's bus sends from here on.
  explicit EarlyCommands(Board &board);
  // Called as the log's frame is offered to the bus.
  void offered(const Board &board, const TimedFrame &f);
  // One warning for each of the first few, then one for the rest; none when there was none.
  std::vector<std::string> warnings(const std::string &log) const;

 private:
  struct Early {
    int line;
    CanFrame frame;
    Picos offered;
    bool through = false;  // an attempt went through ...
    bool seen = false;     // ... with the controller listening
    Picos through_at = 0;
  };
  void sent(const Board &board, const CanFrame &f, Picos start);
  // Shared with the board's callback, which may outlive this object.
  std::shared_ptr<std::vector<Early>> early_ = std::make_shared<std::vector<Early>>();
};

}  // namespace vboard::cli
