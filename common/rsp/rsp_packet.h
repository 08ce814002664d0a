// The GDB remote serial protocol's framing: `$payload#cs` packets with their checksum, `}`
// escapes and (in replies) `*` run lengths, the `+`/`-` acknowledgements and the interrupt byte,
// read one byte at a time from an untrusted peer; and the hex and binary encodings the packets
// carry. Both ends use it: the virtual board's GDB server and the board check's client.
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
  // A server reads requests, in which `*` is data (X packets carry raw bytes); a client reads
  // replies, which a server may shorten with run lengths: `0* ` is four `0`s (the character
  // after `*` is 29 plus the number of repeats of the one before it).
  enum class Runs { kLiteral, kExpand };
  explicit PacketReader(std::size_t max_payload, Runs runs = Runs::kLiteral)
      : max_(max_payload), runs_(runs) {}
  Event feed(uint8_t byte);
  // The last packet's payload with `}` escapes undone.
  const std::string &payload() const { return payload_; }
  // True while a packet has begun and not yet ended.
  bool in_packet() const { return state_ != State::kIdle; }
  void reset();

 private:
  enum class State { kIdle, kData, kEscape, kRun, kSum1, kSum2 };
  void append(char c);
  std::size_t max_;
  Runs runs_;
  State state_ = State::kIdle;
  std::string payload_;
  uint8_t sum_ = 0;
  int got_ = 0;  // the checksum's first digit, -1 if it was not hex
  bool too_long_ = false;
  bool bad_run_ = false;  // a run with nothing before it to repeat, or a count out of range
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
