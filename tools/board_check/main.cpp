// board_check: connects to any GDB server (the virtual board's stub, or OpenOCD in front of a
// real board on an ST-Link), resets the target, runs it to the control loop's first pass and
// compares every register set-up writes with the expected configuration.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "elf/elf_image.h"
#include "expected_config.h"
#include "image_compare.h"
#include "rsp_client.h"

namespace {

const char kUsage[] =
    "usage: board_check --elf FIRMWARE.elf [--break SYMBOL] [--timeout SECONDS] [--motion]\n"
    "                   [HOST:]PORT\n"
    "\n"
    "Connects to the GDB server at HOST:PORT (default 127.0.0.1:3333: OpenOCD's port and the\n"
    "virtual board's default), compares the target's flash with FIRMWARE.elf (the vector table\n"
    "word by word, then a CRC-32 of each section it loads), resets and halts the target (a\n"
    "reset counts when the server carried the command out and the core then stands at the\n"
    "image's reset handler with its initial stack pointer), runs it to the first call of\n"
    "SYMBOL (default MsetHz_1: the control loop's first pass, once set-up has finished), reads\n"
    "every register set-up writes and compares it with the expected configuration. Prints each\n"
    "register with its expected and read value, and for a mismatch every field that differs\n"
    "and what its expected setting means. Detaches at the end (the target runs on); a target\n"
    "that does not reach SYMBOL within --timeout (default 10 s) is interrupted, said where it\n"
    "stood, and detached too.\n"
    "\n"
    "--motion  then drives a short script by writing the command fields through the debugger:\n"
    "          a slow jog of X, a stop, a slow jog of Y, a stop (demand 60: 600 pulses/s), each\n"
    "          run for about half a second, and reads back TIM4's outputs, period and compare\n"
    "          values. No motors need be connected; on a real board the four end switch\n"
    "          inputs (PB0, PB1, PB8, PB9) must be pulled high (free), or the axes stop.\n"
    "\n"
    "Exit status:\n"
    "  0  every register matches (and the motion script ran as expected)\n"
    "  1  a register (or a step of the motion script) differs\n"
    "  2  bad arguments, or the server cannot be reached, does not answer or refuses a\n"
    "     breakpoint\n"
    "  3  the image on the target is not FIRMWARE.elf (nothing else is checked)\n"
    "  4  the target cannot be brought to SYMBOL: it was not reset (the server has no\n"
    "     'monitor reset halt', or the core did not stop at the reset handler), or it did not\n"
    "     stop at SYMBOL in time; the registers are then printed as they stand, unjudged\n";

// Exit statuses, as the usage text gives them.
constexpr int kMismatch = 1, kNoServer = 2, kWrongImage = 3, kNotAtFirstPass = 4;
// Core register numbers of the target description.
constexpr unsigned kSp = 13, kPc = 15;

int usage_error(const std::string &msg) {
  std::fprintf(stderr, "board_check: %s\n(see board_check --help)\n", msg.c_str());
  return kNoServer;
}

// The motion script: command fields written through the debugger, TIM4 read back.
int run_motion(boardcheck::RspClient &gdb, uint32_t mode_at, uint32_t x_at, uint32_t y_at) {
  struct Step {
    const char *what;
    int32_t x, y;
    uint32_t outputs;          // CCER's CC1E/CC2E
    uint32_t arr, ccr1, ccr2;  // 0xFFFFFFFF: not looked at
  };
  constexpr uint32_t kAny = 0xFFFFFFFFu;
  // Demand 60: 600 pulses/s, a period of 3 200 000 / 600 = 5333 counts, compare at half.
  static const Step kSteps[] = {
      {"slow jog of X forward (demand 60)", 60, 0, 0x01, 5333, 2666, kAny},
      {"stop (demands 0)", 0, 0, 0x00, kAny, kAny, kAny},
      {"slow jog of Y left (demand 60)", 0, 60, 0x10, 5333, kAny, 2666},
      {"stop (demands 0)", 0, 0, 0x00, kAny, kAny, kAny},
  };
  int bad = 0;
  std::printf("motion script (the command fields written through the debugger):\n");
  for (const Step &s : kSteps) {
    const int32_t zero = 0;
    if (!gdb.write_mem(mode_at, &zero, 4) || !gdb.write_mem(x_at, &s.x, 4) ||
        !gdb.write_mem(y_at, &s.y, 4)) {
      std::printf("FAIL %s: the command fields could not be written\n", s.what);
      return bad + 1;
    }
    const std::string stop = gdb.run_for(500);
    uint32_t ccer = 0, arr = 0, ccr1 = 0, ccr2 = 0;
    if (stop.empty() || (stop[0] != 'T' && stop[0] != 'S') || !gdb.read_u32(0x40000820, &ccer) ||
        !gdb.read_u32(0x4000082C, &arr) || !gdb.read_u32(0x40000834, &ccr1) ||
        !gdb.read_u32(0x40000838, &ccr2)) {
      std::printf("FAIL %s: the target did not stop to be read ('%s')\n", s.what, stop.c_str());
      return bad + 1;
    }
    const bool ok = (ccer & 0x11u) == s.outputs && (s.arr == kAny || arr == s.arr) &&
                    (s.ccr1 == kAny || ccr1 == s.ccr1) && (s.ccr2 == kAny || ccr2 == s.ccr2);
    std::printf("%s %-36s outputs X %s Y %s, TIM4_ARR %u, CCR1 %u, CCR2 %u", ok ? "ok  " : "FAIL",
                s.what, (ccer & 1u) ? "on " : "off", (ccer & 0x10u) ? "on " : "off", arr, ccr1,
                ccr2);
    if (!ok) {
      std::printf("; expected X %s Y %s", (s.outputs & 1u) ? "on" : "off",
                  (s.outputs & 0x10u) ? "on" : "off");
      if (s.arr != kAny) std::printf(", ARR %u", s.arr);
      if (s.ccr1 != kAny) std::printf(", CCR1 %u", s.ccr1);
      if (s.ccr2 != kAny) std::printf(", CCR2 %u", s.ccr2);
      ++bad;
    }
    std::printf("\n");
  }
  std::printf(bad == 0 ? "the motion script ran as expected\n"
                       : "the motion script differs from what the firmware should do\n");
  return bad;
}

// Prints the configuration registers as they stand, for a target the check could not bring to
// the first pass: what set-up got done, without judging it.
void print_as_found(boardcheck::RspClient &gdb) {
  std::printf("the registers as they stand (not judged: the target is not at the first pass):\n");
  for (const boardcheck::RegisterCheck &r : boardcheck::expected_configuration()) {
    uint32_t v = 0;
    if (gdb.read_u32(r.addr, &v)) {
      std::printf("     %-12s @0x%08x  reads 0x%08x  (after set-up 0x%08x)\n", r.name, r.addr,
                  v & r.mask, r.expected);
    } else {
      std::printf("     %-12s @0x%08x  cannot be read\n", r.name, r.addr);
    }
  }
}

// Word `slot` of the image's vector table (0 when the image has none at the start of flash).
uint32_t vector(const elf::ElfImage &img, size_t slot) {
  for (const elf::ElfSection &s : img.sections()) {
    if (s.load_addr != 0x08000000u || s.data.size() < 4 * slot + 4) continue;
    const uint8_t *w = s.data.data() + 4 * slot;
    return w[0] | w[1] << 8 | w[2] << 16 | static_cast<uint32_t>(w[3]) << 24;
  }
  return 0;
}

// Where the core stands: "0x08000214 (SystemClock_Config)".
std::string where(boardcheck::RspClient &gdb, const elf::ElfImage &img) {
  const auto pc = gdb.read_reg(kPc);
  if (!pc) return "an address the server does not tell";
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", *pc);
  const std::string fn = img.function_at(*pc);
  return std::string(b) + (fn.empty() ? "" : " (" + fn + ")");
}

// The text a server prints for a monitor command it does not have; OpenOCD, QEMU and the
// virtual board each word it their own way.
bool refused(const std::string &console) {
  std::string lower;
  for (char c : console)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (const char *w : {"unknown", "invalid", "not supported", "unsupported", "error", "failed"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// Connects the pieces: the image, the reset, the run to the first pass and the registers.
// Returns the exit status (kMismatch or 0 when the registers were compared).
int check_session(boardcheck::RspClient &gdb, const std::string &server, const elf::ElfImage &img,
                  const std::string &elf, const std::string &symbol, uint32_t stop_at,
                  int timeout_s) {
  gdb.request("qSupported:hwbreak+;xmlRegisters=arm");
  // Before any register, as GDB does: QEMU's server answers `p` only once it was read.
  gdb.target_description();
  gdb.request("?");

  const boardcheck::ImageComparison image = boardcheck::compare_image(gdb, img);
  if (!image.same) {
    std::printf("the image on the target is not %s: %s\n", elf.c_str(), image.difference.c_str());
    std::printf("flash the image first (or give the one flashed with --elf)\n");
    return kWrongImage;
  }
  std::printf("the image on the target is %s (vector table and %zu sections compared)\n",
              elf.c_str(), image.sections);

  // A reset counts only when the server took the command and the core then stands where a reset
  // leaves it: at the image's reset handler with its initial stack pointer.
  const uint32_t initial_sp = vector(img, 0), reset_pc = vector(img, 1) & ~1u;
  gdb.clear_console();
  const std::string reply = gdb.monitor("reset halt");
  std::string said = gdb.console();
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (reply != "OK" || refused(said)) {
    std::printf("the target was not reset: the server %s 'monitor reset halt'%s%s\n",
                reply.empty() ? "has no monitor commands for" : "did not carry out",
                said.empty() ? "" : ": ", said.c_str());
    std::printf("the core stands at %s\n", where(gdb, img).c_str());
    print_as_found(gdb);
    return kNotAtFirstPass;
  }
  const auto pc = gdb.read_reg(kPc), sp = gdb.read_reg(kSp);
  if (!pc || !sp || *pc != reset_pc || *sp != initial_sp) {
    std::printf(
        "the target was not reset: after 'monitor reset halt' the core stands at %s with SP "
        "0x%08x; a reset leaves it at 0x%08x (the reset handler) with SP 0x%08x\n",
        where(gdb, img).c_str(), sp.value_or(0), reset_pc, initial_sp);
    print_as_found(gdb);
    return kNotAtFirstPass;
  }
  gdb.clear_console();  // what the target prints from here on says why it stopped elsewhere

  char q[48];
  std::snprintf(q, sizeof q, "Z1,%x,2", stop_at);
  if (gdb.request(q) != "OK") {
    std::fprintf(stderr, "board_check: the server refused a breakpoint at 0x%08x\n", stop_at);
    return kNoServer;
  }
  const boardcheck::StopWait stop = gdb.resume("c", timeout_s * 1000);
  if (!stop.stopped) {
    // Halt it to say where it is; the caller detaches, and it runs on.
    gdb.halt();
    q[0] = 'z';
    gdb.request(q);
    std::printf("the target did not reach %s within %d s: interrupted at %s\n", symbol.c_str(),
                timeout_s, where(gdb, img).c_str());
    print_as_found(gdb);
    return kNotAtFirstPass;
  }
  q[0] = 'z';
  gdb.request(q);
  const std::string &s = stop.reply;
  if (s.empty() || (s[0] != 'T' && s[0] != 'S')) {
    std::printf("the target did not stop at %s: '%s'\n", symbol.c_str(), s.c_str());
    return kNotAtFirstPass;
  }
  const auto at = gdb.read_reg(kPc);
  if (!at || *at != stop_at) {
    std::printf("the target stopped at %s, not at %s (0x%08x)%s%s\n", where(gdb, img).c_str(),
                symbol.c_str(), stop_at, gdb.console().empty() ? "" : ": ", gdb.console().c_str());
    print_as_found(gdb);
    return kNotAtFirstPass;
  }
  std::printf("stopped at %s (0x%08x), the control loop's first pass; %s\n", symbol.c_str(),
              stop_at, server.c_str());
  int bad = 0;
  for (const boardcheck::RegisterCheck &r : boardcheck::expected_configuration()) {
    uint32_t v = 0;
    if (!gdb.read_u32(r.addr, &v)) {
      std::printf("FAIL %-12s @0x%08x: the server could not read it\n", r.name, r.addr);
      ++bad;
      continue;
    }
    if ((v & r.mask) == r.expected) {
      std::printf("ok   %-12s @0x%08x  expected 0x%08x  read 0x%08x  %s\n", r.name, r.addr,
                  r.expected, v & r.mask, r.what);
    } else {
      std::printf("FAIL %s", boardcheck::describe_mismatch(r, v).c_str());
      ++bad;
    }
  }
  const size_t n = boardcheck::expected_configuration().size();
  if (bad == 0) {
    std::printf("all %zu registers match the expected configuration\n", n);
  } else {
    std::printf("%d of %zu registers differ from the expected configuration\n", bad, n);
  }
  return bad == 0 ? 0 : kMismatch;
}

int run(int argc, char **argv) {
  std::string elf, symbol = "MsetHz_1", target = "127.0.0.1:3333";
  int timeout_s = 10;
  bool target_given = false;
  bool motion = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--motion") {
      motion = true;
    } else if (a == "--elf") {
      elf = value();
    } else if (a == "--break") {
      symbol = value();
    } else if (a == "--timeout") {
      const std::string v = value();
      char *end = nullptr;
      const long t = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || t < 1 || t > 600)
        return usage_error("--timeout: 1 to 600 seconds");
      timeout_s = static_cast<int>(t);
    } else if (!a.empty() && a[0] == '-') {
      return usage_error("unknown option " + a);
    } else if (!target_given) {
      target = a;
      target_given = true;
    } else {
      return usage_error("more than one target: " + target + ", " + a);
    }
  }
  if (elf.empty()) return usage_error("no firmware image given (--elf)");
  const size_t colon = target.rfind(':');
  const std::string host =
      colon == std::string::npos || colon == 0 ? "127.0.0.1" : target.substr(0, colon);
  const std::string port_s = colon == std::string::npos ? target : target.substr(colon + 1);
  char *end = nullptr;
  const unsigned long port = std::strtoul(port_s.c_str(), &end, 10);
  if (port_s.empty() || *end != '\0' || port == 0 || port > 65535)
    return usage_error("'" + target + "' is not [HOST:]PORT");

  uint32_t stop_at = 0;
  uint32_t mode_at = 0, x_at = 0, y_at = 0;
  std::optional<elf::ElfImage> img;
  try {
    img = elf::ElfImage::load(elf);
    const auto s = img->symbol(symbol);
    if (!s) return usage_error("no symbol " + symbol + " in " + elf);
    stop_at = s->value & ~1u;
    const auto mode = img->symbol("Scan_Hor1_Ver2");
    const auto x = img->symbol("Rise_down_XX");
    const auto y = img->symbol("Turn_Left_Right_YY");
    if (motion && (!mode || !x || !y)) return usage_error("--motion: no command fields in " + elf);
    if (motion) {
      mode_at = mode->value;
      x_at = x->value;
      y_at = y->value;
    }
  } catch (const elf::ElfError &e) {
    return usage_error(e.what());
  }

  std::optional<boardcheck::RspClient> gdb;
  try {
    gdb.emplace(host, static_cast<uint16_t>(port), 5000);
    const int status =
        check_session(*gdb, host + ":" + port_s, *img, elf, symbol, stop_at, timeout_s);
    if (status != 0 && status != 1) {
      gdb->abandon();
      return status;
    }
    const int motion_bad = motion ? run_motion(*gdb, mode_at, x_at, y_at) : 0;
    gdb->request("D");
    return status == 0 && motion_bad == 0 ? 0 : 1;
  } catch (const boardcheck::RspError &e) {
    std::fprintf(stderr, "board_check: %s\n", e.what());
    if (gdb) gdb->abandon();
    return kNoServer;
  }
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "board_check: %s\n", e.what());
    return 2;
  }
}
