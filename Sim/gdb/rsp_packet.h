// The GDB remote serial protocol's framing: `$payload#cs` packets with their checksum and `}`
// escapes, the `+`/`-` acknowledgements and the interrupt byte, read one byte at a time from an
// untrusted peer; and the hex and binary encodings the packets carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rsp {

class PacketReader {
 public:
  enum class Event {
    kNone,         // byte taken, nothing complete yet (or garbage outside a packet, dropped)
    kPacket,       // payload() holds a packet whose checksum matched
    kBadChecksum,  // a packet ended with the wrong checksum (or a non-hex one): answer '-'
    kTooLong,      // a packet ended whose payload exceeded the limit; its bytes were dropped
    kInterrupt,    // 0x03 outside a packet: the debugger's Ctrl-C
    kAck,
    kNack,
  };
  explicit PacketReader(std::size_t max_payload) : max_(max_payload) {}
  Event feed(uint8_t byte);
  // The last packet's payload with `}` escapes undone.
  const std::string &payload() const { return payload_; }
  // True while a packet has begun and not yet ended.
  bool in_packet() const { return state_ != State::kIdle; }
  void reset();

 private:
  enum class State { kIdle, kData, kEscape, kSum1, kSum2 };
  std::size_t max_;
  State state_ = State::kIdle;
  std::string payload_;
  uint8_t sum_ = 0;
  int got_ = 0;  // the checksum's first digit, -1 if it was not hex
  bool too_long_ = false;
};

// `$payload#cs`, with the characters the framing reserves escaped.
std::string frame(std::string_view payload);

// Hex helpers. parse_hex accepts 1 to 8 hex digits and nothing else.
std::optional<uint32_t> parse_hex(std::string_view s);
std::string to_hex(const uint8_t *data, std::size_t len);
std::string to_hex(std::string_view bytes);
// False on an odd length or a non-hex digit.
bool from_hex(std::string_view hex, std::string *out);
// Little-endian 32-bit register value as 8 hex digits.
std::string reg_hex(uint32_t v);

}  // namespace rsp
