// The candump line writer and the recorder of a live run's bus.
#include "can_record.h"

#include <stdexcept>

namespace vboard::cli {

std::string candump_line(const CanFrame &f, Picos at, const std::string &iface) {
  const unsigned long long whole = at / kPicosPerSecond;
  const unsigned long long frac = at % kPicosPerSecond;
  char stamp[48];
  if (frac % us(1) == 0) {
    std::snprintf(stamp, sizeof stamp, "(%llu.%06llu)", whole, frac / us(1));
  } else {
    std::snprintf(stamp, sizeof stamp, "(%llu.%012llu)", whole, frac);
  }
  char id[16];
  std::snprintf(id, sizeof id, f.extended ? "%08X" : "%03X", static_cast<unsigned>(f.id));
  std::string body;
  if (f.remote) {
    body = "R";
    if (f.dlc != 0) body += std::to_string(f.dlc);
  } else {
    // A DLC of 9 to 15 carries 8 bytes on the wire.
    static const char kHex[] = "0123456789ABCDEF";
    for (const uint8_t b : f.data) {
      if (body.size() >= 2 * static_cast<std::size_t>(f.dlc)) break;
      body += kHex[b >> 4];
      body += kHex[b & 0xFu];
    }
  }
  return std::string(stamp) + " " + iface + " " + id + "#" + body + "\n";
}

CanRecorder::CanRecorder(Board &board, const std::string &path)
    : state_(std::make_shared<State>()) {
  state_->file = std::fopen(path.c_str(), "w");
  if (!state_->file) throw std::runtime_error("--record-can: cannot write " + path);
  state_->path = path;
  std::shared_ptr<State> st = state_;
  board.on_can_frame([st](const CanFrame &f, Picos start, Picos) {
    if (st->file) std::fputs(candump_line(f, start).c_str(), st->file);
  });
}

CanRecorder::~CanRecorder() {
  try {
    close();
  } catch (const std::exception &) {
    // An unwinding run already has its error to report; a clean end calls close() itself.
  }
}

void CanRecorder::close() {
  if (!state_->file) return;
  const bool written = std::fflush(state_->file) == 0 && !std::ferror(state_->file);
  const bool closed = std::fclose(state_->file) == 0;
  state_->file = nullptr;
  if (!written || !closed) throw std::runtime_error("--record-can: cannot write " + state_->path);
}

}  // namespace vboard::cli
