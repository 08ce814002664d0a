// The web bench's server side: routes, the guards in front of them, the request queue to the
// loop's thread and the state stream back from it.
#include "http_service.h"

#include <httplib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "board_state.h"
#include "mcframe/command_frame.h"
#include "net/tcp_socket.h"
#include "request.h"

extern const unsigned char kWebBenchPage[];
extern const std::size_t kWebBenchPageSize;

namespace vboard::http {

namespace {

using nlohmann::json;

// httplib's worker threads: enough for the stream clients and a few requests beside them.
constexpr size_t kServerThreads = 8;
// Bytes of socket send buffer per connection: the page (about 15 KB) fits, a stalled stream
// fills it within a second or two.
constexpr int kSendBuffer = 32 * 1024;

struct Route {
  const char *path;
  const char *method;
};
const Route kRoutes[] = {
    {"/", "GET"},
    {"/api/state", "GET"},
    {"/api/stream", "GET"},
    {"/api/command", "POST"},
    {"/api/switch", "POST"},
    {"/api/reset", "POST"},
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The host part of a Host header or an address: without the port, IPv6 without brackets.
std::string host_part(const std::string &hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    return close == std::string::npos ? hostport : hostport.substr(1, close - 1);
  }
  const size_t colon = hostport.find(':');
  return lower(colon == std::string::npos ? hostport : hostport.substr(0, colon));
}

bool is_loopback(const std::string &host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

void send_json(httplib::Response &res, int status, const json &body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_error(httplib::Response &res, int status, const std::string &why) {
  send_json(res, status, json{{"error", why}});
}

const char *reason_for(int status) {
  switch (status) {
    case 400:
      return "malformed request";
    case 404:
      return "no such page";
    case 413:
      return "request body too large (at most 4096 bytes)";
    case 414:
      return "request target too long";
    case 416:
      return "range not satisfiable";
    default:
      return status >= 500 ? "the server failed" : "request refused";
  }
}

double seconds(Picos t) {
  return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

// What the loop made of a request, its body already written as JSON.
struct Reply {
  Reply() = default;
  Reply(int status, const json &body) : status(status), body(body.dump()) {}
  int status = 200;
  std::string body;
};

struct Job {
  Action action;
  std::promise<Reply> done;
};

}  // namespace

ListenAddress parse_listen_address(const std::string &text) {
  ListenAddress a;
  std::string port = text;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      throw ListenError("'" + text +
                        "' is not [ADDR:]PORT (an IPv6 address is written [::1]:8080)");
    }
    a.host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.find(':') != std::string::npos) {
      throw ListenError("'" + text + "': write an IPv6 address in brackets, [::1]:8080");
    }
  }
  if (a.host.empty()) throw ListenError("'" + text + "' has an empty address before the port");
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoi(port) > 65535) {
    throw ListenError("'" + text + "': the port must be a number 0..65535");
  }
  a.port = std::stoi(port);
  return a;
}

const std::string &page_html() {
  static const std::string kPage(reinterpret_cast<const char *>(kWebBenchPage), kWebBenchPageSize);
  return kPage;
}

struct HttpService::Impl {
  Impl(Board &b, const ListenAddress &where, const HttpOptions &o)
      : board(b), watch(b), options(o), host(where.host) {}

  void setup_routes();
  bool guard(const httplib::Request &req, httplib::Response &res) const;
  void post(const httplib::Request &req, httplib::Response &res,
            Decoded (*decode)(const std::string &));
  Reply submit(Action action);
  Reply apply(const Action &a);
  void publish();
  void stream(httplib::Response &res);

  Board &board;
  BoardWatch watch;
  HttpOptions options;
  std::string host;
  int port = 0;
  httplib::Server server;
  std::thread listener;
  int wake_fd = -1;   // eventfd: a request waits in the queue
  int timer_fd = -1;  // timerfd: time for the next snapshot
  bool halt_published = false;

  std::mutex m;
  std::condition_variable published;
  std::deque<std::shared_ptr<Job>> queue;
  std::string latest;  // the last snapshot's JSON
  uint64_t seq = 0;    // bumped by each snapshot
  bool closing = false;
  std::atomic<size_t> streams{0};
  std::atomic<bool> listen_done{false};
};

