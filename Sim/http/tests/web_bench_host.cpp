// A test-only host for the browser test: the board with the firmware image and the web bench,
// run by the test loop, roughly paced to wall time, until SIGINT or SIGTERM. Prints the URL on
// its first line of output.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "http_service.h"
#include "service_loop.h"

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
  g_stop = true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: web_bench_host FIRMWARE.elf [[ADDR:]PORT] [--unpaced]\n");
    return 2;
  }
  try {
    vboard::http::ListenAddress where;
    vboard::http::testing::LoopOptions loop;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--unpaced") == 0) {
        loop.paced = false;
      } else {
        where = vboard::http::parse_listen_address(argv[i]);
      }
    }
    vboard::Board board;
    board.load(argv[1]);
    vboard::http::HttpService web(board, where);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::printf("%s\n", web.url().c_str());
    std::fflush(stdout);
    vboard::http::testing::run_services(board, {&web}, g_stop, loop);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "web_bench_host: %s\n", e.what());
    return 1;
  }
  return 0;
}
