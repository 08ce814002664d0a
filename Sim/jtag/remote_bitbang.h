// OpenOCD's remote_bitbang wire: one ASCII byte per request on a byte stream. '0'-'7' set
// TCK, TMS and TDI ('0' + (tck << 2 | tms << 1 | tdi)); 'R' asks for TDO, answered by one
// ASCII '0' or '1'; 'r'-'u' set the reset lines ('r' + (trst << 1 | srst), 1 = asserted);
// 'B'/'b' switch the probe's LED; 'Q' ends the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vboard::jtag {

// The pins the wire drives: a JTAG port and the chip's reset lines.
class Pins {
 public:
  virtual ~Pins() = default;
  virtual void drive(bool tck, bool tms, bool tdi) = 0;
  virtual bool tdo() const = 0;
  virtual void reset_lines(bool trst, bool srst) = 0;
};

class BitbangWire {
 public:
  explicit BitbangWire(Pins &pins) : pins_(pins) {}
  // Takes received bytes and returns what goes back (one '0'/'1' per 'R'). Bytes after 'Q' are
  // not looked at.
  std::string feed(const char *data, std::size_t n);
  bool quit() const { return quit_; }
  bool led() const { return led_; }
  // Bytes that are no request (noise on the line): dropped, counted.
  uint64_t bad_bytes() const { return bad_; }
  int first_bad() const { return first_bad_; }

 private:
  Pins &pins_;
  bool quit_ = false;
  bool led_ = false;
  uint64_t bad_ = 0;
  int first_bad_ = -1;
};

}  // namespace vboard::jtag
