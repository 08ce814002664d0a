// The web bench's HTTP side against the real image on the board, driven by the test loop on
// its own thread: every kind of bad request gets a 4xx with a reason and leaves the bus alone,
// the page's commands reach the board, and stream clients that stall cost the board nothing.
#include <arpa/inet.h>
#include <ostream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_support.h"
#include "board_state.h"
#include "http_service.h"
#include "mcframe/command_line.h"
#include "service_loop.h"
#include "vboard/debug_unit.h"

namespace {

using boardtest::RowName;
using nlohmann::json;
using vboard::ms;
using vboard::http::HttpOptions;
using vboard::http::HttpService;
using vboard::http::ListenAddress;
using vboard::http::ListenError;
using vboard::http::parse_listen_address;

// The board, the service and the loop that runs them on a thread of its own, as the live bench
// will; the test only talks HTTP to it.
class BenchFixture : public ::testing::Test {
 protected:
  void start(const HttpOptions &options = {}, bool run_loop = true) {
    board_ = boardtest::load_board();
    ASSERT_NE(board_, nullptr);
    service_ = std::make_unique<HttpService>(*board_, ListenAddress{"127.0.0.1", 0}, options);
    if (run_loop) {
      loop_ = std::thread(
          [this] { vboard::http::testing::run_services(*board_, {service_.get()}, stop_); });
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", service_->port());
    client_->set_read_timeout(5, 0);
    // A frame that arrives before the firmware has set up CAN is lost, as on the real bus:
    // commands go out once setup has raised the start line.
    if (run_loop) {
      ASSERT_EQ(
          wait_for([](const json &j) { return j["start"]["level"] == true; })["start"]["level"],
          true);
    }
  }
  void TearDown() override {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    client_.reset();
    service_.reset();
  }

  httplib::Result post(const std::string &path, const std::string &body) {
    return client_->Post(path, body, "application/json");
  }
  json state() {
    auto r = client_->Get("/api/state");
    if (!r || r->status != 200) return json();
    return json::parse(r->body, nullptr, false);
  }
  // Polls the published state until `ok` holds, for at most `seconds` of wall time.
  json wait_for(const std::function<bool(const json &)> &ok, double seconds = 3.0) {
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    json s;
    while (std::chrono::steady_clock::now() < until) {
      s = state();
      if (s.is_object() && ok(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return s;
  }

  std::unique_ptr<vboard::Board> board_;
  std::unique_ptr<HttpService> service_;
  std::unique_ptr<httplib::Client> client_;
  std::thread loop_;
  std::atomic<bool> stop_{false};
};

struct BadRequest {
  const char *name;
  const char *method;
  const char *path;
  const char *content_type;
  std::string body;
  int status;
  // The reason must contain this, or, when mcframe_args is given, equal what mcframe answers
  // to those words.
  const char *reason;
  std::vector<std::string> mcframe_args;
  httplib::Headers headers;
};

void PrintTo(const BadRequest &row, std::ostream *os) {
  *os << row.name;
}

const char kJson[] = "application/json";

const BadRequest kBadRequests[] = {
    {"malformed_json",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", )",
     400,
     "malformed JSON",
     {},
     {}},
    {"body_not_an_object",
     "POST",
     "/api/command",
     kJson,
     "[1, 2]",
     400,
     "must be a JSON object",
     {},
     {}},
    {"missing_command",
     "POST",
     "/api/command",
     kJson,
     "{}",
     400,
     "missing field 'command'",
     {},
     {}},
    {"command_not_a_string",
     "POST",
     "/api/command",
     kJson,
     R"({"command": 1})",
     400,
     "'command' must be a string",
     {},
     {}},
    {"unknown_command",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "fly"})",
     400,
     "unknown command 'fly'",
     {},
     {}},
    {"x_above_range",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "x": 300})",
     400,
     "",
     {"jog", "--x", "300"},
     {}},
    {"y_below_range",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "y": -256})",
     400,
     "",
     {"jog", "--y", "-256"},
     {}},
    {"x_not_whole",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "x": 100.5})",
     400,
     "",
     {"jog", "--x", "100.5"},
     {}},
    {"x_text",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "x": "fast"})",
     400,
     "",
     {"jog", "--x", "fast"},
     {}},
    {"x_boolean",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "x": true})",
     400,
     "'x' must be a number or a string",
     {},
     {}},
    {"jog_takes_no_leg",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "leg": "1s"})",
     400,
     "",
     {"jog", "--leg", "1s"},
     {}},
    {"leg_without_unit",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "horizontal", "leg": "2.5"})",
     400,
     "",
     {"scan", "horizontal", "--leg", "2.5"},
     {}},
    {"leg_too_long",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "vertical", "leg": "13s"})",
     400,
     "",
     {"scan", "vertical", "--leg", "13s"},
     {}},
    {"leg_off_the_50ms_grid",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "vertical", "leg": "520ms"})",
     400,
     "",
     {"scan", "vertical", "--leg", "520ms"},
     {}},
    {"scan_without_leg",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "vertical"})",
     400,
     "",
     {"scan", "vertical"},
     {}},
    {"scan_without_direction",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "leg": "1s"})",
     400,
     "",
     {"scan", "--leg", "1s"},
     {}},
    {"scan_unknown_direction",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "diagonal", "leg": "1s"})",
     400,
     "",
     {"scan", "diagonal", "--leg", "1s"},
     {}},
    {"raw_mode_above_a_byte",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "raw", "mode": 256, "leg": 0, "hz": 0})",
     400,
     "",
     {"raw", "--mode", "256", "--leg", "0", "--hz", "0"},
     {}},
    // Nothing in a body reaches mcframe's outputs: not as a field, not inside a value.
    {"send_field",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "stop", "send": "can0"})",
     400,
     "unknown field 'send'",
     {},
     {}},
    {"log_field",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "stop", "log": "/tmp/f.log"})",
     400,
     "unknown field 'log'",
     {},
     {}},
    {"option_as_direction",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "--send=can0", "leg": "1s"})",
     400,
     "unknown scan direction '--send=can0'",
     {},
     {}},
    {"option_inside_value",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "jog", "x": "1 --send=can0"})",
     400,
     "",
     {"jog", "--x=1 --send=can0"},
     {}},
    {"help_as_direction",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "scan", "direction": "help", "leg": "1s"})",
     400,
     "unknown scan direction 'help'",
     {},
     {}},
    {"switch_not_an_input",
     "POST",
     "/api/switch",
     kJson,
     R"({"pin": "PB3", "engaged": true})",
     400,
     "PB3 is not an end switch input (PB0, PB1, PB8, PB9)",
     {},
     {}},
    {"switch_level_not_boolean",
     "POST",
     "/api/switch",
     kJson,
     R"({"pin": "PB9", "engaged": 1})",
     400,
     "'engaged' must be true or false",
     {},
     {}},
    {"switch_without_pin",
     "POST",
     "/api/switch",
     kJson,
     R"({"engaged": true})",
     400,
     "missing field 'pin'",
     {},
     {}},
    {"reset_with_a_field",
     "POST",
     "/api/reset",
     kJson,
     R"({"hard": true})",
     400,
     "unknown field 'hard'",
     {},
     {}},
    {"form_post",
     "POST",
     "/api/command",
     "application/x-www-form-urlencoded",
     "command=stop",
     415,
     "application/json",
     {},
     {}},
    {"plain_text_post", "POST", "/api/reset", "text/plain", "{}", 415, "application/json", {}, {}},
    {"unknown_route", "GET", "/api/nothing", "", "", 404, "no such page: /api/nothing", {}, {}},
    {"get_on_command",
     "GET",
     "/api/command",
     "",
     "",
     405,
     "GET is not allowed on /api/command",
     {},
     {}},
    {"post_on_state",
     "POST",
     "/api/state",
     kJson,
     "{}",
     405,
     "POST is not allowed on /api/state",
     {},
     {}},
    {"delete_page", "DELETE", "/", "", "", 405, "DELETE is not allowed on /", {}, {}},
    {"oversized_body",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "stop", "pad": ")" + std::string(5000, 'a') + R"("})",
     413,
     "too large",
     {},
     {}},
    {"other_site",
     "POST",
     "/api/command",
     kJson,
     R"({"command": "stop"})",
     403,
     "cross-origin request from http://elsewhere.example refused",
     {},
     {{"Origin", "http://elsewhere.example"}}},
    {"rebound_host_name",
     "GET",
     "/api/state",
     "",
     "",
     403,
     "is not a loopback name",
     {},
     {{"Host", "bench.elsewhere.example"}}},
};

