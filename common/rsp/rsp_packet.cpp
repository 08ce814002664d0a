// Framing of the GDB remote serial protocol and its hex encodings.
#include "rsp/rsp_packet.h"

namespace rsp {

namespace {

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::reset() {
  state_ = State::kIdle;
  payload_.clear();
  sum_ = 0;
  too_long_ = false;
  bad_run_ = false;
}

void PacketReader::append(char c) {
  if (payload_.size() >= max_) {
    too_long_ = true;
  } else {
    payload_.push_back(c);
  }
}

PacketReader::Event PacketReader::feed(uint8_t c) {
  switch (state_) {
    case State::kIdle:
      if (c == '$') {
        reset();
        state_ = State::kData;
      } else if (c == 0x03) {
        return Event::kInterrupt;
      } else if (c == '+') {
        return Event::kAck;
      } else if (c == '-') {
        return Event::kNack;
      }
      return Event::kNone;  // anything else between packets is line noise
    case State::kData:
    case State::kEscape:
    case State::kRun:
      if (c == '#') {
        if (state_ == State::kRun) bad_run_ = true;
        state_ = State::kSum1;
        return Event::kNone;
      }
      if (c == '$') {  // a new packet starts: the unfinished one is lost, as on a noisy line
        reset();
        state_ = State::kData;
        return Event::kNone;
      }
      sum_ = static_cast<uint8_t>(sum_ + c);
      if (state_ == State::kRun) {
        // Repeat counts run from 3 (`' '`) to 97 (`~`); GDB never sends `#` or `$` as one.
        const int repeats = c - 29;
        if (payload_.empty() || repeats < 3 || c > '~') {
          bad_run_ = true;
        } else {
          for (int i = 0; i < repeats; ++i) append(payload_.back());
        }
        state_ = State::kData;
        return Event::kNone;
      }
      if (state_ == State::kData && c == '}') {
        state_ = State::kEscape;
        return Event::kNone;
      }
      if (state_ == State::kData && c == '*' && runs_ == Runs::kExpand) {
        state_ = State::kRun;
        return Event::kNone;
      }
      append(static_cast<char>(state_ == State::kEscape ? (c ^ 0x20) : c));
      state_ = State::kData;
      return Event::kNone;
    case State::kSum1:
      got_ = hex_digit(c);
      state_ = State::kSum2;
      return Event::kNone;
    case State::kSum2: {
      const int lo = hex_digit(c);
      const bool ok = got_ >= 0 && lo >= 0 && ((got_ << 4) | lo) == sum_ && !bad_run_;
      const bool too_long = too_long_;
      state_ = State::kIdle;
      if (!ok) {
        payload_.clear();
        return Event::kBadChecksum;
      }
      if (too_long) {
        payload_.clear();
        return Event::kTooLong;
      }
      return Event::kPacket;
    }
  }
  return Event::kNone;
}

std::string frame(std::string_view payload) {
  std::string out = "$";
  uint8_t sum = 0;
  for (char ch : payload) {
    if (ch == '$' || ch == '#' || ch == '}' || ch == '*') {
      out.push_back('}');
      sum = static_cast<uint8_t>(sum + '}');
      ch = static_cast<char>(ch ^ 0x20);
    }
    out.push_back(ch);
    sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(ch));
  }
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 15]);
  return out;
}

std::optional<uint32_t> parse_hex(std::string_view s) {
  if (s.empty() || s.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char ch : s) {
    const int d = hex_digit(static_cast<uint8_t>(ch));
    if (d < 0) return std::nullopt;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  return v;
}

std::string to_hex(const uint8_t *data, std::size_t len) {
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

bool from_hex(std::string_view hex, std::string *out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  out->reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(static_cast<uint8_t>(hex[i]));
    const int lo = hex_digit(static_cast<uint8_t>(hex[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>((hi << 4) | lo));
  }
  return true;
}

std::string reg_hex(uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  return to_hex(b, 4);
}

}  // namespace rsp
