// The web bench: an HTTP server on its own threads (cpp-httplib) that serves one page, a
// stream of the board's state, and the page's commands, switch clicks and resets. Everything
// that touches the board happens in serve(), on the loop's thread: requests wait in a small
// bounded queue and wake the loop through an eventfd; a timerfd paces the state snapshots
// that the stream sends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vboard/board.h"
#include "vboard/service.h"

namespace vboard::http {

// Where the server listens: "[ADDR:]PORT", loopback unless an address is given.
struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see HttpService::port())
};

struct ListenError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// "8080", "0.0.0.0:8080", "[::1]:8080". Throws ListenError naming what is wrong.
ListenAddress parse_listen_address(const std::string &text);

struct HttpOptions {
  int snapshots_per_second = 30;
  size_t max_stream_clients = 4;  // more get 503; each holds one of the server's threads
  size_t queue_capacity = 32;     // requests waiting for the loop; more get 503
  int reply_timeout_ms = 2000;    // a request the loop has not taken by then gets 503
  int write_timeout_ms = 2000;    // a browser that reads nothing for this long is dropped
  // How a command frame from the page enters the bus: returns when it starts, or UINT64_MAX
  // when the bus has no room for it. None: offered at the board's current time.
  std::function<Picos(const CanFrame &)> send_frame;
};

class HttpService final : public Service {
 public:
  // Binds at once (throws ListenError when the address cannot be bound) and starts serving.
  HttpService(Board &board, const ListenAddress &where, const HttpOptions &options = {});
  ~HttpService() override;
  HttpService(const HttpService &) = delete;
  HttpService &operator=(const HttpService &) = delete;

  int port() const;
  // http://HOST:PORT/ for people to open.
  std::string url() const;

  void add_fds(std::vector<pollfd> &fds) override;
  void serve(const pollfd *ready, std::size_t count) override;
  void on_stop(StopReason why) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The page, embedded at build time.
const std::string &page_html();

}  // namespace vboard::http
