// The virtual board on a SocketCAN interface (`--can-iface vcan0`): frames seen there go onto
// the board's bus, and frames that other front-ends put on the board's bus go out there.
#pragma once

#include <functional>
#include <string>

#include "raw_socket.h"
#include "vboard/service.h"

namespace vboard::cli {

class CanIface : public Service {
 public:
  using FrameSink = std::function<void(const socketcan::RawFrame &)>;
  // Opens and binds the raw socket; throws std::runtime_error with the reason.
  CanIface(const std::string &iface, FrameSink sink);
  ~CanIface() override;
  CanIface(const CanIface &) = delete;
  CanIface &operator=(const CanIface &) = delete;

  // A frame from another front-end, to the interface. A failure is noted once per run of
  // failures on stderr and never stops the board.
  void send(const socketcan::RawFrame &f);

  void add_fds(std::vector<pollfd> &fds) override;
  void serve(const pollfd *ready, std::size_t count) override;

 private:
  std::string iface_;
  int fd_ = -1;
  FrameSink sink_;
  bool failing_ = false;
};

}  // namespace vboard::cli
