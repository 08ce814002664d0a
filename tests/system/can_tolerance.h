// How far the board's oscillator may be off before a frame is lost: each frame's limit as its
// first failure scanning outward from 0, and a search for the frames that set the limits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vboard/soc_types.h"

namespace cantol {

// A frame goes through between a sender off by sender_error and a receiver with this BTR on a
// 32 MHz APB1 off by hsi_error.
bool received(const vboard::CanFrame &f, uint32_t btr, double hsi_error, double sender_error);

// The first HSI error of this sign, scanning outward from `from` (0: the frame's limit) in
// `step`, at which the frame fails; `stop` (positive) when none fails before it.
double first_failure(const vboard::CanFrame &f, uint32_t btr, int sign, double sender_error,
                     double step, double stop, double from = 0);

struct Found {
  vboard::CanFrame frame;
  double limit;  // its first failure, signed
};

// Candidates for the least tolerant frames on one side (sign -1: a slow board), from a
// search that follows the two ways a frame is lost: a slow receiver whose sample point falls
// more than BS2 behind between resynchronising edges (long stretches of edges 10 bits apart),
// and a fast receiver whose ACK covers the sender's sample of the CRC delimiter (a lead built
// up since the CRC's last edge). `budget` frames are scored against a model of that drift and
// the best are tried on the bus, with the `known` least tolerant frames of earlier searches.
// Deterministic (seeded).
std::vector<vboard::CanFrame> search_pool(uint32_t btr, int sign, int budget, size_t size,
                                          const std::vector<vboard::CanFrame> &known);

// The `keep` least tolerant of the pool with this sender, each with its first failure.
std::vector<Found> least_tolerant(const std::vector<vboard::CanFrame> &pool, uint32_t btr, int sign,
                                  double sender_error, size_t keep);

// The frame as candump writes it (1DF47952#7CE0F0F0C1E083F0, 010#R), and back.
std::string frame_text(const vboard::CanFrame &f);
vboard::CanFrame parse_frame(const std::string &text);

}  // namespace cantol
