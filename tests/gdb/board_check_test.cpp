// board_check against the virtual board: it passes on the release image, and on an image with
// one wrong setting it fails naming exactly that register and field, and nothing else. Against
// a scripted server and QEMU's: what it does with a wrong image, a reset that did not happen,
// a target that never stops, and the protocol's corners.
#include <gtest/gtest.h>

#include <netinet/tcp.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "expected_config.h"
#include "fake_gdb_server.h"
#include "gdb_fixture.h"
#include "image_compare.h"
#include "net/tcp_socket.h"
#include "rsp/rsp_packet.h"

namespace gdbtest {
namespace {

struct Check {
  const char *name;
  const char *variant;  // "" for the release image
  int exit_status;
  const char *failing;  // "REGISTER.FIELD" the tool must name, "" for none
  bool motion;          // with the jog script (--motion)
  // The image the board runs when it is not the one the check is given (nullptr: the same).
  const char *board_runs = nullptr;
};

// What a print of a row's parameter shows: its name, not a dump of its bytes.
void PrintTo(const Check &c, std::ostream *os) {
  *os << c.name;
}

const Check kChecks[] = {
    {"ReleaseImagePasses", "", 0, "", false},
    {"ReleaseImageRunsTheMotionScript", "", 0, "", true},
    {"WrongCanPrescaler", "can_prescaler", 1, "CAN_BTR.BRP", false},
    {"WrongLedPinMode", "led_mode", 1, "GPIOA_CRL.PA4", false},
    {"WrongSysTickReload", "systick_reload", 1, "SYST_RVR.RELOAD", false},
    // A board that runs another program: said so, and no register judged.
    {"AnotherImageOnTheBoard", "", 3, "", false, "led_mode"},
};

std::string run_board_check(const std::string &elf, uint16_t port, bool motion, int *status) {
  const std::string cmd = std::string("timeout 60 ") + BOARD_CHECK_EXE +
                          (motion ? " --motion" : "") + " --elf " + elf +
                          " 127.0.0.1:" + std::to_string(port) + " 2>&1";
  return run_command(cmd, status);
}

class BoardCheckTest : public ::testing::TestWithParam<Check> {};

TEST_P(BoardCheckTest, NamesExactlyTheWrongSetting) {
  const Check &c = GetParam();
  const std::string elf = *c.variant ? variant_elf(c.variant) : boardtest::firmware_path();
  ASSERT_TRUE(std::filesystem::exists(elf)) << elf;
  VboardProcess vb(c.board_runs ? variant_elf(c.board_runs) : elf);
  ASSERT_NE(vb.port(), 0) << vb.output();
  int status = -1;
  const std::string out = run_board_check(elf, vb.port(), c.motion, &status);
  EXPECT_EQ(status, c.exit_status) << out;
  // Exactly one register fails, and within it exactly the named field.
  size_t fails = 0;
  for (size_t at = out.find("FAIL "); at != std::string::npos; at = out.find("FAIL ", at + 1))
    ++fails;
  EXPECT_EQ(fails, *c.failing ? 1u : 0u) << out;
  if (c.board_runs) {
    EXPECT_NE(out.find("the image on the target is not " + elf + ": "), std::string::npos) << out;
    EXPECT_EQ(out.find("registers match"), std::string::npos) << out;
  } else if (*c.failing) {
    const std::string field = c.failing;
    EXPECT_NE(out.find("FAIL " + field.substr(0, field.find('.')) + " @"), std::string::npos)
        << out;
    EXPECT_NE(out.find("    " + field + " ["), std::string::npos) << out;
    size_t lines = 0;
    for (size_t at = out.find("\n    "); at != std::string::npos; at = out.find("\n    ", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << "one field differs:\n" << out;
  } else {
    EXPECT_NE(out.find("all " + std::to_string(boardcheck::expected_configuration().size()) +
                       " registers match"),
              std::string::npos)
        << out;
  }
  // The jog script: each axis's output on at 600 pulses/s (period 5333, compare 2666), then off.
  if (c.motion) {
    EXPECT_TRUE(in_order(out, {"ok   slow jog of X", "X on  Y off, TIM4_ARR 5333, CCR1 2666",
                               "ok   stop", "ok   slow jog of Y", "X off Y on , TIM4_ARR 5333",
                               "CCR2 2666", "ok   stop", "the motion script ran as expected"}));
  }
  // board_check detaches: the board runs on, waiting for the next debugger.
  EXPECT_TRUE(vb.wait_for("detached", 5000)) << vb.output();
}

INSTANTIATE_TEST_SUITE_P(BoardCheck, BoardCheckTest, ::testing::ValuesIn(kChecks),
                         boardtest::RowName());

// The board check against a scripted server, one behaviour of a server (or of a target) each:
// the check must say what it found, end with its documented status, and leave the target
// detached.
struct FakeCase {
  const char *name;
  FakeTarget target;
  const char *args;  // more arguments of board_check
  int exit_status;
  std::vector<std::string> says;      // pieces of its output, in this order
  std::vector<std::string> requests;  // requests it sent, by their start, in this order
  std::vector<std::string> never;     // requests it must not send, by their start
};

void PrintTo(const FakeCase &c, std::ostream *os) {
  *os << c.name;
}

FakeTarget with(void (*edit)(FakeTarget &)) {
  FakeTarget t;
  edit(t);
  return t;
}

const FakeCase kFakeCases[] = {
    {"AGoodTargetPasses",
     {},
     "",
     0,
     {"the image on the target is ", "stopped at MsetHz_1", "all 35 registers match"},
     {"qXfer:features:read:target.xml", "?", "m8000000,", "qRcmd,", "pf", "Z1,", "c", "z1,", "D"},
     {}},
    // QEMU's server answers `p` only once the description was read, as GDB always does first.
    {"ReadsTheTargetDescriptionBeforeAnyRegister",
     with([](FakeTarget &t) { t.registers_after_description = true; }),
     "",
     0,
     {"all 35 registers match"},
     {"qXfer:features:read:target.xml", "p"},
     {}},
    // QEMU's answer to `monitor reset halt`: console text, then OK, its core still where -S
    // left it, at the reset handler: only the text tells that nothing was reset.
    {"UnknownMonitorCommandIsNoReset",
     with([](FakeTarget &t) {
       t.reset_console = "unknown command: 'reset'\n";
       t.reset_moves_core = false;
       t.starts_at_reset = true;
     }),
     "",
     4,
     {"the target was not reset", "unknown command: 'reset'", "the registers as they stand",
      "RCC_CR"},
     {"qRcmd,", "D"},
     {"Z1,", "c"}},
    {"OkWithoutAResetIsNoReset",
     with([](FakeTarget &t) {
       t.reset_console = "";
       t.reset_moves_core = false;
     }),
     "",
     4,
     {"the target was not reset: after 'monitor reset halt' the core stands at 0x"},
     {"qRcmd,", "D"},
     {"c"}},
    {"ServerWithoutMonitorCommands",
     with([](FakeTarget &t) {
       t.reset_console = "";
       t.reset_reply = "";
       t.reset_moves_core = false;
     }),
     "",
     4,
     {"the target was not reset: the server has no monitor commands"},
     {"D"},
     {"c"}},
    {"WrongVectorTable",
     with([](FakeTarget &t) {
       t.corrupt_section = ".isr_vector";
       t.corrupt_offset = 4;
     }),
     "",
     3,
     {"the image on the target is not ", "vector table word 1 at 0x08000004"},
     {"D"},
     {"qRcmd,", "c"}},
    {"WrongCode",
     with([](FakeTarget &t) {
       t.corrupt_section = ".text";
       t.corrupt_offset = 16;
     }),
     "",
     3,
     {"the image on the target is not ", ".text (", "has CRC-32"},
     {"D"},
     {"qRcmd,"}},
    // .data's initial values sit in flash after the code, not at its RAM address.
    {"WrongInitialValuesOfData",
     with([](FakeTarget &t) { t.corrupt_section = ".data"; }),
     "",
     3,
     {"the image on the target is not ", ".data ("},
     {"D"},
     {"qRcmd,"}},
    // A server with qCRC (OpenOCD) computes the checksums itself.
    {"ServerComputesTheChecksums",
     with([](FakeTarget &t) {
       t.crc = true;
       t.corrupt_section = ".text";
       t.corrupt_offset = 100;
     }),
     "",
     3,
     {".text (", "has CRC-32"},
     {"qCRC:", "D"},
     {"qRcmd,"}},
    {"TimeOutInterruptsAndDetaches",
     with([](FakeTarget &t) { t.stops_at_break = false; }),
     "--timeout 1",
     4,
     {"the target did not reach MsetHz_1 within 1 s: interrupted at 0x",
      "the registers as they stand"},
     {"Z1,", "c", "^C", "z1,", "D"},
     {}},
    // OpenOCD's keep-alive while the target runs is console output, not the stop reply.
    {"EmptyConsolePacketsWhileRunningAreNoStop",
     with([](FakeTarget &t) {
       t.stops_at_break = false;
       t.keep_alive = true;
     }),
     "--timeout 1",
     4,
     {"the target did not reach MsetHz_1 within 1 s: interrupted at 0x",
      "the registers as they stand"},
     {"Z1,", "c", "^C", "z1,", "D"},
     {}},
    // The same keep-alive during the motion script's timed runs: each run lasts its time and
    // ends with an interrupt, never waits for a stop the target would not make by itself.
    {"EmptyConsolePacketsDuringTheMotionScript",
     with([](FakeTarget &t) { t.keep_alive = true; }),
     "--motion",
     1,
     {"all 35 registers match", "motion script (the command fields",
      "FAIL slow jog of X forward (demand 60)"},
     {"c", "^C", "D"},
     {}},
    {"ResetToTheHandlerWithAWrongStackPointer",
     with([](FakeTarget &t) { t.reset_sets_sp = false; }),
     "",
     4,
     {"the target was not reset: after 'monitor reset halt' the core stands at 0x",
      "(the reset handler) with SP 0x"},
     {"qRcmd,", "D"},
     {"Z1,", "c"}},
    {"RunLengthEncodedReplies",
     with([](FakeTarget &t) { t.run_length = true; }),
     "",
     0,
     {"the image on the target is ", "all 35 registers match"},
     {"D"},
     {}},
    {"RefusedPacketIsSentAgain",
     with([](FakeTarget &t) { t.refuse_first = true; }),
     "",
     0,
     {"all 35 registers match"},
     {"qSupported", "qSupported", "qXfer"},
     {}},
};

class BoardCheckFakeServerTest : public ::testing::TestWithParam<FakeCase> {};

TEST_P(BoardCheckFakeServerTest, SaysWhatItFoundAndDetaches) {
  const FakeCase &c = GetParam();
  int status = -1;
  std::string out;
  std::vector<std::string> log;
  {
    FakeGdbServer server(boardtest::firmware_path(), c.target);
    out = run_command(std::string("timeout 60 ") + BOARD_CHECK_EXE + " " + c.args + " --elf " +
                          boardtest::firmware_path() +
                          " 127.0.0.1:" + std::to_string(server.port()) + " 2>&1",
                      &status);
    log = server.log();
  }
  EXPECT_EQ(status, c.exit_status) << out;
  EXPECT_TRUE(in_order(out, c.says));
  std::string sent;
  for (const std::string &r : log) sent += r.substr(0, 60) + "\n";
  size_t at = 0;
  for (const std::string &want : c.requests) {
    while (at < log.size() && log[at].rfind(want, 0) != 0) ++at;
    EXPECT_LT(at, log.size()) << "'" << want << "' not sent in this order:\n" << sent;
    ++at;
  }
  for (const std::string &bad : c.never) {
    for (const std::string &r : log) EXPECT_NE(r.rfind(bad, 0), 0u) << r << "\n" << sent;
  }
  // Whatever happened, the check ends by detaching.
  EXPECT_TRUE(!log.empty() && log.back() == "D") << sent;
}

INSTANTIATE_TEST_SUITE_P(BoardCheck, BoardCheckFakeServerTest, ::testing::ValuesIn(kFakeCases),
                         boardtest::RowName());

// Replies as the board check's reader takes them in: run lengths expanded, escapes undone, a
// run that cannot be one refused like a bad checksum (the server then sends the reply again).
struct Reply {
  const char *name;
  const char *wire;     // the payload as sent, between '$' and '#'
  const char *payload;  // nullptr: refused
};
const Reply kReplies[] = {
    {"RunOfFour", "0* ", "0000"},
    {"RunAfterOtherText", "ab*!x", "abbbbbx"},
    {"RunOfAnEscapedCharacter", "}]*\"", "}}}}}}"},
    {"EscapedStarIsData", "1}\n2", "1*2"},
    {"RunWithNothingBefore", "* 0", nullptr},
    {"RunCountBelowThree", "0*\x1f", nullptr},
    {"RunCutByTheChecksum", "0*", nullptr},
};

void PrintTo(const Reply &r, std::ostream *os) {
  *os << r.name;
}

class ReplyFramingTest : public ::testing::TestWithParam<Reply> {};

TEST_P(ReplyFramingTest, ExpandsRunsAndRefusesBadOnes) {
  const Reply &r = GetParam();
  uint8_t sum = 0;
  for (const char *p = r.wire; *p; ++p) sum = static_cast<uint8_t>(sum + *p);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum);
  rsp::PacketReader reader(64, rsp::PacketReader::Runs::kExpand);
  auto ev = rsp::PacketReader::Event::kNone;
  for (char ch : "$" + std::string(r.wire) + tail) ev = reader.feed(static_cast<uint8_t>(ch));
  if (r.payload) {
    ASSERT_EQ(ev, rsp::PacketReader::Event::kPacket);
    EXPECT_EQ(reader.payload(), r.payload);
  } else {
    EXPECT_EQ(ev, rsp::PacketReader::Event::kBadChecksum);
  }
}

INSTANTIATE_TEST_SUITE_P(BoardCheck, ReplyFramingTest, ::testing::ValuesIn(kReplies),
                         boardtest::RowName());

// The checksum is GDB's (and OpenOCD's qCRC): CRC-32 most significant bit first, not inverted,
// whose check value on "123456789" is 0x0376E6E7.
TEST(BoardCheckImage, ChecksumIsGdbs) {
  const std::string s = "123456789";
  EXPECT_EQ(boardcheck::gdb_crc32(reinterpret_cast<const uint8_t *>(s.data()), s.size()),
            0x0376E6E7u);
}

// Every socket the helper opens sends at once (TCP_NODELAY): a request written after an
// acknowledgement must not wait for the peer's delayed acknowledgement of the first.
struct SocketKind {
  const char *name;
  int which;  // 0 listening, 1 accepted, 2 connected
};
const SocketKind kSockets[] = {{"Listening", 0}, {"Accepted", 1}, {"Connected", 2}};

void PrintTo(const SocketKind &k, std::ostream *os) {
  *os << k.name;
}

class TcpSocketTest : public ::testing::TestWithParam<SocketKind> {};

TEST_P(TcpSocketTest, SendsWithoutDelay) {
  uint16_t port = 0;
  const int listening = net::listen_tcp("test", "127.0.0.1", 0, 1, 0, &port);
  std::string error;
  const int connected = net::connect_tcp("127.0.0.1", std::to_string(port), &error);
  ASSERT_GE(connected, 0) << error;
  const int accepted = net::accept_tcp(listening, 0);
  ASSERT_GE(accepted, 0);
  const int fds[] = {listening, accepted, connected};
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(getsockopt(fds[GetParam().which], IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
  EXPECT_NE(on, 0);
  for (int fd : fds) close(fd);
}

INSTANTIATE_TEST_SUITE_P(BoardCheck, TcpSocketTest, ::testing::ValuesIn(kSockets),
                         boardtest::RowName());

// Against a GDB server nobody here wrote: QEMU's, on its STM32F100 board (8 KiB of RAM, no CAN
// controller, clock and timer registers that read 0). The check cannot pass there; it must
// compare the image, find that QEMU has no `monitor reset halt` (it says "unknown command" and
// then OK), read what it can and end with status 4. Once detached, QEMU's model runs the
// image on its own and aborts itself (its core locks up with no handler it can escalate to):
// that is QEMU's, after the check, as the README says.
TEST(BoardCheckQemu, FindsNoResetReadsWhatItCanAndSaysSo) {
  const std::string qemu = run_command("command -v qemu-system-arm");
  if (qemu.empty()) GTEST_SKIP() << "qemu-system-arm is not installed";
  const std::string elf = boardtest::firmware_path();
  // On a port free a moment ago (QEMU tells no port of its own choice); another one if QEMU
  // exits because the port was taken meanwhile.
  uint16_t port = 0;
  pid_t pid = -1;
  bool up = false;
  const std::string qemu_log = ::testing::TempDir() + "board_check_qemu_" +
                               std::to_string(static_cast<long>(getpid())) + ".txt";
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    close(net::listen_tcp("test", "127.0.0.1", 0, 1, 0, &port));
    pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_RDWR);
      const int log = open(qemu_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(null, 1);
      dup2(log, 2);
      const std::string gdb = "tcp:127.0.0.1:" + std::to_string(port);
      execlp("qemu-system-arm", "qemu-system-arm", "-M", "stm32vldiscovery", "-kernel", elf.c_str(),
             "-S", "-gdb", gdb.c_str(), "-display", "none", "-monitor", "none", "-serial", "null",
             static_cast<char *>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Until it listens (a few hundred ms), at most 10 s.
    for (int i = 0; i < 200 && !up; ++i) {
      std::string error;
      const int fd = net::connect_tcp("127.0.0.1", std::to_string(port), &error);
      if (fd >= 0) {
        close(fd);
        up = true;
      } else if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  int status = -1;
  const std::string out =
      up ? run_command(std::string("timeout 60 ") + BOARD_CHECK_EXE + " --timeout 2 --elf " + elf +
                           " 127.0.0.1:" + std::to_string(port) + " 2>&1",
                       &status)
         : "";
  // Within 10 s of the detach QEMU ends by itself.
  int qemu_status = -1;
  for (int i = 0; i < 200 && pid > 0 && qemu_status == -1; ++i) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      qemu_status = st;
      pid = -1;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::ifstream log_file(qemu_log);
  const std::string qemu_said((std::istreambuf_iterator<char>(log_file)),
                              std::istreambuf_iterator<char>());
  std::remove(qemu_log.c_str());
  ASSERT_TRUE(up) << "QEMU did not listen on port " << port;
  EXPECT_TRUE(qemu_status != -1 && WIFSIGNALED(qemu_status) && WTERMSIG(qemu_status) == SIGABRT)
      << "QEMU after the detach: status " << qemu_status << "\n"
      << qemu_said;
  EXPECT_NE(qemu_said.find("qemu: fatal: Lockup"), std::string::npos) << qemu_said;
  EXPECT_EQ(status, 4) << out;
  EXPECT_TRUE(
      in_order(out, {"the image on the target is ", "the target was not reset", "unknown command",
                     "the core stands at 0x", "the registers as they stand", "RCC_CR",
                     "reads 0x00000000", "CAN_BTR", "cannot be read"}));
}

}  // namespace
}  // namespace gdbtest
