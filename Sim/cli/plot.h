// The motion plot of the `vboard` runner: each axis's position and pulse rate over time, with
// the end switches' engaged spans and the start line's rise, as a self-contained SVG picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vboard/board.h"

namespace vboard::cli {

// A rising edge on an axis's step pin and the step it made: +1 or -1 by the direction level.
struct StepEdge {
  Picos t = 0;
  int delta = 1;
};

// A stretch of time during which an end switch was engaged (its input low).
struct Span {
  Picos from = 0;
  Picos to = 0;
};

// What the plot shows of a run from power-on (time 0) to `end`.
struct MotionTrace {
  Picos end = 0;
  std::vector<StepEdge> x;                           // + forward (PB13 set), - backward
  std::vector<StepEdge> y;                           // + left (PB15 reset), - right
  std::vector<Span> forward, backward, left, right;  // PB9, PB0, PB8, PB1 engaged
  bool start_raised = false;
  Picos start_rise = 0;  // first rise of the start line PB14
};

// The axis position at the end of each bin of width `bin` from 0 to `end` (the last bin may be
// shorter): the sum of the deltas of every edge up to there.
std::vector<int64_t> position_per_bin(const std::vector<StepEdge> &edges, Picos end, Picos bin);

// The pulse rate in pulses/s over each bin: each interval between two consecutive rising edges
// runs at 1/interval, the last edge is followed by one more interval like the one before it,
// and a bin gets the time average of that over its width. A steady train is exact in every bin
// it fills, up to the end of the run; before the first edge and once the train has stopped the
// rate is 0.
std::vector<double> rate_per_bin(const std::vector<StepEdge> &edges, Picos end, Picos bin);

// 10 ms, widened in steps of 10 ms for long runs so that a run has at most 2000 bins.
Picos plot_bin(Picos end);

// Where the plot goes when only a VCD path is given: the same path with .svg for .vcd.
std::string plot_path_beside(const std::string &vcd_path);

// Records the step, direction, start and switch pins through the board's pin-change callback,
// from their levels at construction on. The callback holds its own share of the recording, so
// it stays valid however long the board lives.
class MotionRecorder {
 public:
  explicit MotionRecorder(Board &board);
  // What was recorded up to the board's current time; a switch still engaged ends there.
  MotionTrace trace() const;

 private:
  struct State;
  Board &board_;
  std::shared_ptr<State> state_;
};

// The picture: for X and then Y, position in steps and pulse rate over time in seconds.
std::string motion_svg(const MotionTrace &trace, const std::string &title,
                       const std::string &subtitle);

}  // namespace vboard::cli
