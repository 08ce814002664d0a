// Acceptance filtering as the bxCAN does it. Filter numbers run per FIFO across the banks in
// order, inactive banks included; among several matches a 32-bit filter beats a 16-bit one,
// list mode beats mask mode, and then the lower number wins.
#include "can_filter.h"

namespace vboard {

namespace {

// The frame's identifier laid out like a 32-bit filter register (and like RIxR).
uint32_t word32(const CanFrame &f) {
  uint32_t rtr = f.remote ? 2u : 0u;
  return f.extended ? (f.id << 3) | 4u | rtr : (f.id << 21) | rtr;
}

// ...and like one half of a 16-bit filter register: STID, RTR, IDE, EXID[17:15].
uint32_t word16(const CanFrame &f) {
  uint32_t rtr = f.remote ? 0x10u : 0u;
  if (!f.extended) return (f.id << 5) | rtr;
  return ((f.id >> 18) << 5) | rtr | 0x8u | ((f.id >> 15) & 7u);
}

// How many filter numbers a bank occupies.
uint32_t numbers_in(bool list, bool wide) {
  return (wide ? 1u : 2u) * (list ? 2u : 1u);
}

}  // namespace

CanFilterMatch can_filter_match(const CanFilterBanks &b, const CanFrame &f) {
  const uint32_t w32 = word32(f), w16 = word16(f);
  uint32_t next_number[2] = {0, 0};
  CanFilterMatch best;
  int best_rank = 0x7FFFFFFF;  // (scale, mode, bank, position), lower is better
  for (int bank = 0; bank < kCanFilterBanks; ++bank) {
    uint32_t bit = 1u << bank;
    bool list = b.fm1r & bit, wide = b.fs1r & bit;
    int fifo = (b.ffa1r & bit) ? 1 : 0;
    uint32_t first = next_number[fifo];
    next_number[fifo] += numbers_in(list, wide);
    if (!(b.fa1r & bit)) continue;
    const uint32_t r1 = b.fr[bank][0], r2 = b.fr[bank][1];
    int hit = -1;  // position within the bank of the first matching filter
    if (wide && list) {
      hit = w32 == r1 ? 0 : w32 == r2 ? 1 : -1;
    } else if (wide) {
      hit = ((w32 ^ r1) & r2) == 0 ? 0 : -1;
    } else if (list) {
      const uint32_t ids[4] = {r1 & 0xFFFFu, r1 >> 16, r2 & 0xFFFFu, r2 >> 16};
      for (int i = 0; i < 4 && hit < 0; ++i) {
        if (w16 == ids[i]) hit = i;
      }
    } else {
      if (((w16 ^ r1) & (r1 >> 16) & 0xFFFFu) == 0) {
        hit = 0;
      } else if (((w16 ^ r2) & (r2 >> 16) & 0xFFFFu) == 0) {
        hit = 1;
      }
    }
    if (hit < 0) continue;
    int rank = ((wide ? 0 : 1) << 12) | ((list ? 0 : 1) << 11) | (bank << 4) | hit;
    if (rank < best_rank) {
      best_rank = rank;
      best.accepted = true;
      best.fifo = fifo;
      best.fmi = first + static_cast<uint32_t>(hit);
    }
  }
  return best;
}

}  // namespace vboard
