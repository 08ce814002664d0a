// The pass skip against plain execution: every generated loop program runs on the board twice,
// with the skip on and off, and the runs must agree on everything a program or a debugger can
// see: the pins and their edge times, the instruction count and time at each stop, every RAM
// byte and the registers at each exception entry, and RAM, registers and the peripherals'
// registers at the end. A disagreement prints the seed, what differed and the program.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "pass_program.h"
#include "vboard/board.h"

namespace {

using vboard::Board;
using vboard::CoreReg;
using vboard::Picos;

// Programs give their times in nanoseconds and the board counts picoseconds, so each time in a
// Program is multiplied by this before it reaches the board.
constexpr Picos kNs = 1000;

struct Snapshot {
  uint64_t instructions = 0;
  Picos time = 0;
  int exception = 0;  // 0 for a stop of the run
  // take() indexes this by CoreReg value, so it needs a slot for each value up to CONTROL; a slot
  // without a register stays 0 in both runs and compares equal.
  std::array<uint32_t, 21> regs{};
  std::vector<uint8_t> ram;
};

struct Observed {
  std::vector<Snapshot> points;  // every exception entry and every stop, in order
  // Two lists per pin, rises then falls, for port A's 16 pins and then port B's. differ() works
  // the pin out from the index: 35 is odd and not below 32, and 35 / 2 % 16 is 1, so it means the
  // falls of PB1.
  std::vector<std::vector<Picos>> edges;
  std::vector<uint32_t> periph;
  bool halted = false;
  std::string error;
  // Left out of the comparison, since it tells how the skip worked and not what the program did;
  // it feeds the tally and the --print line.
  uint64_t repeated = 0;
};

Snapshot take(Board &b, int exception) {
  Snapshot s;
  s.instructions = b.instructions();
  s.time = b.now();
  s.exception = exception;
  for (int r = 0; r <= static_cast<int>(CoreReg::CONTROL); ++r)
    s.regs[static_cast<size_t>(r)] = b.cpu().reg(static_cast<CoreReg>(r));
  s.ram.resize(vboard::kRamSize);
  b.cpu().read_mem(vboard::kRamBase, s.ram.data(), vboard::kRamSize);
  return s;
}

// Runs the program on a board of its own, so nothing carries over between the two runs. The skip
// setting, the exception hook and the outside events are all in place before time advances. The
// program must have at least two stops.
Observed run(const std::string &elf, const passgen::Program &p, bool skip) {
  Observed o;
  Board b;
  b.set_pass_skip(skip);
  b.load(elf);
  // The hook holds references to o and b, so it may only fire while this call is running.
  b.cpu().on_exception_entry([&](int e) { o.points.push_back(take(b, e)); });
  for (const passgen::SwitchEvent &s : p.switches) b.set_switch_at(s.at_ns * kNs, s.pin, s.level);
  for (uint64_t t : p.frames_ns) {
    vboard::CanFrame f;
    f.id = 0x123;
    f.dlc = 2;
    b.inject_can_frame(t * kNs, f);
  }
  // A RunError is a result like the others: the points recorded before it stay, the snapshots
  // after it are missing, and differ() compares the message first.
  try {
    b.run_until(p.stops_ns[0] * kNs);
    o.points.push_back(take(b, 0));
    // A condition checked every so often: each check is a moment the skip must stop at.
    const Picos end = p.stops_ns[1] * kNs;
    // The condition is never true, so the leg ends by its time limit. That limit is a length and
    // not a moment, hence the subtraction, and the test before it keeps the length positive.
    if (end > b.now()) b.run_until([] { return false; }, end - b.now(), p.check_every_ns * kNs);
    o.points.push_back(take(b, 0));
  } catch (const vboard::RunError &e) {
    o.error = e.what();
  }
  for (vboard::Port port : {vboard::Port::A, vboard::Port::B}) {
    for (int pin = 0; pin < 16; ++pin) {
      o.edges.push_back(b.history(port, pin).rises);
      o.edges.push_back(b.history(port, pin).fall_times);
    }
  }
  // What a debugger reads of the peripherals at the end.
  for (uint32_t a : {0x40000800u, 0x40000810u, 0x40000824u, 0x40000834u, 0x40000838u, 0x40010C08u,
                     0x40010C0Cu, 0xE000E010u, 0xE000E018u, 0x40006404u, 0xE000ED04u}) {
    // The four bytes are joined with the lowest address as the low byte: 34 12 00 40 becomes
    // 0x40001234. differ() prints only the position in the address list, counted from 0, so
    // "peripheral register 2" is 0x40000824.
    uint8_t v[4] = {};
    b.cpu().debug_read(a, v, 4);
    o.periph.push_back(static_cast<uint32_t>(v[0] | v[1] << 8 | v[2] << 16 | v[3] << 24));
  }
  o.halted = b.halted();
  o.repeated = b.cpu().repeated_instructions();
  return o;
}

// The first difference between the runs, or "".
std::string differ(const Observed &on, const Observed &off) {
  char buf[256];
  if (on.error != off.error)
    return "run error: skip on '" + on.error + "', off '" + off.error + "'";
  // Only the points both runs have are compared here. The check of the number of points waits
  // until after the loop, so that a run that went astray is reported at its first wrong point and
  // not just by a total.
  for (size_t i = 0; i < std::min(on.points.size(), off.points.size()); ++i) {
    const Snapshot &a = on.points[i], &b = off.points[i];
    const char *what = b.exception ? "exception entry" : "stop";
    // This comes before registers and RAM because their contents can only be compared when both
    // snapshots show the same moment.
    if (a.exception != b.exception || a.instructions != b.instructions || a.time != b.time) {
      snprintf(buf, sizeof buf,
               "%s %zu: exception %d/%d, instructions %llu/%llu, time %llu/%llu ps (on/off)", what,
               i, a.exception, b.exception, static_cast<unsigned long long>(a.instructions),
               static_cast<unsigned long long>(b.instructions),
               static_cast<unsigned long long>(a.time), static_cast<unsigned long long>(b.time));
      return buf;
    }
    for (size_t r = 0; r < a.regs.size(); ++r) {
      if (a.regs[r] != b.regs[r]) {
        snprintf(buf, sizeof buf,
                 "%s %zu (exception %d, %llu instructions): register %zu %08x/%08x", what, i,
                 b.exception, static_cast<unsigned long long>(b.instructions), r, a.regs[r],
                 b.regs[r]);
        return buf;
      }
    }
    for (size_t k = 0; k < a.ram.size(); ++k) {
      if (a.ram[k] != b.ram[k]) {
        snprintf(buf, sizeof buf, "%s %zu (exception %d, %llu instructions): RAM %08zx %02x/%02x",
                 what, i, b.exception, static_cast<unsigned long long>(b.instructions),
                 vboard::kRamBase + k, a.ram[k], b.ram[k]);
        return buf;
      }
    }
  }
  if (on.points.size() != off.points.size()) {
    snprintf(buf, sizeof buf, "%zu/%zu exception entries and stops", on.points.size(),
             off.points.size());
    return buf;
  }
  // Both runs fill these lists in the same fixed order, even after a run error, so an index means
  // the same pin and direction in each.
  for (size_t i = 0; i < on.edges.size(); ++i) {
    if (on.edges[i] != off.edges[i]) {
      const auto &a = on.edges[i], &b = off.edges[i];
      size_t k = 0;
      while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
      // When one list is just the start of the other, k is the shorter length and the missing edge
      // prints as time 0: with 3 and 4 edges, the first three equal, the message names #3.
      snprintf(buf, sizeof buf,
               "P%c%zu %s: %zu/%zu edges, the first differing one #%zu at %llu/%llu ps",
               i < 32 ? 'A' : 'B', (i / 2) % 16, i % 2 ? "falls" : "rises", a.size(), b.size(), k,
               static_cast<unsigned long long>(k < a.size() ? a[k] : 0),
               static_cast<unsigned long long>(k < b.size() ? b[k] : 0));
      return buf;
    }
  }
  for (size_t i = 0; i < on.periph.size(); ++i) {
    if (on.periph[i] != off.periph[i]) {
      snprintf(buf, sizeof buf, "peripheral register %zu at the end: %08x/%08x", i, on.periph[i],
               off.periph[i]);
      return buf;
    }
  }
  if (on.halted != off.halted) return "halted on one run only";
  return "";
}

// The vector table goes first because a Cortex-M3 takes its initial stack pointer and reset
// address from the start of it; KEEP holds it in place although no code refers to it.
const char *const kLinkScript =
    "MEMORY { FLASH (rx) : ORIGIN = 0x08000000, LENGTH = 64K\n"
    "         RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 20K }\n"
    "ENTRY(Reset_Handler)\n"
    "SECTIONS { .text : { KEEP(*(.vectors)) *(.text*) } > FLASH }\n";

// Workers send this through a pipe as raw bytes, so it must stay plain numbers without pointers or
// containers.
struct Tally {
  uint64_t programs = 0, repeating = 0, failures = 0;
};

// Assembles and runs the program of one seed; false on a disagreement (printed).
bool check_seed(const std::string &dir, uint64_t seed, bool print, Tally &t) {
  const passgen::Program p = passgen::generate(seed);
  if (print) std::fputs(p.source.c_str(), stdout);
  const std::string src = dir + "/prog.s", elf = dir + "/prog.elf";
  // The temporary stream closes at the end of this statement, so the whole text is on disk before
  // the assembler opens it.
  std::ofstream(src) << p.source;
  const std::string cmd = std::string(ARM_GCC) + " -mcpu=cortex-m3 -mthumb -nostdlib -T " + dir +
                          "/link.ld -o " + elf + " " + src;
  // A program that does not assemble says nothing about the skip, so the process ends with status
  // 2 and no disagreement is counted.
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "seed %llu: the program does not assemble:\n%s",
                 static_cast<unsigned long long>(seed), p.source.c_str());
    std::exit(2);
  }
  const Observed on = run(elf, p, true), off = run(elf, p, false);
  ++t.programs;
  if (on.repeated) ++t.repeating;
  // Two of the points of a completed run are its stops, so 7 points mean 5 exception entries.
  if (print && !off.points.empty()) {
    std::printf("instructions %llu, repeated with the skip %llu, exception entries %zu\n",
                static_cast<unsigned long long>(off.points.back().instructions),
                static_cast<unsigned long long>(on.repeated), off.points.size() - 2);
  }
  const std::string d = differ(on, off);
  if (d.empty()) return true;
  ++t.failures;
  std::fprintf(stderr, "seed %llu: the pass skip changed what the run shows: %s\n%s",
               static_cast<unsigned long long>(seed), d.c_str(), p.source.c_str());
  std::fprintf(stderr, "(replay: pass_skip_fuzzer --seed %llu)\n",
               static_cast<unsigned long long>(seed));
  return false;
}

