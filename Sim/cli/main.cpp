// `vboard`: runs a firmware image on the virtual board with CAN frames and switch events from
// files, prints a summary and optionally writes a VCD trace and a plot of the axes' motion.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "gdb_server.h"
#include "inputs.h"
#include "plot.h"
#include "service_loop.h"
#include "summary.h"
#include "vboard/board.h"

namespace {

const char kUsage[] =
    "usage: vboard FIRMWARE.elf [--can FRAMES.log] [--switches EVENTS.txt] [--for DURATION]\n"
    "              [--vcd TRACE.vcd] [--plot PLOT.svg] [--no-skip] [--gdb [ADDR:]PORT] "
    "[--gdb-run]\n"
    "\n"
    "Runs the image on a virtual STM32F103C8 from power-on for DURATION of emulated time\n"
    "(default 1s; units s, ms, us, ns: 10s, 250ms, 1.5s).\n"
    "\n"
    "--can       candump log lines '(1.250000) can0 010#0001780000000000': the time is when the\n"
    "            frame starts on the 500 kbit/s bus; 3 hex digits = standard id, 8 = extended;\n"
    "            '010#R' is a remote frame; fewer data bytes give a lower DLC.\n"
    "--switches  one event a line: '<time> <pin> <level>', e.g. '1.5s PB9 0'. Pins PB0, PB1,\n"
    "            PB8, PB9 (end switches); level 1 or 'free' (the default at power-on), 0 or\n"
    "            'engaged'. '#' starts a comment.\n"
    "--vcd       writes PB6, PB7, PB13, PB14, PB15, PA4 and the switch pins as a VCD file,\n"
    "            and the plot beside it (TRACE.svg) unless --plot names another file.\n"
    "--plot      writes an SVG picture for a browser: each axis's position in steps (X +\n"
    "            forward, Y + left) and pulse rate over time, the end switches' engaged spans\n"
    "            and the start line's rise.\n"
    "--no-skip   execute HAL_Delay's polling instead of fast-forwarding it.\n"
    "--gdb       serve the GDB remote protocol on [ADDR:]PORT (default 127.0.0.1:3333; port 0\n"
    "            lets the system pick one, printed on stderr). The core halts before the reset\n"
    "            handler's first instruction and waits for the debugger; without --for the run\n"
    "            lasts until the debugger kills it. Time stands still while the core is halted.\n"
    "--gdb-run   with --gdb: run from power-on until a debugger attaches or interrupts.\n"
    "\n"
    "Exit status: 0 after the run (halted or not), 1 on a model error, 2 on bad arguments or\n"
    "files.\n";

int usage_error(const std::string &msg) {
  std::fprintf(stderr, "vboard: %s\n(see vboard --help)\n", msg.c_str());
  return 2;
}

int run(int argc, char **argv) {
  using namespace vboard;
  std::string elf, can_log, switches, vcd, plot;
  Picos duration = kPicosPerSecond;
  bool duration_given = false;
  bool skip = true;
  // The GDB stub: where it listens and whether the core waits for the debugger.
  bool gdb = false;
  GdbServer::Options gdb_opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char *opt) -> std::string {
      if (i + 1 >= argc) throw cli::ParseError(std::string(opt) + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--help" || a == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
      } else if (a == "--can") {
        can_log = value("--can");
      } else if (a == "--switches") {
        switches = value("--switches");
      } else if (a == "--for") {
        duration = cli::parse_duration(value("--for"));
        duration_given = true;
      } else if (a == "--vcd") {
        vcd = value("--vcd");
      } else if (a == "--plot") {
        plot = value("--plot");
      } else if (a == "--no-skip") {
        skip = false;
      } else if (a == "--gdb") {
        gdb = true;
        // The address is optional: 127.0.0.1:3333 when the next word is an option or the image.
        const std::string next = i + 1 < argc ? argv[i + 1] : "";
        if (next.empty() || next[0] == '-' ||
            (next.size() > 4 && next.compare(next.size() - 4, 4, ".elf") == 0))
          continue;
        const std::string v = value("--gdb");
        const size_t colon = v.rfind(':');
        const std::string port = colon == std::string::npos ? v : v.substr(colon + 1);
        if (colon != std::string::npos && colon > 0) gdb_opt.host = v.substr(0, colon);
        char *end = nullptr;
        const unsigned long p = std::strtoul(port.c_str(), &end, 10);
        if (port.empty() || *end != '\0' || p > 65535)
          throw cli::ParseError("--gdb: '" + v + "' is not [ADDR:]PORT");
        gdb_opt.port = static_cast<uint16_t>(p);
      } else if (a == "--gdb-run") {
        gdb = true;
        gdb_opt.start_halted = false;
      } else if (!a.empty() && a[0] == '-') {
        return usage_error("unknown option " + a);
      } else if (elf.empty()) {
        elf = a;
      } else {
        return usage_error("more than one firmware image: " + elf + ", " + a);
      }
    } catch (const cli::ParseError &e) {
      return usage_error(e.what());
    }
  }
  if (elf.empty()) return usage_error("no firmware image given");
  if (plot.empty() && !vcd.empty()) plot = cli::plot_path_beside(vcd);

  std::vector<cli::TimedFrame> frames;
  std::vector<cli::SwitchEvent> events;
  try {
    if (!can_log.empty()) {
      std::ifstream f(can_log);
      if (!f) return usage_error(can_log + ": cannot open");
      frames = cli::read_candump(f, can_log);
    }
    if (!switches.empty()) {
      std::ifstream f(switches);
      if (!f) return usage_error(switches + ": cannot open");
      events = cli::read_switch_events(f, switches);
    }
  } catch (const cli::ParseError &e) {
    return usage_error(e.what());
  }

  try {
    Board board;
    try {
      board.load(elf);
    } catch (const ElfError &e) {
      return usage_error(e.what());
    }
    board.set_skip_ahead(skip);
    if (!vcd.empty()) {
      try {
        board.start_vcd(vcd);
      } catch (const std::runtime_error &e) {
        return usage_error(e.what());
      }
    }
    // Opened before the run, so that a path that cannot be written fails at once.
    std::ofstream plot_out;
    std::unique_ptr<cli::MotionRecorder> recorder;
    if (!plot.empty()) {
      plot_out.open(plot);
      if (!plot_out) return usage_error(plot + ": cannot write the plot");
      recorder = std::make_unique<cli::MotionRecorder>(board);
    }
    for (const cli::TimedFrame &f : frames) board.inject_can_frame(f.at, f.frame);
    for (const cli::SwitchEvent &e : events) board.set_switch_at(e.at, e.pin, e.level);
    if (gdb) {
      std::unique_ptr<GdbServer> server;
      try {
        server = std::make_unique<GdbServer>(board, gdb_opt);
      } catch (const std::runtime_error &e) {
        return usage_error(e.what());
      }
      if (gdb_opt.host != "127.0.0.1" && gdb_opt.host != "localhost") {
        std::fprintf(stderr,
                     "vboard: warning: the GDB server has no authentication and accepts any "
                     "debugger that reaches %s\n",
                     gdb_opt.host.c_str());
      }
      std::fprintf(stderr, "vboard: GDB server listening on %s:%u (%s)\n", server->host().c_str(),
                   server->port(),
                   gdb_opt.start_halted ? "halted at the reset handler, waiting for the debugger"
                                        : "running");
      cli::serve_board(board, {server.get()}, duration_given ? duration : cli::kForever);
    } else {
      board.run_until(duration);
    }
    board.stop_vcd();
    if (recorder) {
      char span[48];
      std::snprintf(span, sizeof span, ", %.6g s from power-on",
                    static_cast<double>(board.now()) / static_cast<double>(kPicosPerSecond));
      const std::string inputs = "frames: " + (can_log.empty() ? "none" : can_log) +
                                 ", switches: " + (switches.empty() ? "none" : switches);
      plot_out << cli::motion_svg(recorder->trace(), elf + " on the virtual board" + span, inputs);
      if (!plot_out.flush()) throw std::runtime_error(plot + ": cannot write the plot");
    }
    std::fputs(cli::run_summary(board).c_str(), stdout);
  } catch (const RunError &e) {
    std::fprintf(stderr, "vboard: model error: %s\n", e.what());
    return 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

// Whatever escapes the run (out of memory building a string, say) still ends with a message
// and exit status 1 rather than an abort.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
}
