// `vboard`: runs a firmware image on the virtual board with CAN frames and switch events from
// files, prints a summary, checks a scenario's expectations and optionally writes a VCD trace
// and a plot of the axes' motion.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "expect.h"
#include "file_roles.h"
#include "inputs.h"
#include "live_session.h"
#include "plot.h"
#include "replay.h"
#include "run_outputs.h"
#include "summary.h"
#include "vboard/board.h"

namespace {

const char kUsage[] =
    "usage: vboard FIRMWARE.elf [--can FRAMES.log] [--switches EVENTS.txt] [--for DURATION]\n"
    "              [--expect FILE] [--vcd TRACE.vcd] [--plot PLOT.svg] [--no-skip]\n"
    "              [--can-time auto|first-frame|absolute] [--can-offset TIME]\n"
    "              [--can-iface-name NAME]\n"
    "              [--ram-seed N] [--reset-at TIME]... [--no-pass-skip] [--no-delay-skip]\n"
    "              [--strict-bus]\n"
    "              [--live] [--socketcand [ADDR:]PORT] [--can-iface IFACE]\n"
    "              [--gdb [ADDR:]PORT] [--gdb-run] [--http [ADDR:]PORT] [--jtag [ADDR:]PORT]\n"
    "              [--record-can FILE]\n"
    "              [--hsi-error ±X%] [--can-sender-error ±Y%] [--can-nodes N] [--vcd-can]\n"
    "\n"
    "Options may also be written --name=value; a word after '--' is the image, whatever it\n"
    "starts with. An option given twice keeps its last value (--reset-at: every one).\n"
    "\n"
    "Runs the image on a virtual STM32F103C8 from power-on for DURATION of emulated time\n"
    "(units s, ms, us, ns: 10s, 250ms, 1.5s; at most a day). Without --for the run lasts until\n"
    "1 s after the last input event (frame, switch event, reset, expectation), or 1 s.\n"
    "\n"
    "--can       candump log lines '(1.250000) can0 010#0001780000000000', optionally ending\n"
    "            in a direction flag R or T: the time is when the frame is offered to the\n"
    "            500 kbit/s bus; 3 hex digits = standard id, 8 = extended; '010#R' is a remote\n"
    "            frame; fewer data bytes give a lower DLC; '.' only between whole bytes. Frames\n"
    "            never overlap: one offered while the bus is busy waits for it, and frames\n"
    "            waiting together go out lowest identifier first.\n"
    "--can-time  auto (default): stamps that fit a day are emulated time; a log of absolute\n"
    "            (epoch) stamps is timed from its earliest frame (said on stderr).\n"
    "            first-frame: always from the earliest frame. absolute: the stamps as they are.\n"
    "            A log timed from its earliest frame keeps its frames' spacing and starts once\n"
    "            the controller listens: one frame's time after the start line rises.\n"
    "--can-offset TIME  puts the earliest frame at TIME instead (times the log from it).\n"
    "            A command frame that comes before the controller listens is warned about.\n"
    "--can-iface-name NAME  keeps only that interface's lines (default: all of them).\n"
    "--switches  one event a line: '<time> <pin> <level>', e.g. '1.5s PB9 0'. Pins PB0, PB1,\n"
    "            PB8, PB9 (end switches); level 1 or 'free' (the default at power-on), 0 or\n"
    "            'engaged'. 'CANRX dominant' / 'CANRX released' holds the bus's receive line\n"
    "            dominant (a shorted bus) and lets it go. '#' starts a comment.\n"
    "--reset-at  a warm reset of the chip at TIME (repeatable): RAM keeps its contents.\n"
    "--ram-seed  fill SRAM at power-up from a random generator seeded with N instead of the\n"
    "            fixed pattern (each word its address XOR 0xA5A5A5A5).\n"
    "--expect    what the run must show, one expectation a line ('#' starts a comment):\n"
    "              at T X|Y rate HZ [±TOL]       the step rate at T (default ±1 %)\n"
    "              at T X direction forward|backward, at T Y direction right|left\n"
    "              at T PIN high|low             e.g. 'at 1s PB14 high'\n"
    "              between T1 T2 X|Y pulses N [±TOL]   step pulses in [T1, T2), default exact\n"
    "              never halted\n"
    "              halted [in FUNCTION] [before T]\n"
    "            TOL is '±N', '+-N' or with '%' a share of the expected value. A malformed\n"
    "            line stops vboard before the run (exit 2).\n"
    "--vcd       writes PB6, PB7, PB13, PB14, PB15, PA4 and the switch pins as a VCD file,\n"
    "            and the plot beside it (TRACE.svg) unless --plot names another file.\n"
    "--vcd-can   with --vcd: also CANRX (PA11, the bus as the controller sees it) and CANTX\n"
    "            (PA12, its acknowledgements and error flags) bit by bit.\n"
    "--hsi-error ±X%\n"
    "            the board's RC oscillator off its nominal 8 MHz by X % (at most ±10 %): the\n"
    "            core, SysTick, TIM4 and the CAN bit timing all follow it. Give the sign:\n"
    "            +2.3% (fast) or -2.3% (slow).\n"
    "--can-sender-error ±Y%\n"
    "            the clock of the node that sends the frames off by Y % (at most ±10 %).\n"
    "--can-nodes N  N more nodes on the bus (0 to 30, default 0) that listen and acknowledge.\n"
    "            With none, the controller is the sender's only acknowledgement, as on a\n"
    "            two-node bench: a frame it does not take is retransmitted, and the summary\n"
    "            lists each frame that did not go through at once.\n"
    "--plot      writes an SVG picture for a browser: each axis's position in steps (X +\n"
    "            forward, Y + left) and pulse rate over time, the end switches' engaged spans\n"
    "            and the start line's rise.\n"
    "--no-delay-skip\n"
    "            execute HAL_Delay's polling instead of jumping over it to the next event\n"
    "            (the jump runs no instructions, so instruction counts differ).\n"
    "--no-pass-skip\n"
    "            execute every control-loop pass instead of repeating, up to the next\n"
    "            event, a pass that changed nothing (exact: same pins, times, instruction\n"
    "            counts and summary either way; only slower).\n"
    "--no-skip   both of the above: execute every instruction.\n"
    "--strict-bus\n"
    "            an access to an address no model owns stops the run with a model error\n"
    "            (exit 1), where by default the board answers as the chip: a register the\n"
    "            board does not model reads 0 and ignores writes (said once), and an address\n"
    "            nothing answers gives the firmware a bus fault.\n"
    "--gdb       serve the GDB remote protocol on [ADDR:]PORT (default 127.0.0.1:3333; port 0\n"
    "            lets the system pick one, printed on stderr). The core halts before the reset\n"
    "            handler's first instruction and waits for the debugger; without --for the run\n"
    "            lasts until the debugger kills it. Time stands still while the core is halted.\n"
    "--gdb-run   with --gdb: run from power-on until a debugger attaches or interrupts.\n"
    "--jtag [ADDR:]PORT\n"
    "            serve the chip's debug port as a JTAG chain for OpenOCD's remote_bitbang\n"
    "            adapter (tools/openocd/vboard.cfg); ADDR defaults to 127.0.0.1, 0 lets the\n"
    "            system choose. The core runs until the debugger halts it; without --for the\n"
    "            run lasts until Ctrl-C or SIGTERM.\n"
    "\n"
    "A halt does not end the run: the core spins where it stopped and the peripherals run on\n"
    "to the end; the summary says where and when the firmware halted.\n"
    "\n"
    "Live bench (emulated time kept in step with the wall clock):\n"
    "--live      run in real time; without --for until Ctrl-C or SIGTERM. Lines on stdin\n"
    "            such as 'PB9 0', 'PB9 free' or 'CANRX dominant' set an end switch or the\n"
    "            bus's receive line at once; a terminal on stdout shows a status line. Not\n"
    "            with --expect or --reset-at.\n"
    "--socketcand [ADDR:]PORT\n"
    "            serve the board's bus to socketcand clients (python-can's 'socketcand'\n"
    "            interface, mcframe --send socketcand:HOST:PORT); ADDR defaults to 127.0.0.1,\n"
    "            29536 is socketcand's usual port, 0 lets the system choose.\n"
    "--can-iface IFACE\n"
    "            join SocketCAN interface IFACE (e.g. vcan0): its frames go onto the bus.\n"
    "--http [ADDR:]PORT\n"
    "            serve the web bench, a page that shows the machine move and drives it, on\n"
    "            http://ADDR:PORT/ (ADDR defaults to 127.0.0.1; 0 lets the system choose).\n"
    "--record-can FILE\n"
    "            write every frame that goes out on the bus, stamped with the emulated time\n"
    "            it started, as a candump log: 'vboard --can FILE' with the run's --for\n"
    "            replays the session exactly. Front-ends' frames start on whole microseconds.\n"
    "\n"
    "A port already in use is a bad argument; port 0 lets the system pick a free one.\n"
    "The VCD and the plot are complete at the end of the run, or removed with a message\n"
    "(a run of fixed length stopped by a signal, a front-end that cannot start).\n"
    "\n"
    "Exit status: 0 after the run (halted or not) with every expectation met, 1 when an\n"
    "expectation failed or on a model error, 2 on bad arguments or files.\n";

int usage_error(const std::string &msg) {
  std::fprintf(stderr, "vboard: %s\n(see vboard --help)\n", msg.c_str());
  return 2;
}

struct Options {
  std::string elf, can_log, switches, expect, vcd, plot;
  std::optional<vboard::Picos> duration;
  bool delay_skip = true, pass_skip = true, strict_bus = false;
  vboard::cli::CanLogOptions can;
  std::optional<uint64_t> ram_seed;
  std::vector<vboard::Picos> resets;
  double hsi_error = 0;
  vboard::CanBusSetup bus;
  bool vcd_can = false;
  vboard::cli::LiveArgs live;  // real-time pacing and the bus's front-ends
};

// A clock's error as the options write it, "+0.5%", "-1.2%" or "0.3" (percent either way), as
// a fraction.
double clock_error(const char *opt, std::string v) {
  using vboard::cli::ParseError;
  const std::string shown = v;  // as given, its '%' kept
  if (!v.empty() && v.back() == '%') v.pop_back();
  // The help's placeholder "±X%" copied as it stands, or written "+-X%" as a tolerance may be,
  // says no direction: ask for one (either spelling is two bytes long).
  if (v.rfind("\xC2\xB1", 0) == 0 || v.rfind("+-", 0) == 0)
    throw ParseError(std::string(opt) + ": '" + shown + "' needs a sign, + (fast) or - (slow): " +
                     opt + " +" + v.substr(2) + "% or " + opt + " -" + v.substr(2) + "%");
  char *end = nullptr;
  const double x = v.empty() ? 0 : std::strtod(v.c_str(), &end);
  if (v.empty() || end != v.c_str() + v.size() || !(x >= -10 && x <= 10))
    throw ParseError(std::string(opt) + " needs a percentage from -10% to +10%, not '" + shown +
                     "'");
  return x / 100;
}

// A duration option's value; a refusal names the option.
vboard::Picos duration_of(const char *opt, const std::string &v) {
  try {
    return vboard::cli::parse_duration(v);
  } catch (const vboard::cli::ParseError &e) {
    throw vboard::cli::ParseError(std::string(opt) + ": " + e.what());
  }
}

// Declares every option once, each with the check of its value (run on every value given, in
// order); the words that are no option are the firmware image(s), judged by the caller.
void add_options(CLI::App &app, Options *o, std::vector<std::string> *images) {
  using vboard::cli::ParseError;
  // --help answers at once, before any other option's value is checked.
  app.set_help_flag();
  app.add_flag_callback("-h,--help", [] { throw CLI::CallForHelp(); })->trigger_on_parse();
  // An option given twice keeps its last value, as a shell alias followed by an override expects.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("FIRMWARE", *images);
  app.add_option("--can", o->can_log);
  app.add_option("--switches", o->switches);
  app.add_option("--expect", o->expect);
  app.add_option("--for")->each([o](const std::string &v) {
    o->duration = duration_of("--for", v);
    if (*o->duration > vboard::cli::kMaxRun)
      throw ParseError("--for is at most a day of emulated time (86400s)");
    if (*o->duration == 0) throw ParseError("--for must be longer than 0");
  });
  app.add_option("--vcd", o->vcd);
  app.add_option("--plot", o->plot);
  app.add_flag_callback("--no-skip", [o] { o->delay_skip = o->pass_skip = false; });
  app.add_flag_callback("--no-delay-skip", [o] { o->delay_skip = false; });
  app.add_flag_callback("--no-pass-skip", [o] { o->pass_skip = false; });
  app.add_flag_callback("--strict-bus", [o] { o->strict_bus = true; });
  app.add_option("--can-time")->each([o](const std::string &v) {
    if (v == "auto")
      o->can.time = vboard::cli::CanTime::kAuto;
    else if (v == "first-frame")
      o->can.time = vboard::cli::CanTime::kFirstFrame;
    else if (v == "absolute")
      o->can.time = vboard::cli::CanTime::kAbsolute;
    else
      throw ParseError("--can-time must be auto, first-frame or absolute, not '" + v + "'");
  });
  app.add_option("--can-offset")->each([o](const std::string &v) {
    o->can.offset = duration_of("--can-offset", v);
    if (*o->can.offset > vboard::cli::kMaxRun)
      throw ParseError("--can-offset is at most a day of emulated time (86400s)");
  });
  app.add_option("--can-iface-name")->each([o](const std::string &v) {
    if (v.empty()) throw ParseError("--can-iface-name needs a name");
    o->can.iface = v;
  });
  app.add_option("--ram-seed")->each([o](const std::string &v) {
    if (v.empty() || v.size() > 19 ||
        !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); })) {
      throw ParseError("--ram-seed needs a decimal number, not '" + v + "'");
    }
    o->ram_seed = std::stoull(v);
  });
  app.add_option("--reset-at")->each([o](const std::string &v) {
    const vboard::Picos t = duration_of("--reset-at", v);
    if (t == 0 || t > vboard::cli::kMaxRun)
      throw ParseError("--reset-at must be after power-on and within a day");
    o->resets.push_back(t);
  });
  app.add_option("--hsi-error")->each([o](const std::string &v) {
    o->hsi_error = clock_error("--hsi-error", v);
  });
  app.add_option("--can-sender-error")->each([o](const std::string &v) {
    o->bus.sender_error = clock_error("--can-sender-error", v);
  });
  app.add_option("--can-nodes")->each([o](const std::string &v) {
    if (v.empty() || v.size() > 2 ||
        !std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        std::stoi(v) > 30) {
      throw ParseError("--can-nodes needs a number from 0 to 30, not '" + v + "'");
    }
    o->bus.listeners = std::stoi(v);
  });
  app.add_flag("--vcd-can", o->vcd_can);
  vboard::cli::add_live_options(app, &o->live);
}

