// Prints what reverse execution costs at the end of a 60 s session under the debugger: a
// reverse-stepi, and a reverse-continue to a write watchpoint whose last hit lies 10 emulated
// seconds back, for a jog session and a scan session; and what the history holds. Figures
// only: the reverse tests (gdb_reverse_test.cpp) judge correctness.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "board_support.h"
#include "gdb_server.h"
#include "rsp/rsp_packet.h"

namespace {

using vboard::Board;
using vboard::Picos;
using Clock = std::chrono::steady_clock;

struct Session {
  const char *name;
  std::vector<std::pair<double, boardtest::Command>> frames;  // seconds, command
  const char *watched;  // the command field whose last write is 10 s before the end
};

uint64_t gdb_position(const Board &board) {
  return board.instructions();
}

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void run(const Session &s) {
  const Picos end = 60 * vboard::kPicosPerSecond;
  Board board;
  auto setup = [&] {
    board.load(boardtest::firmware_path());
    for (const auto &f : s.frames) {
      const Picos at = static_cast<Picos>(f.first * 1e12);
      const vboard::CanFrame frame = boardtest::command_frame(f.second);
      board.scheduler().schedule(at,
                                 [&board, frame] { board.inject_can_frame(board.now(), frame); });
    }
  };
  setup();
  vboard::GdbServer::Options o;
  o.port = 0;
  o.rebuild = [&] {
    board.~Board();
    new (&board) Board();
    setup();
  };
  vboard::GdbServer gdb(board, o);
  const long rss_before = max_rss_kib();
  auto ask = [&gdb](const std::string &p) {
    const std::vector<std::string> r = gdb.handle(p);
    return r.empty() ? std::string() : r.back();
  };
  ask("c");
  const auto t_run = Clock::now();
  for (int i = 0; i < 1000 && board.now() < end; ++i) board.run_until(end);
  const double run_ms = ms_since(t_run);
  ask("qRcmd," + rsp::to_hex("halt"));
  const uint64_t at = board.instructions();

  auto t = Clock::now();
  const std::string step = ask("bs");
  const double step_ms = ms_since(t);
  // The board is another one now (replayed): its count says how far back the step went.
  const uint64_t back_at = gdb_position(board);
  const uint64_t stepped = at - back_at;

  char z[64];
  std::snprintf(z, sizeof z, "Z2,%x,4", board.symbol(s.watched));
  ask(z);
  t = Clock::now();
  const std::string hit = ask("bc");
  const double cont_ms = ms_since(t);
  const double back_s = static_cast<double>(end - board.now()) / 1e12;

  std::printf("[ figure ] %s session, 60 s (ran in %.0f ms, %llu instructions):\n", s.name, run_ms,
              static_cast<unsigned long long>(at));
  std::printf("[ figure ]   reverse-stepi %.1f ms (%llu instruction back, reply %s)\n", step_ms,
              static_cast<unsigned long long>(stepped), step.c_str());
  std::printf("[ figure ]   reverse-continue to the write of %s %.3f s back: %.0f ms (reply %s)\n",
              s.watched, back_s, cont_ms, hit.c_str());
  std::printf("[ figure ]   peak memory of the process %.1f MiB (%.1f MiB more while reversing)\n",
              static_cast<double>(max_rss_kib()) / 1024.0,
              static_cast<double>(max_rss_kib() - rss_before) / 1024.0);
}

}  // namespace

int main() {
  using boardtest::manual;
  using boardtest::scan;
  const Session sessions[] = {
      {"jog",
       {{0.5, manual(120, 0)},
        {10.5, manual(0, 150)},
        {20.5, manual(-90, 0)},
        {30.5, manual(0, -200)},
        {40.5, manual(60, 0)},
        {50.0, manual(100, 0)}},
       "Rise_down_XX"},
      {"scan", {{0.5, scan(1, 40)}, {20.5, scan(2, 40)}, {50.0, scan(1, 60)}}, "Scan_Hor1_Ver2"},
  };
  for (const Session &s : sessions) run(s);
  return 0;
}