class BadRequestTest : public BenchFixture, public ::testing::WithParamInterface<BadRequest> {};

TEST_P(BadRequestTest, IsRefusedWithAReasonAndLeavesTheBusAlone) {
  const BadRequest &row = GetParam();
  start();
  httplib::Request req;
  req.method = row.method;
  req.path = row.path;
  req.headers = row.headers;
  if (row.content_type[0] != '\0') req.set_header("Content-Type", row.content_type);
  req.body = row.body;
  auto res = client_->send(req);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, row.status) << res->body;
  const json reply = json::parse(res->body, nullptr, false);
  ASSERT_TRUE(reply.is_object() && reply.contains("error")) << res->body;
  const std::string reason = reply["error"].get<std::string>();
  if (!row.mcframe_args.empty()) {
    EXPECT_EQ(reason, mcframe::parse_command_line(row.mcframe_args).error);
  } else {
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
  }
  // No frame went onto the bus, and the bench still takes a good command.
  auto good = post("/api/command", R"({"command": "jog", "x": 100})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->status, 200) << good->body;
  const json s = wait_for([](const json &j) { return j["frames"]["commands"] == 1; });
  EXPECT_EQ(s["frames"]["commands"], 1) << "a refused request put a frame on the bus";
}

INSTANTIATE_TEST_SUITE_P(WebBench, BadRequestTest, ::testing::ValuesIn(kBadRequests), RowName());