// CLI11's refusal in this tool's words: the option that lacks its value, the first word that
// is no option of ours.
std::string refusal(const CLI::ParseError &e, const CLI::App &app) {
  std::string what = e.what();
  if (dynamic_cast<const CLI::ArgumentMismatch *>(&e) && what.find(':') != std::string::npos)
    return what.substr(0, what.find(':')) + " needs a value";
  if (dynamic_cast<const CLI::ExtrasError *>(&e) && !app.remaining().empty())
    return "unknown option " + app.remaining().front();
  return what;
}

std::string secs(vboard::Picos t) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6f s", static_cast<double>(t) / 1e12);
  return b;
}

int run(int argc, char **argv) {
  using namespace vboard;
  Options o;
  std::vector<std::string> images;
  CLI::App app("vboard");
  add_options(app, &o, &images);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    std::fputs(kUsage, stdout);
    return 0;
  } catch (const CLI::ParseError &e) {
    return usage_error(refusal(e, app));
  } catch (const cli::ParseError &e) {
    return usage_error(e.what());
  }
  if (!o.live.gdb_image.empty()) images.push_back(o.live.gdb_image);
  if (images.size() > 1)
    return usage_error("more than one firmware image: " + images[0] + ", " + images[1]);
  if (!images.empty()) o.elf = images[0];
  if (o.elf.empty()) return usage_error("no firmware image given");
  if (o.live.any() && (!o.expect.empty() || !o.resets.empty()))
    return usage_error(
        "--expect and --reset-at need a run of fixed length: not with --live or --gdb");
  // Options that adjust another one do nothing alone: refused rather than taken silently.
  static const struct {
    const char *option, *needs, *why;
  } kNeeds[] = {
      {"--vcd-can", "--vcd", "it adds the bus's lines to the VCD trace"},
      {"--can-offset", "--can", "it places the first frame of that log"},
  };
  for (const auto &n : kNeeds) {
    if (app.count(n.option) > 0 && app.count(n.needs) == 0)
      return usage_error(std::string(n.option) + " needs " + n.needs + ": " + n.why);
  }
  const bool plot_given = !o.plot.empty();
  if (o.plot.empty() && !o.vcd.empty()) o.plot = cli::plot_path_beside(o.vcd);
  const std::string clash =
      cli::clashing_files({{"the firmware image", o.elf},
                           {"the --can input", o.can_log},
                           {"the --switches input", o.switches},
                           {"the --expect input", o.expect}},
                          {{"--vcd", o.vcd},
                           {plot_given ? "--plot" : "the plot beside the VCD (--plot)", o.plot},
                           {"--record-can", o.live.record_can}});
  if (!clash.empty()) return usage_error(clash);

  std::vector<cli::TimedFrame> frames;
  std::vector<cli::SwitchEvent> events;
  std::vector<cli::Expectation> expectations;
  std::vector<std::string> notes;
  bool from_first = false;
  try {
    (void)cli::read_input_file(o.elf);  // a directory or unreadable image is named here
    if (!o.can_log.empty()) {
      std::istringstream f(cli::read_input_file(o.can_log));
      frames = cli::select_frames(cli::read_candump(f, o.can_log), o.can, o.can_log, &notes,
                                  &from_first);
    }
    if (!o.switches.empty()) {
      std::istringstream f(cli::read_input_file(o.switches));
      events = cli::read_switch_events(f, o.switches);
    }
    if (!o.expect.empty()) {
      std::istringstream f(cli::read_input_file(o.expect));
      expectations = cli::read_expectations(f, o.expect);
    }
  } catch (const cli::ParseError &e) {
    return usage_error(e.what());
  }

  // The board as every run of this command line starts: the image, its RAM and skips, the
  // switch events and the bus's receive line.
  auto prepare = [&](Board &board) {
    board.set_ram_seed(o.ram_seed);
    board.load(o.elf);
    board.set_skip_ahead(o.delay_skip);
    board.set_pass_skip(o.pass_skip);
    board.cpu().set_strict_bus(o.strict_bus);
    board.cpu().on_unmodelled([](const UnmodelledAccess &u) {
      std::fprintf(stderr, "vboard: %s\n", cli::unmodelled_line(u).c_str());
    });
    if (o.hsi_error != 0) {
      ClockFaults clocks;
      clocks.hsi_error = o.hsi_error;
      board.set_clock_faults(clocks);
    }
    board.set_can_bus(o.bus);
    for (const cli::SwitchEvent &e : events) {
      if (e.can_rx)
        board.set_can_rx_dominant_at(e.at, !e.level);
      else
        board.set_switch_at(e.at, e.pin, e.level);
    }
  };
  // A capture timed from its first frame keeps its spacing and starts where it was placed, or
  // once the controller listens: the set-up before that would lose its first command.
  if (from_first && !frames.empty()) {
    const cli::TimedFrame &first = *std::min_element(
        frames.begin(), frames.end(),
        [](const cli::TimedFrame &a, const cli::TimedFrame &b) { return a.at < b.at; });
    Picos start = 0;
    if (o.can.offset) {
      start = *o.can.offset;
      notes.push_back(o.can_log + ": its first frame at " + secs(start) + " (--can-offset)");
    } else {
      constexpr Picos kLongestSetUp = 10 * kPicosPerSecond;
      std::optional<Picos> rise;
      try {
        Board probe;
        prepare(probe);
        rise = cli::start_line_rise(
            probe, o.resets, o.duration ? std::min(*o.duration, kLongestSetUp) : kLongestSetUp);
      } catch (const ElfError &e) {
        return usage_error(e.what());
      } catch (const RunError &) {
        // The run itself meets the error and says so.
      }
      if (rise) {
        start = cli::replay_start(*rise, first.frame);
        notes.push_back(o.can_log + ": its first frame at " + secs(start) +
                        ", one frame after the start line rose (the controller listens by "
                        "then); --can-offset TIME places it elsewhere");
      } else {
        notes.push_back(o.can_log +
                        ": the start line never rose, so the controller may never listen: its "
                        "first frame at 0 s");
      }
    }
    for (cli::TimedFrame &f : frames) f.at += start;
  }
  for (const std::string &n : notes) std::fprintf(stderr, "vboard: %s\n", n.c_str());

  // The run's end: as given, or a second past the last thing that happens.
  Picos last_input = 0;
  for (const cli::TimedFrame &f : frames) last_input = std::max(last_input, f.at);
  for (const cli::SwitchEvent &e : events) last_input = std::max(last_input, e.at);
  for (Picos t : o.resets) last_input = std::max(last_input, t);
  Picos needs = 0;
  const cli::Expectation *latest = nullptr;
  for (const cli::Expectation &e : expectations) {
    if (e.needs_until() > needs) {
      needs = e.needs_until();
      latest = &e;
    }
  }
  Picos duration;
  if (o.duration) {
    duration = *o.duration;
    if (latest && needs > duration) {
      return usage_error(o.expect + ":" + std::to_string(latest->line) + ": '" + latest->text +
                         "' looks at " + secs(needs) + ", past the end of the run (--for " +
                         secs(duration) + ")");
    }
  } else {
    duration = std::min(cli::kMaxRun, std::max(last_input + kPicosPerSecond, needs));
  }

  // Input the run never reaches is said, not dropped.
  uint64_t late_frames = 0, late_events = 0;
  const cli::TimedFrame *first_late_frame = nullptr;
  const cli::SwitchEvent *first_late_event = nullptr;
  for (const cli::TimedFrame &f : frames) {
    if (f.at < duration) continue;
    ++late_frames;
    if (!first_late_frame || f.at < first_late_frame->at) first_late_frame = &f;
  }
  for (const cli::SwitchEvent &e : events) {
    if (e.at < duration) continue;
    ++late_events;
    if (!first_late_event || e.at < first_late_event->at) first_late_event = &e;
  }
  std::vector<std::string> warnings;
  if (late_frames) {
    warnings.push_back("warning: " + std::to_string(late_frames) +
                       " CAN frame(s) past the end of the run never went out, the first " +
                       o.can_log + ":" + std::to_string(first_late_frame->line) + " at " +
                       secs(first_late_frame->at));
  }
  if (late_events) {
    warnings.push_back("warning: " + std::to_string(late_events) +
                       " switch event(s) past the end of the run never happened, the first " +
                       o.switches + ":" + std::to_string(first_late_event->line) + " at " +
                       secs(first_late_event->at));
  }
  for (Picos t : o.resets) {
    if (t >= duration) warnings.push_back("warning: --reset-at " + secs(t) + " is past the end");
  }

  Board board;
  try {
    prepare(board);
  } catch (const ElfError &e) {
    return usage_error(e.what());
  }
  std::unique_ptr<cli::RunOutputs> outputs;
  try {
    outputs = std::make_unique<cli::RunOutputs>(board, o.vcd, o.plot, o.vcd_can);
  } catch (const cli::ParseError &e) {
    return usage_error(e.what());
  }
  // Each frame is offered to the bus at its time, as a live node would offer it; the bus then
  // serialises and arbitrates.
  cli::EarlyCommands early(board);
  auto schedule_frames = [&] {
    for (const cli::TimedFrame &f : frames) {
      if (f.at >= duration) continue;
      board.scheduler().schedule(f.at, [&board, &early, f] {
        early.offered(board, f);
        board.inject_can_frame(board.now(), f.frame);
      });
    }
  };
  schedule_frames();
  // A debugger session that is not live keeps its history: the debugger runs the board
  // backwards by powering it on afresh, as here, and running it forward to the place wanted.
  // The board is built again in place, so that everything that refers to it goes on to.
  const bool other_front_ends = !o.live.socketcand.empty() || !o.live.can_iface.empty() ||
                                !o.live.http.empty() || !o.live.jtag.empty();
  if (o.live.gdb && !o.live.live && !other_front_ends) {
    o.live.gdb_options.rebuild = [&] {
      board.~Board();
      new (&board) Board();
      prepare(board);
      outputs->rebind();
      early = cli::EarlyCommands(board);
      schedule_frames();
    };
  } else if (o.live.gdb && !o.live.live) {
    o.live.gdb_options.no_reverse =
        "reverse execution is served only when the debugger is the run's one front-end "
        "(not with --socketcand, --can-iface, --http or --jtag)";
  } else {
    o.live.gdb_options.no_reverse =
        "reverse execution needs a run without --live: real time cannot run backwards";
  }
  cli::Checker checker(expectations);
  // What ends the run early: a model error (the run so far is written out, then named), or a
  // front-end that cannot start (nothing is written).
  std::string model_error;
  try {
    if (o.live.any()) {
      // Live: the bus's other nodes and a person at the keyboard drive the board in real time.
      cli::run_live_session(board, o.live, o.duration.has_value(), duration);
    } else {
      // The run stops at each instant an expectation samples and at each reset.
      std::vector<Picos> stops = checker.sample_times();
      stops.insert(stops.end(), o.resets.begin(), o.resets.end());
      stops.push_back(duration);
      std::sort(stops.begin(), stops.end());
      stops.erase(std::unique(stops.begin(), stops.end()), stops.end());
      for (Picos stop : stops) {
        if (stop > duration) break;
        // A halted core returns at once and keeps time; bounded, as each pass moves time on.
        for (int pass = 0; board.now() < stop && pass < 1000; ++pass) board.run_until(stop);
        checker.sample(board);
        if (std::find(o.resets.begin(), o.resets.end(), stop) != o.resets.end() && stop < duration)
          board.reset();
      }
      checker.finish(board);
    }
  } catch (const RunError &e) {
    model_error = e.what();
  } catch (const cli::ParseError &e) {
    const std::string removed = outputs->discard();
    if (!removed.empty()) std::fprintf(stderr, "vboard: %s not written\n", removed.c_str());
    return usage_error(e.what());
  } catch (const std::exception &e) {
    const std::string removed = outputs->discard();
    std::fprintf(stderr, "vboard: %s\n", e.what());
    if (!removed.empty()) std::fprintf(stderr, "vboard: %s not written\n", removed.c_str());
    return 1;
  }
  for (const std::string &w : early.warnings(o.can_log)) warnings.push_back(w);
  // Frames offered before the end that the busy bus had not sent by then.
  const uint64_t offered = static_cast<uint64_t>(frames.size()) - late_frames;
  if (model_error.empty() && board.can_bus_stats().frames < offered) {
    warnings.push_back("warning: " + std::to_string(offered - board.can_bus_stats().frames) +
                       " CAN frame(s) were still waiting for the bus at the end of the run");
  }
  try {
    char span[48];
    std::snprintf(span, sizeof span, ", %.6g s from power-on",
                  static_cast<double>(board.now()) / static_cast<double>(kPicosPerSecond));
    outputs->finish(o.elf + " on the virtual board" + span,
                    "frames: " + (o.can_log.empty() ? "none" : o.can_log) +
                        ", switches: " + (o.switches.empty() ? "none" : o.switches));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "vboard: %s\n", e.what());
    return 1;
  }
  std::fputs(cli::run_summary(board, warnings).c_str(), stdout);
  if (!model_error.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "vboard: model error: %s\n", model_error.c_str());
    return 1;
  }
  if (!expectations.empty()) {
    std::fputs(checker.report(o.expect).c_str(), stdout);
    if (!checker.all_met()) return 1;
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
