// A socketcand server on the virtual board's bus: clients open the bus, switch to raw mode,
// send frames onto it and receive every frame the others put there, as python-can's
// `socketcand` interface or any other socketcand client expects of a remote bus.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol.h"
#include "vboard/service.h"

namespace socketcand {

struct ServerOptions {
  std::string address = "127.0.0.1";  // loopback unless the user names another address
  uint16_t port = 29536;              // 0: one the system chooses (tests)
  std::size_t max_clients = 32;
  // Output waiting for a client that does not read; past it the client is dropped. About a
  // second of a fully loaded bus in frame lines.
  std::size_t max_backlog = std::size_t{64} * 1024;
  // Messages one client may send in one second: well above what a 500 kbit/s bus carries
  // (about 10,600 frames/s of zero data bytes), so only a flood reaches it.
  std::size_t max_messages_per_second = 12000;
};

class Server : public vboard::Service {
 public:
  // Takes a client's frame onto the bus; returns the time in µs from power-on at which it
  // starts there, or kBusBusy when the bus has no room for it (the sender is told so).
  using FrameSink = std::function<uint64_t(const Frame &)>;
  static constexpr uint64_t kBusBusy = UINT64_MAX;
  // Where the server's notes go (a dropped client, ...); stderr by default.
  using Log = std::function<void(const std::string &)>;

  // Binds and listens; throws std::runtime_error naming the address on failure.
  Server(const ServerOptions &options, FrameSink sink, Log log = nullptr);
  ~Server() override;
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // The address and port actually bound, "127.0.0.1:29536".
  std::string where() const;
  uint16_t port() const { return port_; }
  std::size_t clients() const { return clients_.size(); }

  // A frame on the bus, sent to every client in raw mode but `except` (the client it came
  // from; nullptr for a frame from elsewhere).
  void broadcast(const Frame &f, uint64_t time_us, const void *except = nullptr);

  void add_fds(std::vector<pollfd> &fds) override;
  void serve(const pollfd *ready, std::size_t count) override;

 private:
  struct Client;
  void accept_clients();
  // Returns false when the client is to be dropped.
  bool read_from(Client &c);
  bool handle(Client &c, const std::string &message);
  bool flush(Client &c);
  void queue(Client &c, const std::string &text);
  void drop(Client &c, const std::string &why);

  ServerOptions options_;
  FrameSink sink_;
  Log log_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::string address_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace socketcand
