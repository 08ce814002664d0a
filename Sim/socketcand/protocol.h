// The socketcand text protocol as the board's bus speaks it: cutting a client's byte stream
// into `< ... >` messages, reading the raw-mode commands, and writing frame lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace socketcand {

// A classic CAN data frame as the protocol carries it (no remote or FD frames: socketcand's
// raw mode has no way to mark them).
struct Frame {
  uint32_t id = 0;
  bool extended = false;
  uint8_t len = 0;  // 0..8
  uint8_t data[8] = {};
};

// The longest message a client may send: `< send 1FFFFFFF 8 ff ff ff ff ff ff ff ff >` is 42
// characters; anything past this bound is not the protocol and the client is dropped.
constexpr std::size_t kMaxMessage = 128;

enum class Command { kOpen, kRawMode, kSend, kEcho, kOther };

struct Message {
  Command command = Command::kOther;
  std::string error;    // why the message is refused; empty when it was read
  std::string channel;  // kOpen
  Frame frame;          // kSend
};

// Reads one whole message, brackets included: "< send 10 8 0 0 78 0 0 0 0 0 >". Words are
// separated by any run of spaces. Never throws; a refusal names what was wrong.
Message ParseMessage(const std::string &text);

// Cuts messages out of what a client sent so far.
class Splitter {
 public:
  enum class Result { kMessage, kNeedMore, kJunk };
  // Appends bytes received. Returns false as soon as the stream can no longer be the
  // protocol: a byte outside printable ASCII and white space, or a pending message longer than
  // kMaxMessage (then `why()` says which).
  bool feed(const char *data, std::size_t len);
  // Takes the next complete message, or says that none is complete yet.
  Result next(std::string *message);
  const std::string &why() const { return why_; }
  std::size_t pending() const { return buf_.size(); }

 private:
  std::string buf_;
  std::string why_;
};

// ` < frame 010 12.345678 0000780000000000 >`: identifier in hex (three digits for a standard
// frame, eight for an extended one), the time in seconds and microseconds, the data as one run
// of hex digits. The space goes before the line, in the same write: python-can drops the first
// character after what it parsed, which is then that space, never the next line's opening
// bracket; a space after the line would instead be left over, alone, at the end of nearly
// every read, and logged as bad data.
std::string FormatFrame(const Frame &f, uint64_t time_us);

}  // namespace socketcand