// Refuses, before any body is read, what no route of this server answers and what a page from
// elsewhere could send: another site's script (Origin), a name that resolves to loopback only
// by a rebinding trick (Host), a form post (Content-Type).
bool HttpService::Impl::guard(const httplib::Request &req, httplib::Response &res) const {
  const Route *route = nullptr;
  bool path_known = false;
  for (const Route &r : kRoutes) {
    if (req.path != r.path) continue;
    path_known = true;
    const bool head_of_get = req.method == "HEAD" && std::string(r.method) == "GET";
    if (req.method == r.method || head_of_get) route = &r;
  }
  if (!path_known) {
    send_error(res, 404, "no such page: " + req.path);
    return false;
  }
  if (route == nullptr) {
    for (const Route &r : kRoutes) {
      if (req.path == r.path) res.set_header("Allow", r.method);
    }
    send_error(res, 405, req.method + " is not allowed on " + req.path);
    return false;
  }
  const std::string host_header = req.get_header_value("Host");
  if (is_loopback(lower(host)) && !host_header.empty() && !is_loopback(host_part(host_header))) {
    send_error(res, 403,
               "Host '" + host_header + "' is not a loopback name; open the bench at " +
                   "http://127.0.0.1:" + std::to_string(port) + "/");
    return false;
  }
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host_header) {
    send_error(res, 403,
               "cross-origin request from " + req.get_header_value("Origin") + " refused");
    return false;
  }
  if (req.method == "POST") {
    const std::string type = lower(req.get_header_value("Content-Type"));
    if (type.rfind("application/json", 0) != 0) {
      send_error(res, 415, "send the body as application/json");
      return false;
    }
  }
  return true;
}

void HttpService::Impl::setup_routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBody);
  server.set_read_timeout(5, 0);
  server.set_write_timeout(options.write_timeout_ms / 1000,
                           static_cast<time_t>(options.write_timeout_ms % 1000) * 1000);
  server.set_keep_alive_timeout(5);
  // httplib's default also sets SO_REUSEPORT, which would let a second bench share the port and
  // take half its requests. The small send buffer, which accepted sockets inherit, bounds what
  // a browser that stopped reading can hold up before the write time-out drops it; so do
  // TCP_NODELAY and every other option our sockets carry.
  server.set_socket_options([](socket_t sock) {
    net::set_no_delay(sock);
    const int yes = 1, send_buffer = kSendBuffer;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  });

  server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
    return guard(req, res) ? httplib::Server::HandlerResponse::Unhandled
                           : httplib::Server::HandlerResponse::Handled;
  });
  server.set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
  });
  server.set_error_handler([](const httplib::Request &, httplib::Response &res) {
    if (res.body.empty()) send_error(res, res.status, reason_for(res.status));
  });
  server.set_exception_handler(
      [](const httplib::Request &, httplib::Response &res, const std::exception_ptr &ep) {
        std::string why = "the server failed";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception &e) {
          why += std::string(": ") + e.what();
        } catch (...) {
        }
        send_error(res, 500, why);
      });

  server.Get("/", [](const httplib::Request &, httplib::Response &res) {
    // Nothing but this page's own inline code and its own server: no CDN could be reached.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
                   "img-src data:; connect-src 'self'; base-uri 'none'; form-action 'none'");
    res.set_content(page_html(), "text/html; charset=utf-8");
  });
  server.Get("/api/state", [this](const httplib::Request &, httplib::Response &res) {
    std::string s;
    {
      std::lock_guard<std::mutex> lock(m);
      s = latest;
    }
    res.set_content(s, "application/json");
  });
  server.Get("/api/stream",
             [this](const httplib::Request &, httplib::Response &res) { stream(res); });
  server.Post("/api/command", [this](const httplib::Request &req, httplib::Response &res) {
    post(req, res, decode_command);
  });
  server.Post("/api/switch", [this](const httplib::Request &req, httplib::Response &res) {
    post(req, res, decode_switch);
  });
  server.Post("/api/reset", [this](const httplib::Request &req, httplib::Response &res) {
    post(req, res, decode_reset);
  });
}

