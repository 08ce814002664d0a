// Decoding of the remote_bitbang byte stream into pin changes and TDO samples.
#include "remote_bitbang.h"

namespace vboard::jtag {

std::string BitbangWire::feed(const char *data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && !quit_; ++i) {
    const char c = data[i];
    if (c >= '0' && c <= '7') {
      const int v = c - '0';
      pins_.drive((v & 4) != 0, (v & 2) != 0, (v & 1) != 0);
    } else if (c == 'R') {
      out.push_back(pins_.tdo() ? '1' : '0');
    } else if (c >= 'r' && c <= 'u') {
      const int v = c - 'r';
      pins_.reset_lines((v & 2) != 0, (v & 1) != 0);
    } else if (c == 'B' || c == 'b') {
      led_ = c == 'B';
    } else if (c == 'Q') {
      quit_ = true;
    } else {
      if (first_bad_ < 0) first_bad_ = static_cast<unsigned char>(c);
      ++bad_;
    }
  }
  return out;
}

}  // namespace vboard::jtag
