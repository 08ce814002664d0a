// Reading VCD captures, and sigrok session files through sigrok-cli.
#include "capture.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace expect {

const CaptureChannel *Capture::find(const std::string &name) const {
  for (const CaptureChannel &c : channels)
    if (c.name == name) return &c;
  return nullptr;
}

namespace {

// "1ns", "1 ns", "10 us" as picoseconds.
Picos timescale_picos(const std::string &text) {
  size_t n = 0;
  while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) ++n;
  std::string unit = text.substr(n);
  unit.erase(0, unit.find_first_not_of(' '));
  static const std::map<std::string, Picos> kUnits = {
      {"s", kPicosPerSecond}, {"ms", 1'000'000'000}, {"us", 1'000'000}, {"ns", 1000}, {"ps", 1},
  };
  const auto u = kUnits.find(unit);
  if (n == 0 || u == kUnits.end()) throw CaptureError("timescale '" + text + "' is not understood");
  return std::stoull(text.substr(0, n)) * u->second;
}

// The sample rate that sigrok's VCD output states in its comment ("... at 24 MHz"), as the
// time of one sample; 0 when none is stated.
Picos sample_time_in(const std::string &comment) {
  std::istringstream in(comment);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  for (size_t i = 0; i + 2 < w.size(); ++i) {
    if (w[i] != "at") continue;
    static const std::map<std::string, double> kHz = {
        {"Hz", 1}, {"kHz", 1e3}, {"MHz", 1e6}, {"GHz", 1e9}};
    const auto u = kHz.find(w[i + 2]);
    if (u == kHz.end()) continue;
    const double hz = std::atof(w[i + 1].c_str()) * u->second;
    if (hz > 0) return static_cast<Picos>(std::llround(1e12 / hz));
  }
  return 0;
}

}  // namespace

Capture read_vcd(std::istream &in, const std::string &name) {
  Capture cap;
  std::map<std::string, size_t> ids;  // identifier code -> channel
  Picos unit = 0, now = 0, stated_sample = 0;
  bool stamped = false, in_header = true;
  int line_no = 0;
  std::string line;
  auto fail = [&](const std::string &why) {
    throw CaptureError(name + ":" + std::to_string(line_no) + ": " + why);
  };
  // A keyword's words up to its $end, which may lie on a later line.
  std::vector<std::string> words;
  std::string keyword;
  auto set = [&](const std::string &id, bool level) {
    const auto c = ids.find(id);
    if (c == ids.end()) return;  // a wider vector or an unknown code: not ours
    CaptureChannel &ch = cap.channels[c->second];
    if (!stamped || (ch.edges.empty() && now == cap.begin)) {
      ch.initial = level;
      return;
    }
    const bool last = ch.edges.empty() ? ch.initial : ch.edges.back().second;
    if (level != last) ch.edges.emplace_back(now, level);
  };
  while (std::getline(in, line)) {
    ++line_no;
    std::istringstream ws(line);
    std::string w;
    while (ws >> w) {
      if (!keyword.empty()) {
        if (w != "$end") {
          words.push_back(w);
          continue;
        }
        if (keyword == "$timescale") {
          std::string t;
          for (const std::string &p : words) t += (t.empty() ? "" : " ") + p;
          unit = timescale_picos(t);
        } else if (keyword == "$var") {
          // $var wire 1 ! D0 $end  (the name may carry a bit index as one more word)
          if (words.size() < 4) fail("a $var needs a type, a width, a code and a name");
          if (words[1] == "1") {
            ids[words[2]] = cap.channels.size();
            cap.channels.push_back(CaptureChannel{words[3], false, {}});
          }
        } else if (keyword == "$comment") {
          std::string t;
          for (const std::string &p : words) t += p + " ";
          stated_sample = sample_time_in(t);
        } else if (keyword == "$enddefinitions") {
          in_header = false;
        }
        keyword.clear();
        words.clear();
        continue;
      }
      if (w[0] == '$') {
        // $dumpvars, $dumpon ... and their $end only bracket value changes.
        if (w == "$dumpvars" || w == "$dumpon" || w == "$dumpoff" || w == "$dumpall" || w == "$end")
          continue;
        keyword = w;
        continue;
      }
      if (in_header) fail("'" + w + "' before $enddefinitions");
      if (w[0] == '#') {
        char *endp = nullptr;
        errno = 0;
        const unsigned long long t = std::strtoull(w.c_str() + 1, &endp, 10);
        if (w.size() < 2 || *endp != '\0' || errno != 0) fail("bad time stamp '" + w + "'");
        if (unit == 0) fail("a time stamp before any $timescale");
        const Picos at = static_cast<Picos>(t) * unit;
        if (stamped && at < now) fail("time stamp '" + w + "' goes back in time");
        if (!stamped) cap.begin = at;
        now = at;
        stamped = true;
        continue;
      }
      const char v = w[0];
      if (v == '0' || v == '1' || v == 'x' || v == 'X' || v == 'z' || v == 'Z') {
        set(w.substr(1), v == '1');
      } else if (v == 'b' || v == 'B' || v == 'r' || v == 'R') {
        std::string id;
        if (!(ws >> id)) fail("a vector value without its code");
        if (v == 'b' || v == 'B') set(id, w.size() > 1 && w.back() == '1');
      } else {
        fail("'" + w + "' is not a VCD value change");
      }
    }
  }
  if (in_header) throw CaptureError(name + ": not a VCD file (no $enddefinitions)");
  if (cap.channels.empty()) throw CaptureError(name + ": no one-bit signals");
  cap.end = now;
  cap.resolution = std::max(unit, stated_sample);
  return cap;
}

namespace {

// Runs `argv` without a shell and returns its standard output; a failed start or a non-zero
// exit is a CaptureError with what it wrote on stderr.
std::string run_capturing(const std::vector<std::string> &argv) {
  int out[2];
  if (pipe(out) != 0) throw CaptureError(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<char *> args;
  args.reserve(argv.size() + 1);
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw CaptureError("cannot run " + argv[0] + ": " + std::strerror(rc));
  }
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw CaptureError(argv[0] + " could not convert " + argv[2] + " (exit status " +
                       std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  return text;
}

}  // namespace

Capture read_capture(const std::string &path, const std::string &sigrok_cli) {
  std::ifstream f(path, std::ios::binary);
  char magic[2] = {0, 0};
  if (!f || !f.read(magic, 2)) throw CaptureError(path + ": cannot read the capture");
  if (magic[0] == 'P' && magic[1] == 'K') {
    std::istringstream vcd(run_capturing({sigrok_cli, "-i", path, "-O", "vcd"}));
    return read_vcd(vcd, path + " (through " + sigrok_cli + ")");
  }
  f.seekg(0);
  return read_vcd(f, path);
}

}  // namespace expect
