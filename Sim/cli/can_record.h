// Recording a live run's bus (`--record-can FILE`): every frame that goes out on the board's
// bus, from any front-end, as a candump log line stamped with the emulated time it started,
// which `vboard --can FILE` replays.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "vboard/board.h"

namespace vboard::cli {

// One candump log line, "(1.250000) can0 010#0001780000000000" with a newline: a 3-digit id
// for a standard frame, 8 digits for an extended one, "#R" (with the DLC when it is not 0) for
// a remote frame. The stamp has six decimals, as candump writes it, when `at` is a whole
// microsecond, and twelve otherwise, so that the runner's parser reads back `at` exactly.
std::string candump_line(const CanFrame &f, Picos at, const std::string &iface = "can0");

class CanRecorder {
 public:
  // Opens (truncates) the file and records from now on; throws std::runtime_error naming the
  // file when it cannot be opened.
  CanRecorder(Board &board, const std::string &path);
  ~CanRecorder();
  CanRecorder(const CanRecorder &) = delete;
  CanRecorder &operator=(const CanRecorder &) = delete;

  // Writes out what is buffered and stops recording; throws std::runtime_error naming the file
  // when it could not be written.
  void close();

 private:
  struct State {
    std::FILE *file = nullptr;
    std::string path;
  };
  // Shared with the board's frame listener, which outlives the recorder and then writes nothing.
  std::shared_ptr<State> state_;
};

}  // namespace vboard::cli
