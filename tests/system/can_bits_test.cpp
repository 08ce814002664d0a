// The controller on the bus at the bit level, with the real image: its acknowledgement on
// CANTX (PA12) for every frame it takes, none while it is not on the bus, the sender's
// retransmissions of the frames nobody took, and clock errors that the bit timing does or
// does not absorb.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "can_wire.h"
#include "row_name.h"
#include "system_fixture.h"

namespace systest {
namespace {

constexpr int kCanTx = 12;  // PA12
constexpr Picos kBit = us(2);

// When the ACK slot of a frame that started at `start` begins: after SOF..CRC (stuffed) and
// the CRC delimiter.
Picos ack_slot(const CanFrame &f, Picos start) {
  return start + kBit * (can_wire_length(f).stuffed + 1);
}

class CanBitsTest : public SystemTest {
 public:
  void SetUp() override {
    SystemTest::SetUp();
    b().on_can_frame([this](const CanFrame &f, Picos start, Picos) {
      sent_.push_back({f, start});
    });
  }
  struct Sent {
    CanFrame frame;
    Picos start;
  };
  std::vector<Sent> sent_;
  const vboard::PinHistory &cantx() { return b().history(Port::A, kCanTx); }
};

CanFrame frame(uint32_t id, bool extended, bool remote, uint8_t dlc) {
  CanFrame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  f.dlc = dlc;
  for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(0x5A ^ (17 * i));
  return f;
}

// Each frame of any kind is acknowledged once, in its ACK slot, for exactly one bit.
TEST_F(CanBitsTest, AcknowledgesEveryFrameInItsAckSlot) {
  boot();
  const CanFrame frames[] = {command_frame(manual(80, 0)), frame(0x7FF, false, false, 0),
                             frame(0x1ABCDE01, true, false, 8), frame(0x123, false, true, 4),
                             frame(0x0, true, true, 0)};
  Picos wire = b().now();
  for (const CanFrame &f : frames) wire = b().inject_can_frame(wire, f);
  b().run_until(wire + ms(1));
  ASSERT_EQ(sent_.size(), std::size(frames));
  ASSERT_EQ(cantx().falls, std::size(frames));
  const size_t first_rise = cantx().rises.size() - sent_.size();  // after the pin's set-up
  for (size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(cantx().fall_times[i], ack_slot(sent_[i].frame, sent_[i].start)) << i;
    EXPECT_EQ(cantx().rises[first_rise + i], ack_slot(sent_[i].frame, sent_[i].start) + kBit) << i;
  }
  EXPECT_EQ(b().soc().can_frames_received(), std::size(frames));
  EXPECT_TRUE(b().can_troubles().empty());
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 80);
}

// A frame offered at power-on finds the controller asleep, then in initialisation: nobody
// acknowledges it and the sender repeats it until the controller has joined the bus. The
// firmware acts on that one acknowledged copy, once.
TEST_F(CanBitsTest, FrameBeforeTheControllerListensIsRepeatedUntilAcknowledged) {
  b().inject_can_frame(0, command_frame(manual(120, 0)));
  boot();
  b().run_for(ms(2));
  const std::vector<vboard::CanFrameTrouble> t = b().can_troubles();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GT(t[0].attempts, 1u);
  EXPECT_EQ(t[0].unacknowledged, t[0].attempts - 1);
  EXPECT_TRUE(t[0].sent);
  EXPECT_EQ(cantx().falls, 1u) << "one acknowledgement: the attempt that went through";
  EXPECT_EQ(cantx().fall_times[0], ack_slot(t[0].frame, t[0].sent_at));
  EXPECT_EQ(b().soc().can_frames_received(), 1u);
  EXPECT_EQ(b().global_i32("Rise_down_XX"), 120);
}

// Halted in the clock set-up, before the CAN set-up: the controller stays asleep, the sender
// repeats the frame for ever and goes error passive after 16 attempts.
TEST_F(CanBitsTest, ControllerThatNeverJoinsLeavesTheSenderErrorPassive) {
  vboard::ClockFaults faults;
  faults.pll_never_ready = true;
  b().set_clock_faults(faults);
  b().inject_can_frame(us(10), command_frame(manual(120, 0)));
  b().run_for(ms(20));
  ASSERT_TRUE(b().halted());
  const std::vector<vboard::CanFrameTrouble> t = b().can_troubles();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_GT(t[0].attempts, 16u);
  EXPECT_EQ(t[0].unacknowledged, t[0].attempts);
  EXPECT_TRUE(t[0].sender_passive);
  EXPECT_FALSE(t[0].sent);
  EXPECT_EQ(cantx().falls, 0u);
  EXPECT_EQ(b().can_bus_stats().frames, 0u);
}

// A firmware stopped in a fault handler leaves CAN running: the hardware acknowledges every
// frame by itself while its FIFO fills and overruns.
TEST_F(CanBitsTest, HaltedFirmwareStillAcknowledgesWhileTheFifoOverruns) {
  boot();
  b().force_hardfault();
  b().run_for(ms(1));
  ASSERT_TRUE(b().halted());
  Picos wire = b().now();
  for (int i = 0; i < 5; ++i) wire = b().inject_can_frame(wire, command_frame(manual(60 + i, 0)));
  b().run_until(wire + ms(1));
  EXPECT_EQ(cantx().falls, 5u);
  EXPECT_EQ(b().soc().can_frames_received(), 5u);
  EXPECT_EQ(b().soc().can_frames_overrun(), 2u);
  EXPECT_TRUE(b().can_troubles().empty());
}

// The board's oscillator off nominal: every clock follows it (the step rate of a jog is
// counted by TIM4), and the CAN bit timing absorbs what its resynchronisation can.
struct ClockCase {
  const char *name;
  double hsi_error, sender_error;
  bool received;
};

void PrintTo(const ClockCase &row, std::ostream *os) {
  *os << row.name;
}

const ClockCase kClockCases[] = {
    {"exact", 0, 0, true},
    {"hsi_plus_1_percent", 0.01, 0, true},
    {"hsi_minus_1_percent", -0.01, 0, true},
    {"hsi_plus_1_sender_minus_1", 0.01, -0.01, true},
    {"hsi_plus_4_percent", 0.04, 0, false},
    {"hsi_minus_4_percent", -0.04, 0, false},
    {"both_4_percent_fast", 0.04, 0.04, true},
};

class CanBitsClock : public CanBitsTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(CanBitsClock, TakenAsTheBitTimingAllows) {
  const ClockCase &c = GetParam();
  vboard::ClockFaults faults;
  faults.hsi_error = c.hsi_error;
  b().set_clock_faults(faults);
  b().set_can_bus(vboard::CanBusSetup{c.sender_error, 0});
  boot();
  const Picos at = b().now();
  b().inject_can_frame(at, command_frame(manual(100, 0)));
  b().run_until(at + ms(50));
  EXPECT_EQ(b().soc().can_frames_received() == 1, c.received);
  EXPECT_EQ(cantx().falls == 1, c.received);
  EXPECT_EQ(b().can_troubles().empty(), c.received);
  if (!c.received) return;
  // 1000 steps/s as the firmware counts them on a clock off by hsi_error.
  EXPECT_NEAR(b().frequency_hz(Port::B, 6, 20), 1000 * (1 + c.hsi_error), 1000 * 0.001);
}

INSTANTIATE_TEST_SUITE_P(Clocks, CanBitsClock, ::testing::ValuesIn(kClockCases),
                         test_support::RowName());

// A frame as sigrok's CAN decoder reads it off the trace.
struct Decoded {
  uint32_t id = 0;
  std::vector<int> data;
  bool ack = false;
  bool operator==(const Decoded &o) const { return id == o.id && data == o.data && ack == o.ack; }
};

std::vector<Decoded> sigrok_can(const std::string &vcd) {
  // 1 ns steps downsampled to 10 MHz: 20 samples a bit, and seconds instead of minutes.
  const std::string cmd = "sigrok-cli -I vcd:downsample=100 -i " + vcd +
                          " -P can:can_rx=PA11_CANRX:nominal_bitrate=500000 -A can=fields";
  std::vector<Decoded> out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char line[256];
  while (std::fgets(line, sizeof line, p)) {
    const std::string l = line;
    unsigned v = 0;
    if (l.find("Start of frame") != std::string::npos) out.emplace_back();
    if (out.empty()) continue;
    if (std::sscanf(line, "can-1: Identifier: %u", &v) == 1 ||
        std::sscanf(line, "can-1: Full Identifier: %u", &v) == 1)
      out.back().id = v;
    int byte = 0;
    if (std::sscanf(line, "can-1: Data byte %d: 0x%x", &byte, &v) == 2)
      out.back().data.push_back(static_cast<int>(v));
    if (l.find("ACK slot: ACK") != std::string::npos) out.back().ack = true;
  }
  pclose(p);
  return out;
}

// sigrok's own CAN decoder reads from the board's trace what went on the bus: each frame of
// the log, and before the first one its unacknowledged copies from before the controller
// joined.
TEST_F(CanBitsTest, SigrokDecodesTheTraceAsTheBusCarriedIt) {
  if (std::system("sigrok-cli --version > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "sigrok-cli is not installed (scripts/install-deps.sh)";
  const std::string vcd = ::testing::TempDir() + "can_bits_" + std::to_string(getpid()) + ".vcd";
  b().start_vcd(vcd, true);
  // A remote frame with DLC 0, as candump's 123#R: sigrok 0.7's decoder reads a remote
  // frame's DLC as data bytes to come.
  const CanFrame frames[] = {command_frame(manual(100, 0)), frame(0x1ABCDE01, true, false, 3),
                             frame(0x123, false, true, 0), frame(0x7FF, false, false, 0)};
  for (size_t i = 0; i < std::size(frames); ++i)
    b().inject_can_frame(ms(5) * static_cast<Picos>(i), frames[i]);
  b().run_for(ms(25));
  b().stop_vcd();
  std::vector<Decoded> want;
  const std::vector<vboard::CanFrameTrouble> t = b().can_troubles();
  ASSERT_EQ(t.size(), 1u) << "only the frame sent at power-on needs repeating";
  for (const CanFrame &f : frames) {
    Decoded d;
    d.id = f.id;
    for (int i = 0; i < (f.remote ? 0 : f.dlc); ++i) d.data.push_back(f.data[i]);
    if (&f == &frames[0]) {
      for (uint32_t i = 0; i < t[0].unacknowledged; ++i) want.push_back(d);
    }
    d.ack = true;
    want.push_back(d);
  }
  const std::vector<Decoded> got = sigrok_can(vcd);
  std::remove(vcd.c_str());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]) << "frame " << i;
}

}  // namespace
}  // namespace systest
