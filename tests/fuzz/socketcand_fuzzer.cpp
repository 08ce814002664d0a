// The socketcand protocol parser under libFuzzer: whatever a client sends, the splitter and the
// message reader never crash, never keep more than one message's worth of a pending line, never
// accept a frame the bus cannot carry, and a frame they accept reads back the same when written
// the way python-can writes it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol.h"

namespace {

void require(bool ok, const char *what) {
  if (!ok) {
    std::fprintf(stderr, "socketcand fuzzer: %s\n", what);
    std::abort();
  }
}

// The frame as python-can 4.1 sends it: upper-case identifier, hex length, lower-case bytes.
std::string python_can_send(const socketcand::Frame &f) {
  char b[32];
  std::snprintf(b, sizeof b, f.extended ? "< send %08X %X" : "< send %X %X",
                static_cast<unsigned>(f.id), f.len);
  std::string s = b;
  for (int i = 0; i < f.len; ++i) {
    std::snprintf(b, sizeof b, " %x", f.data[i]);
    s += b;
  }
  return s + " >";
}

void check_message(const std::string &text) {
  require(text.size() <= socketcand::kMaxMessage, "a message past the length bound");
  const socketcand::Message m = socketcand::ParseMessage(text);
  if (!m.error.empty() || m.command != socketcand::Command::kSend) return;
  const socketcand::Frame &f = m.frame;
  require(f.len <= 8, "more than 8 data bytes accepted");
  require(f.id <= (f.extended ? 0x1FFFFFFFu : 0x7FFu), "identifier out of range accepted");
  const socketcand::Message back = socketcand::ParseMessage(python_can_send(f));
  require(back.error.empty() && back.command == socketcand::Command::kSend, "round trip refused");
  require(back.frame.id == f.id && back.frame.extended == f.extended && back.frame.len == f.len,
          "round trip changed the frame");
  for (int i = 0; i < f.len; ++i) require(back.frame.data[i] == f.data[i], "round trip data");
  const std::string line = socketcand::FormatFrame(f, 1234567);
  require(line.size() < 64 && line.rfind(" < frame ", 0) == 0 && line.back() == '>',
          "frame line form");
}

}  // namespace

// The first byte of each chunk says how many bytes follow it in one read, so that inputs also
// explore messages split across reads.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  socketcand::Splitter splitter;
  size_t at = 0;
  while (at < size) {
    const size_t len = std::min<size_t>(data[at] % 64 + 1, size - at - 1);
    ++at;
    if (!splitter.feed(reinterpret_cast<const char *>(data + at), len)) return 0;
    at += len;
    std::string message;
    for (;;) {
      const socketcand::Splitter::Result r = splitter.next(&message);
      if (r == socketcand::Splitter::Result::kJunk) return 0;
      if (r == socketcand::Splitter::Result::kNeedMore) break;
      check_message(message);
    }
    require(splitter.pending() <= socketcand::kMaxMessage + 64, "pending input grows unbounded");
  }
  return 0;
}
