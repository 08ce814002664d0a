// The command fuzzer's input format: a run of steps, each an opcode byte and a fixed payload
// (bytes missing at the end of an input read as 0). Shared by the fuzz target, which decodes
// it, and the seed writer, which encodes real sessions of command frames in it.
#ifndef FUZZ_STEPS_H
#define FUZZ_STEPS_H

#include <stddef.h>
#include <stdint.h>

#include <vector>

namespace fuzzsteps {

// The opcode byte modulo kOpCount selects the step.
enum Op : uint8_t {
  // A frame through receive FIFO 0 and its interrupt. Payload: flags, identifier (4 bytes,
  // little-endian, cut to 11 or 29 bits), length code (low 4 bits, 0..15 as the receive
  // register holds it), eight data bytes.
  kFrame = 0,
  // The four end switch levels, one bit each (1 free): bit 0 PB9 forward, bit 1 PB0 backward,
  // bit 2 PB8 left, bit 3 PB1 right.
  kSwitches = 1,
  // Elapsed time: milliseconds (2 bytes) added to the tick, and where the pulse timer's
  // counter then stands inside its period (2 bytes, taken modulo period + 1).
  kTime = 2,
  // Control-loop passes: 1 + the payload byte of them.
  kPasses = 3,
  // The receive callback and the receive interrupt with FIFO 0 empty.
  kSpurious = 4,
  kOpCount = 5,
};

// kFrame flags.
constexpr uint8_t kExtended = 0x01;  // 29-bit identifier
constexpr uint8_t kRemote = 0x02;    // remote request
constexpr uint8_t kMidPass = 0x04;   // arrives during the next pass's delay (or right after it)

constexpr size_t kPayload[kOpCount] = {14, 1, 4, 1, 0};

// Encoders, for the seed corpus.
inline void put_frame(std::vector<uint8_t> &out, uint32_t id, const uint8_t (&data)[8],
                      uint8_t dlc = 8, uint8_t flags = 0) {
  out.push_back(kFrame);
  out.push_back(flags);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(id >> (8 * i)));
  out.push_back(dlc);
  out.insert(out.end(), data, data + 8);
}

// The bus master's command: leg, mode, X and Y demands (positive forward / left), Hz_Adjust.
inline void put_command(std::vector<uint8_t> &out, uint8_t leg, uint8_t mode, int x, int y,
                        uint8_t hz = 0, uint8_t flags = 0) {
  const uint8_t data[8] = {leg,
                           mode,
                           static_cast<uint8_t>(x > 0 ? x : 0),
                           static_cast<uint8_t>(x < 0 ? -x : 0),
                           static_cast<uint8_t>(y > 0 ? y : 0),
                           static_cast<uint8_t>(y < 0 ? -y : 0),
                           hz,
                           0};
  put_frame(out, 0x10, data, 8, flags);
}

inline void put_switches(std::vector<uint8_t> &out, bool forward, bool backward, bool left,
                         bool right) {
  out.push_back(kSwitches);
  out.push_back(static_cast<uint8_t>(forward | backward << 1 | left << 2 | right << 3));
}

inline void put_time(std::vector<uint8_t> &out, uint16_t ms, uint16_t counter) {
  out.push_back(kTime);
  out.push_back(static_cast<uint8_t>(ms));
  out.push_back(static_cast<uint8_t>(ms >> 8));
  out.push_back(static_cast<uint8_t>(counter));
  out.push_back(static_cast<uint8_t>(counter >> 8));
}

// n passes, 1..256.
inline void put_passes(std::vector<uint8_t> &out, int n) {
  out.push_back(kPasses);
  out.push_back(static_cast<uint8_t>(n - 1));
}

inline void put_spurious(std::vector<uint8_t> &out) {
  out.push_back(kSpurious);
}

}  // namespace fuzzsteps

#endif  // FUZZ_STEPS_H
