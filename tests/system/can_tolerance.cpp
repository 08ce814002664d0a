// The tolerance of one frame to the receiver's clock error, and a search for the least
// tolerant frames.
#include "can_tolerance.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "can_bits.h"
#include "can_wire.h"
#include "vboard/scheduler.h"

namespace cantol {

using vboard::CanFrame;

bool received(const CanFrame &f, uint32_t btr, double hsi_error, double sender_error) {
  std::vector<vboard::CanNode> nodes(2);
  nodes[0].role = vboard::CanRole::kTransmitter;
  nodes[0].timing = vboard::CanBitTiming::nominal(500'000, sender_error);
  nodes[0].bits = vboard::can_stuff(vboard::can_frame_bits(f));
  nodes[1].timing = vboard::CanBitTiming::from_btr(btr, 32e6 * (1 + hsi_error));
  vboard::can_play_frame(vboard::us(10), nodes);
  return nodes[1].received && nodes[0].sent;
}

double first_failure(const CanFrame &f, uint32_t btr, int sign, double sender_error, double step,
                     double stop, double from) {
  for (int i = 1; from + i * step < stop; ++i) {
    const double e = sign * (from + i * step);
    if (!received(f, btr, e, sender_error)) return e;
  }
  return sign * stop;
}

std::string frame_text(const CanFrame &f) {
  char b[48];
  int n = std::snprintf(b, sizeof b, f.extended ? "%08X#" : "%03X#", static_cast<unsigned>(f.id));
  if (f.remote) {
    std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "R");
  } else {
    for (int i = 0; i < std::min<int>(f.dlc, 8); ++i)
      n += std::snprintf(b + n, sizeof b - static_cast<size_t>(n), "%02X", f.data[i]);
  }
  return b;
}

CanFrame parse_frame(const std::string &text) {
  CanFrame f;
  const size_t hash = text.find('#');
  f.extended = hash > 3;
  f.id = static_cast<uint32_t>(std::stoul(text.substr(0, hash), nullptr, 16));
  const std::string data = text.substr(hash + 1);
  if (data == "R") {
    f.remote = true;
    return f;
  }
  f.dlc = static_cast<uint8_t>(std::min<size_t>(data.size() / 2, 8));
  for (size_t i = 0; i < f.dlc; ++i)
    f.data[i] = static_cast<uint8_t>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
  return f;
}

namespace {

struct Rng {
  uint64_t x;
  uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
};

int id_bits(const CanFrame &f) {
  return f.extended ? 29 : 11;
}

// Bit i of the identifier and data, in wire order (the identifier's top bit first).
void set_bit(CanFrame &f, int i, bool v) {
  const int ids = id_bits(f);
  if (i < ids) {
    const uint32_t m = 1u << (ids - 1 - i);
    f.id = v ? f.id | m : f.id & ~m;
    return;
  }
  const int d = i - ids;
  const auto m = static_cast<uint8_t>(0x80u >> (d % 8));
  uint8_t &byte = f.data[d / 8];
  byte = static_cast<uint8_t>(v ? byte | m : byte & ~m);
}

bool get_bit(const CanFrame &f, int i) {
  const int ids = id_bits(f);
  if (i < ids) return (f.id >> (ids - 1 - i)) & 1u;
  const int d = i - ids;
  return (f.data[d / 8] >> (7 - d % 8)) & 1u;
}

// A frame whose identifier and data are runs of equal bits, mostly 4 and 5 long: with the
// stuff bits these give recessive-to-dominant edges 10 bits apart for long stretches, where a
// slow receiver's sample point drifts furthest; or, half the time, uniformly random bits (the
// CRC's tail, which decides how long a fast receiver leads at the ACK, is anyone's).
CanFrame candidate(Rng &rng) {
  CanFrame f;
  f.extended = rng.below(2) != 0;
  f.dlc = static_cast<uint8_t>(rng.below(9));
  const int n = id_bits(f) + 8 * f.dlc;
  const bool runs = rng.below(2) != 0;
  bool v = rng.below(2) != 0;
  int left = 0;
  for (int i = 0; i < n; ++i) {
    if (runs) {
      if (left == 0) {
        const int r = rng.below(20);
        left = r < 12 ? 5 : r < 17 ? 4 : 1 + rng.below(3);
        v = !v;
      }
      --left;
      set_bit(f, i, v);
    } else {
      set_bit(f, i, rng.below(2) != 0);
    }
  }
  return f;
}

// One to three bits flipped, or a run boundary moved by one bit.
CanFrame mutate(const CanFrame &f, Rng &rng) {
  CanFrame g = f;
  const int n = id_bits(g) + 8 * g.dlc;
  if (n == 0) return g;
  const int flips = 1 + rng.below(3);
  for (int k = 0; k < flips; ++k) {
    const int i = rng.below(n);
    if (rng.below(2) && i + 1 < n) {
      set_bit(g, i, get_bit(g, i + 1));  // extend the next run backwards
    } else {
      set_bit(g, i, !get_bit(g, i));
    }
  }
  return g;
}

bool same(const CanFrame &a, const CanFrame &b) {
  return a.extended == b.extended && a.id == b.id && a.dlc == b.dlc && a.remote == b.remote &&
         std::equal(a.data, a.data + 8, b.data);
}

// How far the receiver's sample point stands off the sender's bits, in quanta per bit of
// relative clock error d (positive: the receiver is slow). The phase grows between
// recessive-to-dominant edges and each edge corrects it by one quantum (SJW), as the quantum
// it falls in decides: a late receiver always gains a quantum back, an early one only once
// it leads by a whole quantum. A slow receiver fails where its sample point passes the end of
// a bit before a change (more than BS2 late); a fast one where its ACK, started early by its
// lead, covers the sender's sample of the CRC delimiter. The score is the worst of these.
double mechanism_score(const CanFrame &f, double d) {
  std::vector<uint8_t> bits = vboard::can_stuff(vboard::can_frame_bits(f));
  bits.push_back(1);  // the CRC delimiter; the ACK slot follows
  double phase = 0, worst = -1e9;
  size_t sync = 0;
  for (size_t i = 1; i < bits.size(); ++i) {
    if (bits[i - 1] && !bits[i]) {
      phase += static_cast<double>(i - sync) * d;
      sync = i;
      if (phase > 0)
        phase -= 1;
      else if (phase <= -1)
        phase += 1;
    }
    if (d > 0 && i + 1 < bits.size() && bits[i] != bits[i + 1])
      worst = std::max(worst, phase + (static_cast<double>(i - sync) + 0.75) * d);
  }
  if (d < 0) worst = -(phase + static_cast<double>(bits.size() - sync) * d);
  return worst;
}

// Steps of the ranking scan (finer than the narrowest failing islands seen, 0.0006 %) and of
// the printed limits (to 0.001 %).
constexpr double kRank = 5e-6, kFine = 2e-6;
// Between the two nodes' clocks the standard's formulas keep every frame for 1.25 %: the
// ranking scans from just inside that.
constexpr double kGuaranteed = 0.012;

bool by_limit(const Found &a, const Found &b) {
  return std::abs(a.limit) < std::abs(b.limit);
}
// The relative clock error near which each side fails, in quanta per bit (8 quanta a bit).
constexpr double kSlowDrift = 8 * 0.0167, kFastDrift = -8 * 0.013;

// The frames that score worst for one side: random and run-built frames, then many rounds of
// small changes to the worst so far.
std::vector<CanFrame> candidates(int sign, int count, size_t keep, Rng &rng) {
  const double d = sign < 0 ? kSlowDrift : kFastDrift;
  std::vector<std::pair<double, CanFrame>> top;  // the worst score first
  auto offer = [&](const CanFrame &f) {
    const double sc = mechanism_score(f, d);
    if (top.size() >= keep && sc <= top.back().first) return;
    for (const auto &t : top) {
      if (same(t.second, f)) return;
    }
    top.emplace_back(sc, f);
    std::stable_sort(top.begin(), top.end(),
                     [](const auto &a, const auto &b) { return a.first > b.first; });
    if (top.size() > keep) top.pop_back();
  };
  for (int i = 0; i < count / 2; ++i) offer(candidate(rng));
  for (int i = 0; i < count - count / 2 && !top.empty(); ++i)
    offer(mutate(top[static_cast<size_t>(rng.below(static_cast<int>(top.size())))].second, rng));
  std::vector<CanFrame> out;
  out.reserve(top.size());
  for (const auto &t : top) out.push_back(t.second);
  return out;
}

}  // namespace

std::vector<CanFrame> search_pool(uint32_t btr, int sign, int budget, size_t size,
                                  const std::vector<CanFrame> &known) {
  Rng rng{0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(sign + 2) * 0x100000001B3ull};
  // Ranked by their first failure past the guaranteed band with an exact sender, the pool
  // then grows by small changes to its least tolerant, each kept when it fails sooner: the
  // score is a model of the drift, the bus is the judge.
  const double from = kGuaranteed;
  std::vector<CanFrame> tried = candidates(sign, budget, 2 * size, rng);
  tried.insert(tried.end(), known.begin(), known.end());
  std::vector<Found> ranked;
  ranked.reserve(tried.size() + 1);
  for (const CanFrame &f : tried)
    ranked.push_back({f, first_failure(f, btr, sign, 0, kRank, 0.05, from)});
  std::stable_sort(ranked.begin(), ranked.end(), by_limit);
  if (ranked.size() > size) ranked.resize(size);
  for (int i = 0; i < budget / 500 && !ranked.empty(); ++i) {
    const size_t pick = static_cast<size_t>(rng.below(static_cast<int>(ranked.size())));
    const CanFrame g = mutate(ranked[pick].frame, rng);
    const double stop = std::abs(ranked.back().limit) + kRank / 2;
    const double e = first_failure(g, btr, sign, 0, kRank, stop, from);
    if (std::abs(e) >= stop) continue;
    if (std::any_of(ranked.begin(), ranked.end(), [&](const Found &x) { return same(x.frame, g); }))
      continue;
    ranked.push_back({g, e});
    std::stable_sort(ranked.begin(), ranked.end(), by_limit);
    if (ranked.size() > size) ranked.pop_back();
  }
  std::vector<CanFrame> out;
  out.reserve(ranked.size());
  for (const Found &p : ranked) out.push_back(p.frame);
  return out;
}

std::vector<Found> least_tolerant(const std::vector<CanFrame> &pool, uint32_t btr, int sign,
                                  double sender_error, size_t keep) {
  // Ranked past the guaranteed band, then the least tolerant measured finely from 0: a frame's
  // failures need not be one interval, so the first one is found by scanning, never by
  // bisection.
  const double from = std::max(0.0, sign * sender_error + kGuaranteed);
  std::vector<Found> ranked;
  ranked.reserve(pool.size());
  for (const CanFrame &f : pool)
    ranked.push_back({f, first_failure(f, btr, sign, sender_error, kRank, 0.05, from)});
  std::stable_sort(ranked.begin(), ranked.end(), by_limit);
  if (ranked.size() > 2 * keep) ranked.resize(2 * keep);
  std::vector<Found> out;
  out.reserve(ranked.size());
  for (const Found &p : ranked) {
    const double stop = std::abs(p.limit) + kFine / 2;
    out.push_back({p.frame, first_failure(p.frame, btr, sign, sender_error, kFine, stop)});
  }
  std::stable_sort(out.begin(), out.end(), by_limit);
  if (out.size() > keep) out.resize(keep);
  return out;
}

}  // namespace cantol
