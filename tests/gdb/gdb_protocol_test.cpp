// What the stub does with input no well-behaved debugger sends: line noise, bad checksums,
// oversized packets, accesses to unmapped addresses, more breakpoints than the silicon has,
// and a debugger that vanishes mid-packet. None of it may disturb the board.
#include <gtest/gtest.h>

#include "gdb_fixture.h"
#include "rsp/rsp_packet.h"

namespace gdbtest {
namespace {

struct Exchange {
  std::string send;
  std::string expect;  // a packet's start ("$E14") or a bare acknowledgement ("-")
};

struct BadInput {
  const char *name;
  std::vector<Exchange> exchanges;
};

// A printed row is its name, not a dump of its bytes.
void PrintTo(const BadInput &b, std::ostream *os) {
  *os << b.name;
}

std::string pkt(const std::string &payload) {
  return rsp::frame(payload);
}

std::vector<Exchange> repeat(const Exchange &e, int n, const Exchange &last) {
  std::vector<Exchange> v(static_cast<size_t>(n), e);
  v.push_back(last);
  return v;
}

const BadInput kBadInputs[] = {
    {"GarbageBetweenPackets", {{std::string("\x01\xffnoise##}", 10) + pkt("?"), "$T05"}}},
    {"BadChecksumIsRefusedAndTheRetransmissionAccepted", {{"$g#00", "-"}, {pkt("g"), "+$"}}},
    {"NonHexChecksum", {{"$g#zz", "-"}}},
    {"PacketLongerThanPacketSize", {{pkt("m" + std::string(5000, '0') + ",4"), "$E02"}}},
    {"ReadOfUnmappedAddress", {{pkt("m60000000,4"), "$E14"}}},
    {"ReadRunningOffTheEndOfRam", {{pkt("m20004ffe,4"), "$E14"}}},
    {"WriteOfUnmappedAddress", {{pkt("M60000000,4:00000000"), "$E14"}}},
    {"PlainWriteToFlash", {{pkt("M8000000,4:00000000"), "$E14"}}},
    {"UnalignedPeripheralWrite", {{pkt("M40010c01,2:0000"), "$E14"}}},
    {"MalformedNumbers", {{pkt("mzz,4"), "$E16"}, {pkt("M20000000,4:0g"), "$E16"}}},
    {"WriteLengthNotMatchingData", {{pkt("M20000000,4:00"), "$E16"}}},
    {"FlashEraseOffPage", {{pkt("vFlashErase:8000010,400"), "$E16"}}},
    {"FlashWritePastFlash", {{pkt("vFlashWrite:800fffe:") + "", "$"}}},
    {"UnknownPacket", {{pkt("qNoSuchThing"), "$#00"}}},
    {"RegisterBeyondTheSet", {{pkt("p40"), "$E16"}}},
    {"HardwareBreakpointsBeyondTheLimit",
     {{pkt("Z1,8000100,2"), "$OK"},
      {pkt("Z1,8000102,2"), "$OK"},
      {pkt("Z1,8000104,2"), "$OK"},
      {pkt("Z1,8000106,2"), "$OK"},
      {pkt("Z1,8000108,2"), "$OK"},
      {pkt("Z1,800010a,2"), "$OK"},
      {pkt("Z1,800010c,2"), "$E28"}}},
    {"WatchpointsBeyondTheLimit",
     repeat({"", ""}, 0,
            {pkt("Z2,20000000,4") + pkt("Z3,20000004,4") + pkt("Z4,20000008,4") +
                 pkt("Z2,2000000c,4") + pkt("Z2,20000010,4"),
             "$E28"})},
    {"UnknownMonitorCommand", {{pkt("qRcmd," + rsp::to_hex("format flash")), "$E01"}}},
};

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, ClearErrorAndTheBoardCarriesOn) {
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  RawClient c(vb.port());
  ASSERT_TRUE(c.connected());
  for (const Exchange &e : GetParam().exchanges) {
    if (e.send.empty()) continue;
    c.send_bytes(e.send);
    const std::string got = c.read_until(e.expect);
    EXPECT_NE(got.find(e.expect), std::string::npos)
        << "sent '" << e.send.substr(0, 80) << "', got '" << got.substr(0, 200) << "'";
  }
  // Still the same board, still answering, able to run to the control loop.
  c.send_bytes(pkt("z1,8000100,2") + pkt("Z1," + hex(symbol_addr("MsetHz_1")) + ",2"));
  c.send_bytes(pkt("c"));
  const std::string stop = c.read_until("$T05");
  EXPECT_NE(stop.find("$T05"), std::string::npos) << stop;
  c.send_bytes(pkt("k"));
  EXPECT_EQ(vb.wait_exit(10000), 0) << vb.output();
}

INSTANTIATE_TEST_SUITE_P(Protocol, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         boardtest::RowName());

// A debugger that disconnects in the middle of a packet leaves the board running (and says
// so), and the next debugger finds it where time has carried it.
TEST(GdbConnectionTest, DisconnectMidPacketLetsTheBoardRunOnForTheNextDebugger) {
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  {
    RawClient c(vb.port());
    ASSERT_TRUE(c.connected());
    c.send_bytes("$m0800");
  }
  ASSERT_TRUE(vb.wait_for("disconnected in the middle of a packet", 5000)) << vb.output();
  EXPECT_TRUE(vb.wait_for("the board runs on and waits for the next debugger", 1000));
  RawClient next(vb.port());
  ASSERT_TRUE(next.connected());
  next.send_bytes(pkt("?"));
  EXPECT_NE(next.read_until("$T05").find("$T05"), std::string::npos);
  // It ran on while nobody was attached: the start line (PB14) is up.
  next.send_bytes(pkt("m40010c0c,4"));
  const std::string odr = next.read_until("$");
  EXPECT_NE(odr.find("$00400000#"), std::string::npos) << odr;
  next.send_bytes(pkt("k"));
  EXPECT_EQ(vb.wait_exit(10000), 0) << vb.output();
}

// While the debugger holds the core, no emulated time passes: the tick counter stands still
// however long the debugger waits, and moves again once the core runs (until Ctrl-C).
TEST(GdbConnectionTest, TimeStandsStillWhileHalted) {
  VboardProcess vb(boardtest::firmware_path());
  ASSERT_NE(vb.port(), 0) << vb.output();
  RawClient c(vb.port());
  ASSERT_TRUE(c.connected());
  const std::string tick = "m" + hex(symbol_addr("uwTick")) + ",4";
  c.send_bytes(pkt("Z1," + hex(symbol_addr("MsetHz_1")) + ",2") + pkt("c"));
  ASSERT_NE(c.read_until("$T05").find("$T05"), std::string::npos);
  c.send_bytes(pkt(tick));
  const std::string before = c.read_until("$");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  c.send_bytes(pkt(tick));
  const std::string after = c.read_until("$");
  EXPECT_EQ(before.substr(before.find('$')), after.substr(after.find('$')));
  c.send_bytes(pkt("z1," + hex(symbol_addr("MsetHz_1")) + ",2") + pkt("c"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.send_bytes("\x03");
  EXPECT_NE(c.read_until("$T02").find("$T02"), std::string::npos) << "Ctrl-C stops the core";
  c.send_bytes(pkt(tick));
  const std::string later = c.read_until("$");
  EXPECT_NE(later.substr(later.find('$')), after.substr(after.find('$'))) << "the tick never moved";
  c.send_bytes(pkt("k"));
  EXPECT_EQ(vb.wait_exit(10000), 0) << vb.output();
}

// Without an address the stub listens on the loopback interface only.
TEST(GdbConnectionTest, ListensOnLoopbackByDefault) {
  VboardProcess vb(boardtest::firmware_path());
  EXPECT_NE(vb.output().find("listening on 127.0.0.1:"), std::string::npos) << vb.output();
}

// With the JTAG port too, the start lines say once what the core does: no "the core runs"
// beside a core held at the reset handler.
struct StartLines {
  const char *name;
  std::vector<std::string> args;  // after --gdb 0
  const char *says;
};

const StartLines kStartLines[] = {
    {"halted", {"--jtag", "0"}, "halted at the reset handler, waiting for a debugger here or on"},
    {"running", {"--jtag", "0", "--gdb-run"}, "(running)"},
};

class StartLinesTest : public ::testing::TestWithParam<StartLines> {};

TEST_P(StartLinesTest, SayOnceWhatTheCoreDoes) {
  VboardProcess vb(boardtest::firmware_path(), GetParam().args);
  ASSERT_TRUE(vb.wait_for("JTAG port", 10000)) << vb.output();
  ASSERT_TRUE(vb.wait_for("\n", 2000));
  EXPECT_NE(vb.output().find(GetParam().says), std::string::npos) << vb.output();
  EXPECT_EQ(vb.output().find("the core runs"), std::string::npos) << vb.output();
}

void PrintTo(const StartLines &row, std::ostream *os) {
  *os << row.name;
}

INSTANTIATE_TEST_SUITE_P(GdbConnection, StartLinesTest, ::testing::ValuesIn(kStartLines),
                         boardtest::RowName());

}  // namespace
}  // namespace gdbtest