using WebBenchTest = BenchFixture;

// Jog X forward at demand 100: the frame mcframe builds, on the bus, decoded, and the axis at
// 1000 pulses/s forward; the switch ahead stops it.
TEST_F(WebBenchTest, JogAndSwitchReachTheBoard) {
  start();
  auto res = post("/api/command", R"({"command": "jog", "x": 100, "y": 0})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["frame"], "010#0000640000000000");
  json s = wait_for([](const json &j) { return j["x"]["output"] == "running"; });
  EXPECT_NEAR(s["x"]["rate"].get<double>(), boardtest::jog_hz(100), 1.0);
  EXPECT_EQ(s["x"]["direction"], "forward");
  EXPECT_EQ(s["firmware"]["mode"], 0);
  EXPECT_EQ(s["firmware"]["x"], 100);
  EXPECT_EQ(s["frames"]["last"]["signals"]["X_Forward"], 100);
  EXPECT_EQ(s["frames"]["last"]["frame"], "010#0000640000000000");
  s = wait_for([](const json &j) { return j["x"]["position"].get<int>() > 50; });
  EXPECT_GT(s["x"]["position"].get<int>(), 50);

  res = post("/api/switch", R"({"pin": "PB9", "engaged": true})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  s = wait_for([](const json &j) { return j["x"]["output"] == "stopped"; });
  EXPECT_EQ(s["x"]["output"], "stopped");
  EXPECT_EQ(s["switches"][0]["pin"], "PB9");
  EXPECT_EQ(s["switches"][0]["engaged"], true);
  const int stopped_at = s["x"]["position"].get<int>();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(state()["x"]["position"].get<int>(), stopped_at);
}

// A horizontal scan sweeps Y right first, then left; a reset brings the firmware back to
// manual mode with its fields cleared.
TEST_F(WebBenchTest, ScanReversesAndResetRestarts) {
  start();
  auto res =
      post("/api/command", R"({"command": "scan", "direction": "horizontal", "leg": "0.2s"})");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  json s = wait_for([](const json &j) {
    return j["y"]["output"] == "running" && j["y"]["direction"] == "right";
  });
  EXPECT_EQ(s["firmware"]["mode"], 1);
  s = wait_for(
      [](const json &j) { return j["y"]["output"] == "running" && j["y"]["direction"] == "left"; });
  EXPECT_EQ(s["y"]["direction"], "left");
  res = post("/api/reset", "");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  s = wait_for([](const json &j) {
    return j["firmware"]["mode"] == 0 && j["y"]["output"] == "stopped" && j["start"]["level"];
  });
  EXPECT_EQ(s["firmware"]["mode"], 0);
  EXPECT_EQ(s["y"]["output"], "stopped");
  // The start line's rise is the one that ended the set-up after the reset, not power-on's.
  ASSERT_TRUE(s["start"]["reset_at"].is_number()) << s["start"];
  ASSERT_TRUE(s["start"]["raised_at"].is_number()) << s["start"];
  EXPECT_GT(s["start"]["raised_at"].get<double>(), s["start"]["reset_at"].get<double>());
}

// Opens a stream on a raw socket with a tiny receive buffer and never reads it.
int stalled_stream(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string get = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, get.data(), get.size(), 0) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Streams that never read fill their own socket buffers and are dropped; meanwhile emulated
// time runs on, commands still land, and a stream beyond the limit is refused with a reason.
TEST_F(WebBenchTest, StalledStreamsCostTheBoardNothing) {
  HttpOptions o;
  o.max_stream_clients = 2;
  o.write_timeout_ms = 300;
  start(o);
  std::vector<int> stalled;
  for (size_t i = 0; i < o.max_stream_clients; ++i)
    stalled.push_back(stalled_stream(service_->port()));
  for (int fd : stalled) ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto extra = client_->Get("/api/stream");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->status, 503);
  EXPECT_NE(extra->body.find("too many state streams"), std::string::npos) << extra->body;

  const double t0 = state()["t"].get<double>();
  auto res = post("/api/command", R"({"command": "jog", "y": -120})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const json s = wait_for([t0](const json &j) {
    return j["t"].get<double>() > t0 + 0.5 && j["y"]["output"] == "running";
  });
  EXPECT_GT(s["t"].get<double>(), t0 + 0.5) << "emulated time stalled behind a stuck browser";
  EXPECT_EQ(s["y"]["direction"], "right");
  // The stuck clients are dropped in time and their places free up again.
  bool freed = false;
  for (int i = 0; i < 100 && !freed; ++i) {
    httplib::Client probe("127.0.0.1", service_->port());
    probe.set_read_timeout(1, 0);
    std::string got;
    auto r = probe.Get("/api/stream", [&](const char *data, size_t n) {
      got.append(data, n);
      return got.find("\n\n") == std::string::npos;  // one event is enough
    });
    freed = got.rfind("data: {", 0) == 0;
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(freed) << "stalled stream clients were never dropped";
  for (int fd : stalled) ::close(fd);
}

// With nobody serving the queue (a loop that does not call serve()), a request times out
// with 503 instead of hanging.
TEST_F(WebBenchTest, RequestTheLoopNeverTakesTimesOut) {
  HttpOptions o;
  o.reply_timeout_ms = 200;
  start(o, false);
  auto res = post("/api/command", R"({"command": "stop"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_NE(res->body.find("did not take the request"), std::string::npos) << res->body;
}

// The page is one file: no script, style, font or image from anywhere but itself, and the
// server's policy forbids the browser to fetch any.
TEST_F(WebBenchTest, PageIsSelfContained) {
  start();
  auto res = client_->Get("/");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(res->get_header_value("Content-Security-Policy").find("default-src 'none'"),
            std::string::npos);
  for (const char *outside : {"http:", "https:", "//cdn", "src=", "@import", "url("}) {
    EXPECT_EQ(res->body.find(outside), std::string::npos) << "the page refers to " << outside;
  }
  EXPECT_NE(res->body.find("EventSource(\"/api/stream\")"), std::string::npos);
}

// The snapshot on its own, on the test's thread: X held high when Y's jog shortens the shared
// period below X's compare value, and a halt with both outputs off.
TEST(BoardState, HeldOutputAndHalt) {
  auto board = boardtest::load_board();
  ASSERT_NE(board, nullptr);
  vboard::http::BoardWatch watch(*board);
  board->run_for(ms(20));
  board->inject_can_frame(board->now(), boardtest::command_frame(boardtest::manual(100, 0)));
  board->run_for(ms(50));
  vboard::http::BoardState s = watch.state();
  EXPECT_EQ(s.x.output, vboard::http::Output::kRunning);
  EXPECT_GT(s.x.position, 0);
  // Y at 2100 pulses/s: a period register of 1523, under X's compare value of 1600.
  board->inject_can_frame(board->now(), boardtest::command_frame(boardtest::manual(0, 210)));
  board->run_for(ms(50));
  s = watch.state();
  EXPECT_EQ(s.x.output, vboard::http::Output::kHeld);
  EXPECT_EQ(s.y.output, vboard::http::Output::kRunning);
  EXPECT_EQ(s.y.direction, std::string("left"));
  ASSERT_TRUE(s.last_command.has_value());
  EXPECT_EQ(vboard::http::decode_command_signals(s.last_command->frame)["Y_Left"], 210);

  board->inject_can_frame(board->now(), boardtest::command_frame(boardtest::scan(255, 0)));
  board->run_for(ms(20));
  board->raise_nmi();
  board->run_for(ms(5));
  const json j = vboard::http::state_json(watch.state());
  ASSERT_TRUE(j["halt"].is_object()) << j.dump();
  EXPECT_EQ(j["halt"]["exception"], "NMI");
  EXPECT_EQ(j["halt"]["outputs_off"], true);
  EXPECT_EQ(j["frames"]["commands"], 3);
}

// A debugger holding the core in a live run: the snapshot says so, and whether TIM4 stands
// with it (DBGMCU_CR.DBG_TIM4_STOP) or pulses on.
TEST(BoardState, DebuggerHaltAndTheTimerStop) {
  auto board = boardtest::load_board();
  ASSERT_NE(board, nullptr);
  vboard::http::BoardWatch watch(*board);
  board->run_for(ms(20));
  EXPECT_TRUE(vboard::http::state_json(watch.state())["debug_halt"].is_null());
  board->cpu().debug_unit().halt_request();
  board->pass_halted_time(board->now() + ms(10));
  json j = vboard::http::state_json(watch.state());
  ASSERT_TRUE(j["debug_halt"].is_object()) << j.dump();
  EXPECT_EQ(j["debug_halt"]["tim4_stopped"], false);
  const uint32_t stop = vboard::DebugUnit::DBG_TIM4_STOP;
  board->cpu().debug_write(0xE0042004u, reinterpret_cast<const uint8_t *>(&stop), 4);
  board->pass_halted_time(board->now() + ms(10));
  EXPECT_EQ(vboard::http::state_json(watch.state())["debug_halt"]["tim4_stopped"], true);
  board->end_halted_time();
  EXPECT_TRUE(vboard::http::state_json(watch.state())["debug_halt"].is_null());
}

struct ListenRow {
  const char *name;
  const char *text;
  const char *host;  // nullptr: refused
  int port;
};

void PrintTo(const ListenRow &row, std::ostream *os) {
  *os << row.name;
}

const ListenRow kListenRows[] = {
    {"port_only_is_loopback", "8080", "127.0.0.1", 8080},
    {"any_free_port", "0", "127.0.0.1", 0},
    {"address_and_port", "0.0.0.0:80", "0.0.0.0", 80},
    {"ipv6_in_brackets", "[::1]:8080", "::1", 8080},
    {"empty", "", nullptr, 0},
    {"port_not_a_number", "http", nullptr, 0},
    {"port_too_large", "65536", nullptr, 0},
    {"empty_address", ":8080", nullptr, 0},
    {"ipv6_without_brackets", "::1:8080", nullptr, 0},
    {"bracket_without_port", "[::1]8080", nullptr, 0},
    {"negative_port", "127.0.0.1:-1", nullptr, 0},
};

class ListenAddressTest : public ::testing::TestWithParam<ListenRow> {};

TEST_P(ListenAddressTest, Parses) {
  const ListenRow &row = GetParam();
  if (row.host == nullptr) {
    EXPECT_THROW(parse_listen_address(row.text), ListenError);
    return;
  }
  const ListenAddress a = parse_listen_address(row.text);
  EXPECT_EQ(a.host, row.host);
  EXPECT_EQ(a.port, row.port);
}

INSTANTIATE_TEST_SUITE_P(WebBench, ListenAddressTest, ::testing::ValuesIn(kListenRows), RowName());

TEST(WebBenchListen, PortInUseIsRefusedWithAReason) {
  vboard::Board board;
  HttpService first(board, ListenAddress{"127.0.0.1", 0});
  try {
    HttpService second(board, ListenAddress{"127.0.0.1", first.port()});
    FAIL() << "a second server bound the same port";
  } catch (const ListenError &e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(first.port())), std::string::npos);
  }
}

}  // namespace
