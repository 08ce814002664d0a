// Where each axis stands, in steps, counted from the step and direction pins as the board
// changes them: X forward and Y left count positive, as the plot draws them.
#pragma once

#include <cstdint>
#include <memory>

#include "vboard/board.h"

namespace vboard {

class AxisPositions {
 public:
  // Counts from the pins' levels at construction on. The board's pin callback holds its own
  // share of the counts, so they stay valid however long the board lives.
  explicit AxisPositions(Board &board);
  int64_t x() const { return counts_->x; }
  int64_t y() const { return counts_->y; }

 private:
  struct Counts {
    int64_t x = 0, y = 0;
    bool x_forward = false, y_right = false;  // the direction line's level at each step edge
  };
  std::shared_ptr<Counts> counts_;
};

}  // namespace vboard
