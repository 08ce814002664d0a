// Replaying a capture: where a log timed from its first frame starts on the board, and the
// command frames of a log that went by before the controller listened.
#pragma once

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

// Command frames (standard identifier 0x10) of a log that were offered while the controller
// was not taking part in the bus (before its set-up, during a reset, with the bus stuck): not
// acknowledged, so the sender repeats them until the controller takes one.
class EarlyCommands {
 public:
  // Called as the log's frame is offered to the bus.
  void offered(const Board &board, const TimedFrame &f);
  // One warning for each of the first few, then one for the rest; none when there was none.
  std::vector<std::string> warnings(const std::string &log) const;

 private:
  struct Early {
    int line;
    Picos at;
  };
  std::vector<Early> early_;
  uint64_t more_ = 0;
};

}  // namespace vboard::cli
