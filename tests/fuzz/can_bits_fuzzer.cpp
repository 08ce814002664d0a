// The bit-level CAN receiver under libFuzzer: any bit stream at any clock error, against a
// receiver at another, never crashes it, keeps its counters in their ranges and its output in
// time order, and what it takes is exactly a well-formed frame that the stream carried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "can_bits.h"
#include "can_wire.h"

namespace {

void Require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "can_bits fuzzer: %s\n", what);
    std::abort();
  }
}

// A clock error of up to about ±6.4 % from two bytes.
double clock_error(const uint8_t *p) {
  return static_cast<int16_t>(p[0] | (p[1] << 8)) / 512000.0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace vboard;
  if (size < 6) return 0;
  const double rx_error = clock_error(data), tx_error = clock_error(data + 2);
  const uint32_t rec0 = data[4];
  const int listeners = data[5] & 3;
  std::vector<uint8_t> bits;
  for (size_t i = 6; i < size && bits.size() < 2000; ++i) {
    for (int b = 7; b >= 0; --b) bits.push_back((data[i] >> b) & 1u);
  }
  if (bits.empty() || bits[0] != 0) return 0;  // a frame starts with a dominant SOF

  std::vector<CanNode> nodes(static_cast<size_t>(2 + listeners));
  nodes[0].role = CanRole::kStream;
  nodes[0].timing = CanBitTiming::nominal(500'000, tx_error);
  nodes[0].bits = bits;
  nodes[1].timing = CanBitTiming::nominal(500'000, rx_error);
  nodes[1].counters.rec = rec0;
  const Picos start = 1'000'000;
  const Picos end = can_play_frame(start, nodes);

  for (const CanNode &n : nodes) {
    Require(n.counters.rec <= 255, "REC beyond its 8 bits");
    Require(n.counters.tec == 0, "a receiver counted as a transmitter");
    Require(n.idle_at == 0 || (n.idle_at >= start && n.idle_at <= end), "idle outside the frame");
    for (size_t i = 1; i < n.drive.size(); ++i) {
      Require(n.drive[i].first >= n.drive[i - 1].first, "output changes out of time order");
      Require(n.drive[i].second != n.drive[i - 1].second, "an output change that changes nothing");
    }
    if (!n.drive.empty()) Require(n.drive.back().second == false, "left driving dominant");
    if (n.error_bit >= 0) Require(n.flag_at > start, "an error flag before the frame");
  }
  const CanNode &rx = nodes[1];
  if (rx.received) {
    Require(rx.error_bit < 0 && rx.lec == CanLec::kNone, "a frame taken with an error");
    Require(rx.valid_at > start && rx.valid_at <= end, "taken outside the frame");
    Require(rec0 > 127 ? rx.counters.rec == 120 : rx.counters.rec == (rec0 ? rec0 - 1 : 0),
            "REC after a good frame");
    // The stream carried exactly this frame, stuff bits and CRC included, then a recessive
    // CRC delimiter where it said anything more.
    const std::vector<uint8_t> want = can_stuff(can_frame_bits(rx.frame));
    Require(bits.size() >= want.size() && std::equal(want.begin(), want.end(), bits.begin()),
            "taken frame differs from the bits on the wire");
    Require(bits.size() == want.size() || bits[want.size()] == 1, "CRC delimiter not recessive");
  }
  return 0;
}