void HttpService::Impl::post(const httplib::Request &req, httplib::Response &res,
                             Decoded (*decode)(const std::string &)) {
  Decoded d = decode(req.body);
  if (!d.action) {
    send_error(res, d.status, d.error);
    return;
  }
  const Reply r = submit(std::move(*d.action));
  res.status = r.status;
  res.set_content(r.body, "application/json");
}

// Hands the action to the loop's thread and waits for what it made of it.
Reply HttpService::Impl::submit(Action action) {
  auto job = std::make_shared<Job>();
  job->action = std::move(action);
  std::future<Reply> reply = job->done.get_future();
  {
    std::lock_guard<std::mutex> lock(m);
    if (closing) return {503, json{{"error", "the board is shutting down"}}};
    if (queue.size() >= options.queue_capacity) {
      return {503, json{{"error", "the board is busy: " + std::to_string(queue.size()) +
                                      " requests are waiting; try again"}}};
    }
    queue.push_back(job);
  }
  const uint64_t one = 1;
  if (::write(wake_fd, &one, sizeof one) < 0) {
    // Only a counter at its maximum fails, and then the loop is awake anyway.
  }
  if (reply.wait_for(std::chrono::milliseconds(options.reply_timeout_ms)) ==
      std::future_status::ready) {
    return reply.get();
  }
  {
    std::lock_guard<std::mutex> lock(m);
    const auto it = std::find(queue.begin(), queue.end(), job);
    if (it != queue.end()) {
      queue.erase(it);
      return {503, json{{"error", "the board did not take the request within " +
                                      std::to_string(options.reply_timeout_ms) + " ms"}}};
    }
  }
  return reply.get();  // the loop has it: serve() answers at once
}

// On the loop's thread.
Reply HttpService::Impl::apply(const Action &a) {
  const Picos now = board.now();
  switch (a.kind) {
    case Action::Kind::kFrame: {
      CanFrame f;
      f.id = mcframe::kCommandId;
      f.dlc = static_cast<uint8_t>(mcframe::kCommandLength);
      std::copy(a.frame.begin(), a.frame.end(), f.data);
      Picos at = now, end = 0;
      if (options.send_frame) {
        at = options.send_frame(f);
        if (at == UINT64_MAX) return {503, json{{"error", "the bus is busy: try again"}}};
        end = at + Board::can_frame_span(f);
      } else {
        end = board.inject_can_frame(now, f);
      }
      return {200, json{{"frame", mcframe::format_cansend(mcframe::kCommandId, a.frame)},
                        {"at", seconds(at)},
                        {"end", seconds(end)},
                        {"notes", a.notes}}};
    }
    case Action::Kind::kSwitch:
      board.set_switch(a.pin, !a.engaged);
      return {200, json{{"pin", "PB" + std::to_string(a.pin)},
                        {"engaged", a.engaged},
                        {"at", seconds(now)}}};
    case Action::Kind::kReset:
      board.reset();
      return {200, json{{"reset", true}, {"at", seconds(now)}}};
  }
  return {500, json{{"error", "unknown action"}}};
}

// On the loop's thread: the snapshot every stream client gets next.
void HttpService::Impl::publish() {
  std::string s = state_json(watch.state()).dump();
  {
    std::lock_guard<std::mutex> lock(m);
    latest = std::move(s);
    ++seq;
  }
  published.notify_all();
}

// Server-sent events: each client gets the newest snapshot whenever one is published and
// skips any it was too slow for. One that stops reading is dropped by the write time-out; it
// only ever holds its own server thread, never the board.
void HttpService::Impl::stream(httplib::Response &res) {
  if (streams.fetch_add(1) >= options.max_stream_clients) {
    streams.fetch_sub(1);
    send_error(res, 503,
               "too many state streams open (" + std::to_string(options.max_stream_clients) +
                   "); close another bench page");
    return;
  }
  auto last = std::make_shared<uint64_t>(0);
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, last](size_t, httplib::DataSink &sink) {
        std::string chunk;
        {
          std::unique_lock<std::mutex> lock(m);
          published.wait_for(lock, std::chrono::seconds(1),
                             [&] { return closing || seq != *last; });
          if (closing) return false;
          if (seq == *last) {
            chunk = ": idle\n\n";  // a comment line keeps the connection's liveness known
          } else {
            *last = seq;
            chunk = "data: " + latest + "\n\n";
          }
        }
        return sink.write(chunk.data(), chunk.size());
      },
      [this](bool) { streams.fetch_sub(1); });
}

