// The unpaced run loop of `vboard` with front-ends attached: slices of emulated time, with the
// services' descriptors polled between them.
#pragma once

#include <vector>

#include "vboard/board.h"
#include "vboard/service.h"

namespace vboard::cli {

// Emulated time without an end (a run that lasts until a service ends it).
constexpr Picos kForever = ~Picos{0};

// Runs the board until `until` or until a service wants the run to end. While any service holds
// the core halted no emulated time passes and the loop only waits on the descriptors.
void serve_board(vboard::Board &board, const std::vector<vboard::Service *> &services,
                 vboard::Picos until);

}  // namespace vboard::cli
