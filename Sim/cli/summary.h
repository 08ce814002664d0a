// The end-of-run report of the `vboard` runner: per-axis pulses, direction and rate, the start
// line, and whether and where the firmware halted.
#pragma once

#include <string>

#include "vboard/board.h"

namespace vboard::cli {

std::string run_summary(const Board &board);

}  // namespace vboard::cli