HttpService::HttpService(Board &board, const ListenAddress &where, const HttpOptions &options)
    : impl_(std::make_unique<Impl>(board, where, options)) {
  Impl &s = *impl_;
  s.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s.timer_fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (s.wake_fd < 0 || s.timer_fd < 0) {
    if (s.wake_fd >= 0) ::close(s.wake_fd);
    if (s.timer_fd >= 0) ::close(s.timer_fd);
    throw std::runtime_error("web bench: cannot create its event descriptors");
  }
  const long period_ns = 1'000'000'000L / std::max(1, options.snapshots_per_second);
  itimerspec every{};
  every.it_interval.tv_nsec = period_ns;
  every.it_value.tv_nsec = period_ns;
  ::timerfd_settime(s.timer_fd, 0, &every, nullptr);
  s.publish();  // a state for the first request, before the loop runs
  s.setup_routes();
  s.port = where.port == 0 ? s.server.bind_to_any_port(where.host)
                           : (s.server.bind_to_port(where.host, where.port) ? where.port : -1);
  if (s.port < 0) {
    ::close(s.wake_fd);
    ::close(s.timer_fd);
    throw ListenError("cannot listen on " + where.host + ":" + std::to_string(where.port) +
                      " (address in use or not this machine's)");
  }
  s.listener = std::thread([&s] {
    s.server.listen_after_bind();
    s.listen_done = true;
  });
}

HttpService::~HttpService() {
  Impl &s = *impl_;
  std::deque<std::shared_ptr<Job>> left;
  {
    std::lock_guard<std::mutex> lock(s.m);
    s.closing = true;
    left.swap(s.queue);
  }
  s.published.notify_all();
  for (const auto &job : left) job->done.set_value({503, json{{"error", "the board stopped"}}});
  // stop() does nothing until the listening thread has started to accept: ask until it ends.
  while (!s.listen_done.load()) {
    s.server.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.listener.join();
  ::close(s.wake_fd);
  ::close(s.timer_fd);
}

int HttpService::port() const {
  return impl_->port;
}

std::string HttpService::url() const {
  const std::string &h = impl_->host;
  return "http://" + (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
         std::to_string(impl_->port) + "/";
}

void HttpService::add_fds(std::vector<pollfd> &fds) {
  fds.push_back({impl_->wake_fd, POLLIN, 0});
  fds.push_back({impl_->timer_fd, POLLIN, 0});
}

void HttpService::serve(const pollfd *ready, std::size_t count) {
  Impl &s = *impl_;
  bool snapshot_due = false;
  uint64_t n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if ((ready[i].revents & POLLIN) == 0) continue;
    if (ready[i].fd == s.timer_fd) snapshot_due = true;
    if (::read(ready[i].fd, &n, sizeof n) < 0) {
      // EAGAIN: another serve() drained it first.
    }
  }
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lock(s.m);
      if (s.queue.empty()) break;
      job = s.queue.front();
      s.queue.pop_front();
    }
    Reply r;
    try {
      r = s.apply(job->action);
    } catch (const std::exception &e) {
      r = {500, json{{"error", std::string("the board refused: ") + e.what()}}};
    }
    job->done.set_value(std::move(r));
    snapshot_due = true;
  }
  if (s.halt_published && !s.board.halted()) s.halt_published = false;  // a reset
  if (snapshot_due) s.publish();
}

void HttpService::on_stop(StopReason why) {
  Impl &s = *impl_;
  if (why != StopReason::kHalted || s.halt_published) return;
  s.halt_published = true;
  s.publish();
}

}  // namespace vboard::http
