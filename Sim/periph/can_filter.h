// The bxCAN acceptance filter banks: which FIFO a frame goes to and the filter match index
// (FMI) it carries, from the 14 banks' mode, scale, FIFO assignment and activation bits.
#pragma once

#include <cstdint>

#include "vboard/soc_types.h"

namespace vboard {

constexpr int kCanFilterBanks = 14;

struct CanFilterBanks {
  uint32_t fm1r = 0;   // 1 = identifier list, 0 = identifier mask
  uint32_t fs1r = 0;   // 1 = one 32-bit filter, 0 = two 16-bit filters
  uint32_t ffa1r = 0;  // 1 = FIFO 1
  uint32_t fa1r = 0;   // 1 = active
  uint32_t fr[kCanFilterBanks][2] = {};
};

struct CanFilterMatch {
  bool accepted = false;
  int fifo = 0;
  uint32_t fmi = 0;
};

CanFilterMatch can_filter_match(const CanFilterBanks &b, const CanFrame &f);

}  // namespace vboard