void usage() {
  std::puts(
      "Usage: pass_skip_fuzzer [--seed S] [--count N | --time SECONDS] [--jobs J] [--print]\n"
      "Runs the loop programs of seeds S, S+1, ... (default 1) on the virtual board with the\n"
      "pass skip on and off and stops at the first disagreement (exit status 1). --count N:\n"
      "N programs (default 1); --time: as many as fit in that many seconds; --jobs J: J\n"
      "processes, each taking every J-th seed; --print: show each program.");
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t seed = 1, count = 1;
  double time_s = 0;
  int jobs = 1;
  bool print = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--seed" && has) {
      seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--count" && has) {
      count = std::strtoull(argv[++i], nullptr, 0);
    } else if (a == "--time" && has) {
      time_s = std::strtod(argv[++i], nullptr);
    } else if (a == "--jobs" && has) {
      // The job count is also the step of the seed loop, so it must be at least 1; text that is no
      // number gives 0 and is raised to 1.
      jobs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--print") {
      print = true;
    } else {
      usage();
      return a == "-h" || a == "--help" ? 0 : 2;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  // Asked only between programs, so one that has begun is finished even when the time runs out.
  auto time_left = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < time_s;
  };
  // In the first process these are the read ends, one per worker; a worker replaces the list with
  // its own write end.
  std::vector<int> pipes;
  int job = 0;
  for (int j = 1; j < jobs; ++j) {
    int fd[2];
    if (pipe(fd) != 0) return 2;
    if (fork() == 0) {
      close(fd[0]);
      pipes = {fd[1]};
      job = j;
      break;
    }
    // Closed before the next fork, so that the worker alone holds the write end. If it ends
    // without writing, the read below sees the end of the pipe and does not wait forever.
    close(fd[1]);
    pipes.push_back(fd[0]);
  }
  // Made after the forks, so each process has its own directory and the fixed names prog.s and
  // prog.elf do not collide.
  char dir[] = "/tmp/pass_skip_fuzzer.XXXXXX";
  if (!mkdtemp(dir)) return 2;
  std::ofstream(std::string(dir) + "/link.ld") << kLinkScript;
  Tally t;
  bool ok = true;
  // The processes share the seeds by turns: with --seed 10 --count 5 --jobs 2 the first takes 10,
  // 12 and 14 and the worker 11 and 13. A disagreement ends only the loop of the process that
  // found it.
  for (uint64_t i = static_cast<uint64_t>(job); ok; i += static_cast<uint64_t>(jobs)) {
    if (time_s > 0 ? !time_left() : i >= count) break;
    ok = check_seed(dir, seed + i, print, t);
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  if (job != 0) {  // a worker hands its tally to the first process
    const ssize_t w = write(pipes[0], &t, sizeof t);
    return w == sizeof t && ok ? 0 : 1;
  }
  // Each read waits for its worker to finish. One that sent no full tally adds nothing here and is
  // judged by its exit status below.
  for (int fd : pipes) {
    Tally c;
    if (read(fd, &c, sizeof c) == sizeof c) {
      t.programs += c.programs;
      t.repeating += c.repeating;
      t.failures += c.failures;
    }
  }
  int status = 0;
  while (wait(&status) > 0) ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("%llu programs, %llu of them with repeated passes, %llu disagreements\n",
              static_cast<unsigned long long>(t.programs),
              static_cast<unsigned long long>(t.repeating),
              static_cast<unsigned long long>(t.failures));
  return ok && t.failures == 0 ? 0 : 1;
}
