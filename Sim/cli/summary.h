// The end-of-run report of the `vboard` runner: per-axis pulses, direction and rate, the start
// line, the bus, whether and where the firmware halted, and input the run never reached.
#pragma once

#include <string>
#include <vector>

#include "vboard/board.h"

namespace vboard::cli {

// What the run made of addresses the board does not model: how many accesses, and the first.
std::string unmodelled_line(const UnmodelledAccess &u);

// Lines the runner adds at the end (warnings about input past the end of the run, say).
std::string run_summary(const Board &board, const std::vector<std::string> &notes = {});

}  // namespace vboard::cli
