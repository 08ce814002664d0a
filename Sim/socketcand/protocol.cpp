// socketcand's raw-mode messages: what a client may say and how a frame line is written.
#include "protocol.h"

#include <cstdio>
#include <vector>

namespace socketcand {
namespace {

std::vector<std::string> Words(const std::string &inner) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : inner) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A hex number of 1..max_digits digits; false on anything else.
bool ParseHex(const std::string &s, std::size_t max_digits, uint32_t *out) {
  if (s.empty() || s.size() > max_digits) return false;
  uint32_t v = 0;
  for (const char c : s) {
    const int d = HexDigit(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

Message Refuse(const std::string &why) {
  Message m;
  m.error = why;
  return m;
}

// `send ID DLC B0 .. Bn`: a standard identifier up to 7FF unless written with eight digits or
// above 7FF (then extended, up to 1FFFFFFF); DLC 0..8 and exactly that many bytes. A frame the
// bus cannot carry is refused whole, never cut down.
Message ParseSend(const std::vector<std::string> &w) {
  if (w.size() < 3)
    return Refuse("send needs an identifier and a length, as in: send 10 8 0 0 78 0 0 0 0 0");
  uint32_t id = 0;
  if (!ParseHex(w[1], 8, &id)) {
    return Refuse("identifier '" + w[1] + "' is not a hex number of at most 8 digits");
  }
  const bool extended = w[1].size() == 8 || id > 0x7FFu;
  if (id > 0x1FFFFFFFu) return Refuse("identifier " + w[1] + " is beyond 1FFFFFFF");
  uint32_t dlc = 0;
  if (!ParseHex(w[2], 2, &dlc)) return Refuse("length '" + w[2] + "' is not a hex number");
  if (dlc > 8) {
    return Refuse("length " + w[2] +
                  " is more than 8 bytes: this bus carries classic CAN frames only, no CAN FD");
  }
  const std::size_t bytes = w.size() - 3;
  if (bytes != dlc) {
    return Refuse("length " + w[2] + " but " + std::to_string(bytes) + " data byte(s)");
  }
  Message m;
  m.command = Command::kSend;
  m.frame.id = id;
  m.frame.extended = extended;
  m.frame.len = static_cast<uint8_t>(dlc);
  for (std::size_t i = 0; i < bytes; ++i) {
    uint32_t b = 0;
    if (!ParseHex(w[3 + i], 2, &b)) {
      return Refuse("data byte '" + w[3 + i] + "' is not a hex byte (00..ff)");
    }
    m.frame.data[i] = static_cast<uint8_t>(b);
  }
  return m;
}

bool ValidChannel(const std::string &name) {
  if (name.empty() || name.size() > 15) return false;
  for (const char c : name) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Message ParseMessage(const std::string &text) {
  if (text.size() < 2 || text.front() != '<' || text.back() != '>') {
    return Refuse("a message is a command between angle brackets, as in: open can0");
  }
  const std::vector<std::string> w = Words(text.substr(1, text.size() - 2));
  if (w.empty()) return Refuse("empty message");
  const std::string &cmd = w[0];
  if (cmd == "open") {
    if (w.size() != 2 || !ValidChannel(w[1])) {
      return Refuse("open needs one bus name, as in: open can0");
    }
    Message m;
    m.command = Command::kOpen;
    m.channel = w[1];
    return m;
  }
  if (cmd == "rawmode") {
    if (w.size() != 1) return Refuse("rawmode takes no arguments");
    Message m;
    m.command = Command::kRawMode;
    return m;
  }
  if (cmd == "echo") {
    Message m;
    m.command = Command::kEcho;
    return m;
  }
  if (cmd == "send") return ParseSend(w);
  std::string shown = cmd.size() > 20 ? cmd.substr(0, 20) + "..." : cmd;
  return Refuse("unknown command '" + shown + "' (this bus serves open, rawmode, send, echo)");
}

bool Splitter::feed(const char *data, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    const bool text = (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\r' || c == '\n';
    if (!text) {
      char b[48];
      std::snprintf(b, sizeof b, "binary byte 0x%02X in the stream", c);
      why_ = b;
      return false;
    }
  }
  buf_.append(data, len);
  // What is left after the last complete message must stay within one message's bound.
  const std::size_t close = buf_.rfind('>');
  const std::size_t tail = close == std::string::npos ? buf_.size() : buf_.size() - close - 1;
  if (tail > kMaxMessage) {
    why_ = "a message longer than " + std::to_string(kMaxMessage) + " characters";
    return false;
  }
  return true;
}

Splitter::Result Splitter::next(std::string *message) {
  // Between messages only white space is allowed.
  std::size_t start = 0;
  while (start < buf_.size() && buf_[start] != '<') {
    const char c = buf_[start];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      why_ = "text outside a message (each message is a command between angle brackets)";
      return Result::kJunk;
    }
    ++start;
  }
  buf_.erase(0, start);
  if (buf_.empty()) return Result::kNeedMore;
  const std::size_t close = buf_.find('>');
  const std::size_t open2 = buf_.find('<', 1);
  if (open2 != std::string::npos && (close == std::string::npos || open2 < close)) {
    why_ = "an opening angle bracket inside a message";
    return Result::kJunk;
  }
  if (close == std::string::npos) return Result::kNeedMore;
  if (close + 1 > kMaxMessage) {
    why_ = "a message longer than " + std::to_string(kMaxMessage) + " characters";
    return Result::kJunk;
  }
  *message = buf_.substr(0, close + 1);
  buf_.erase(0, close + 1);
  return Result::kMessage;
}

std::string FormatFrame(const Frame &f, uint64_t time_us) {
  char head[64];
  std::snprintf(head, sizeof head,
                f.extended ? " < frame %08X %llu.%06llu " : " < frame %03X %llu.%06llu ",
                static_cast<unsigned>(f.id), static_cast<unsigned long long>(time_us / 1000000),
                static_cast<unsigned long long>(time_us % 1000000));
  std::string s = head;
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < f.len && i < 8; ++i) {
    s += kHex[f.data[i] >> 4];
    s += kHex[f.data[i] & 0xF];
  }
  s += " >";
  return s;
}

}  // namespace socketcand
