// The JTAG port layer by layer: the TAP controller's state table, the remote_bitbang wire, the
// scan chain's IDCODE, IR capture and bypass paths, and the JTAG-DP with its AHB-AP over a
// fake bus (posted reads, CTRL/STAT, SELECT, sticky errors, CSW sizes, byte lanes,
// auto-increment, banked registers).
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "dap.h"
#include "jtag_driver.h"
#include "remote_bitbang.h"
#include "row_name.h"
#include "tap.h"

namespace vboard::jtag {
namespace {

using testing::Probe;
using S = TapState;

// ---- TAP controller

struct WalkCase {
  const char *name;
  S from;
  const char *tms;  // one character per TCK
  S to;
};

void PrintTo(const WalkCase &row, std::ostream *os) {
  *os << row.name;
}

const WalkCase kWalks[] = {
    {"five_ones_reset_from_shift_dr", S::kShiftDr, "11111", S::kTestLogicReset},
    {"five_ones_reset_from_pause_ir", S::kPauseIr, "11111", S::kTestLogicReset},
    {"reset_stays_with_tms_high", S::kTestLogicReset, "1", S::kTestLogicReset},
    {"idle_to_shift_dr", S::kRunTestIdle, "100", S::kShiftDr},
    {"idle_to_shift_ir", S::kRunTestIdle, "1100", S::kShiftIr},
    {"shift_dr_stays", S::kShiftDr, "000", S::kShiftDr},
    {"shift_dr_exit_update_idle", S::kShiftDr, "110", S::kRunTestIdle},
    {"pause_and_back_to_shift", S::kShiftDr, "10010", S::kShiftDr},
    {"exit2_to_update", S::kPauseIr, "11", S::kUpdateIr},
    {"update_dr_straight_to_select", S::kUpdateDr, "1", S::kSelectDr},
    {"select_ir_to_reset", S::kSelectIr, "1", S::kTestLogicReset},
};

class TapWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(TapWalk, EndsInTheStateTheStandardGives) {
  const WalkCase &c = GetParam();
  S s = c.from;
  for (const char *p = c.tms; *p; ++p) s = next_state(s, *p == '1');
  EXPECT_STREQ(state_name(s), state_name(c.to));
}

INSTANTIATE_TEST_SUITE_P(Jtag, TapWalk, ::testing::ValuesIn(kWalks), test_support::RowName());

// ---- the wire

struct RecordingPins : Pins {
  std::string log;
  bool level = false;
  void drive(bool tck, bool tms, bool tdi) override {
    log += "d" + std::to_string(tck) + std::to_string(tms) + std::to_string(tdi);
    level = tdi;
  }
  bool tdo() const override { return level; }
  void reset_lines(bool trst, bool srst) override {
    log += "r" + std::to_string(trst) + std::to_string(srst);
  }
};

struct WireCase {
  const char *name;
  std::string in;
  const char *pins;  // what the pins saw
  const char *out;   // what goes back
  uint64_t bad;
  bool quit;
};

void PrintTo(const WireCase &row, std::ostream *os) {
  *os << row.name;
}

const WireCase kWire[] = {
    {"each_drive_code", "07", "d000d111", "", 0, false},
    {"tdo_read_per_R", "1R0R", "d001d000", "10", 0, false},
    {"reset_codes", "rstu", "r00r01r10r11", "", 0, false},
    {"led_changes_no_pin", "Bb", "", "", 0, false},
    {"garbage_dropped_and_counted", "x\n9R", "", "0", 3, false},
    {"nothing_after_quit", "1QR0", "d001", "", 0, true},
};

class Wire : public ::testing::TestWithParam<WireCase> {};

TEST_P(Wire, DecodesEachRequestByte) {
  const WireCase &c = GetParam();
  RecordingPins pins;
  BitbangWire w(pins);
  EXPECT_EQ(w.feed(c.in.data(), c.in.size()), c.out);
  EXPECT_EQ(pins.log, c.pins);
  EXPECT_EQ(w.bad_bytes(), c.bad);
  EXPECT_EQ(w.quit(), c.quit);
}

INSTANTIATE_TEST_SUITE_P(Jtag, Wire, ::testing::ValuesIn(kWire), test_support::RowName());

// ---- the chain and the DAP over a fake bus

// Memory at 0x20000000 (4 KiB); everything else errors.
struct FakeBus : MemoryPort {
  std::map<uint32_t, uint8_t> bytes;
  std::vector<std::string> log;
  static bool mapped(uint32_t a) { return a - 0x20000000u < 0x1000u; }
  bool read(uint32_t addr, unsigned size, uint32_t *v) override {
    log.push_back("r" + std::to_string(size) + "@" + std::to_string(addr - 0x20000000u));
    if (!mapped(addr)) return false;
    *v = 0;
    for (unsigned i = 0; i < size; ++i) *v |= static_cast<uint32_t>(bytes[addr + i]) << (8 * i);
    return true;
  }
  bool write(uint32_t addr, unsigned size, uint32_t v) override {
    log.push_back("w" + std::to_string(size) + "@" + std::to_string(addr - 0x20000000u));
    if (!mapped(addr)) return false;
    for (unsigned i = 0; i < size; ++i) bytes[addr + i] = static_cast<uint8_t>(v >> (8 * i));
    return true;
  }
};

class ChainTest : public ::testing::Test {
 protected:
  ChainTest()
      : dp(bus),
        bs(5, 0x01, 0x16410041u),
        chain({&dp, &bs}),
        wire(chain),
        probe([this](const std::string &b) { return wire.feed(b.data(), b.size()); }) {
    probe.reset_to_idle();
  }
  // DP register access; returns the data of the read (from the scan that follows it).
  uint32_t dp_read(uint32_t a) {
    probe.dp_ir(JtagDp::IR_DPACC);
    probe.acc(true, a, 0);
    return static_cast<uint32_t>(probe.acc(true, JtagDp::RDBUFF, 0) >> 3);
  }
  void dp_write(uint32_t a, uint32_t v) {
    probe.dp_ir(JtagDp::IR_DPACC);
    probe.acc(false, a, v);
  }
  void ap_write(uint32_t reg, uint32_t v) {
    dp_write(JtagDp::SELECT, reg & 0xF0u);
    probe.dp_ir(JtagDp::IR_APACC);
    probe.acc(false, reg & 0xCu, v);
  }
  uint32_t ap_read(uint32_t reg) {
    dp_write(JtagDp::SELECT, reg & 0xF0u);
    probe.dp_ir(JtagDp::IR_APACC);
    probe.acc(true, reg & 0xCu, 0);
    probe.dp_ir(JtagDp::IR_DPACC);
    return static_cast<uint32_t>(probe.acc(true, JtagDp::RDBUFF, 0) >> 3);
  }
  void power_up() { dp_write(JtagDp::CTRL_STAT, JtagDp::CDBGPWRUPREQ | JtagDp::CSYSPWRUPREQ); }

  FakeBus bus;
  JtagDp dp;
  IdcodeTap bs;
  ScanChain chain;
  BitbangWire wire;
  Probe probe;
};

TEST_F(ChainTest, ResetSelectsIdcodeInEveryTapNearestTdoFirst) {
  // After Test-Logic-Reset both TAPs hold IDCODE: the JTAG-DP's comes out first.
  const uint64_t ids = probe.scan(false, 0, 64);
  EXPECT_EQ(static_cast<uint32_t>(ids), 0x3BA00477u);
  EXPECT_EQ(static_cast<uint32_t>(ids >> 32), 0x16410041u);
}

TEST_F(ChainTest, IrCapturesOneZeroPatternAndBypassIsOneBit) {
  // Capture-IR loads ...0001 into each IR: 4 bits then 5 bits.
  EXPECT_EQ(probe.scan(true, 0x1FF, 9), 0x11u);
  // Both in BYPASS: a 2-bit path that captures 0, then passes TDI through.
  EXPECT_EQ(probe.scan(false, 0b1101, 4) & 0b11, 0u);
  EXPECT_EQ(probe.scan(false, 0b1101, 4) >> 2, 0b01u);
  EXPECT_EQ(chain.instruction(0), JtagDp::IR_BYPASS);
}

TEST_F(ChainTest, PowerUpHandshakeAndStickyErrorsOfCtrlStat) {
  EXPECT_EQ(dp_read(JtagDp::CTRL_STAT) & (JtagDp::CDBGPWRUPACK | JtagDp::CSYSPWRUPACK), 0u);
  // An AP access before power-up: no transfer, STICKYERR.
  EXPECT_EQ(ap_read(AhbAp::IDR), 0u);
  EXPECT_NE(dp_read(JtagDp::CTRL_STAT) & JtagDp::STICKYERR, 0u);
  power_up();
  // Write 1 to clear on a JTAG-DP; the acknowledgements follow the requests.
  dp_write(JtagDp::CTRL_STAT, JtagDp::CDBGPWRUPREQ | JtagDp::CSYSPWRUPREQ | JtagDp::STICKYERR);
  const uint32_t cs = dp_read(JtagDp::CTRL_STAT);
  EXPECT_EQ(cs & JtagDp::STICKYERR, 0u);
  EXPECT_NE(cs & JtagDp::CDBGPWRUPACK, 0u);
  EXPECT_NE(cs & JtagDp::CSYSPWRUPACK, 0u);
  EXPECT_EQ(ap_read(AhbAp::IDR), AhbAp::kIdr);
  EXPECT_EQ(ap_read(AhbAp::BASE), AhbAp::kBase);
}

// Each power domain acknowledges its own request: a probe that powers the debug domain alone
// and polls for it must not be told that the system domain is on, nor the other way round.
struct PowerCase {
  const char *name;
  uint32_t request;
  uint32_t acks;
};

void PrintTo(const PowerCase &row, std::ostream *os) {
  *os << row.name;
}

const PowerCase kPower[] = {
    {"nothing", 0, 0},
    {"debug_alone", JtagDp::CDBGPWRUPREQ, JtagDp::CDBGPWRUPACK},
    {"system_alone", JtagDp::CSYSPWRUPREQ, JtagDp::CSYSPWRUPACK},
    {"both", JtagDp::CDBGPWRUPREQ | JtagDp::CSYSPWRUPREQ,
     JtagDp::CDBGPWRUPACK | JtagDp::CSYSPWRUPACK},
    {"debug_reset", JtagDp::CDBGPWRUPREQ | JtagDp::CDBGRSTREQ,
     JtagDp::CDBGPWRUPACK | JtagDp::CDBGRSTACK},
};

class PowerUp : public ChainTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerUp, EachRequestGetsItsOwnAcknowledgement) {
  const PowerCase &c = GetParam();
  dp_write(JtagDp::CTRL_STAT, c.request);
  const uint32_t acks = JtagDp::CDBGPWRUPACK | JtagDp::CSYSPWRUPACK | JtagDp::CDBGRSTACK;
  EXPECT_EQ(dp_read(JtagDp::CTRL_STAT) & acks, c.acks);
  // Dropping the requests drops the acknowledgements with them.
  dp_write(JtagDp::CTRL_STAT, 0);
  EXPECT_EQ(dp_read(JtagDp::CTRL_STAT) & acks, 0u);
}

INSTANTIATE_TEST_SUITE_P(Jtag, PowerUp, ::testing::ValuesIn(kPower), test_support::RowName());

TEST_F(ChainTest, ReadsArePostedToTheNextScan) {
  power_up();
  ap_write(AhbAp::TAR, 0x20000000u);
  ap_write(AhbAp::DRW, 0xCAFEF00Du);
  ap_write(AhbAp::TAR, 0x20000000u);
  probe.dp_ir(JtagDp::IR_APACC);
  // The scan that asks for DRW captures what came before (the last DP read: 0); the next one
  // carries DRW's data with ACK OK/FAULT.
  const uint64_t first = probe.acc(true, AhbAp::DRW, 0);
  const uint64_t second = probe.acc(true, AhbAp::CSW & 0xC, 0);
  EXPECT_EQ(first & 7u, JtagDp::ACK_OK_FAULT);
  EXPECT_EQ(second & 7u, JtagDp::ACK_OK_FAULT);
  EXPECT_EQ(static_cast<uint32_t>(second >> 3), 0xCAFEF00Du);
}

struct LaneCase {
  const char *name;
  uint32_t size_field;  // CSW.Size
  uint32_t addr;
  uint32_t drw_write;   // as the probe puts it on DRW
  uint32_t word_after;  // the word at 0x20000000 afterwards
  uint32_t drw_read;    // DRW reading the same address back
};

void PrintTo(const LaneCase &row, std::ostream *os) {
  *os << row.name;
}

const LaneCase kLanes[] = {
    {"word", 2, 0x20000000u, 0x11223344u, 0x11223344u, 0x11223344u},
    {"byte_lane0", 0, 0x20000000u, 0x000000AAu, 0xA5A5A5AAu, 0x000000AAu},
    {"byte_lane3", 0, 0x20000003u, 0xBB000000u, 0xBBA5A5A5u, 0xBB000000u},
    {"half_lane1", 1, 0x20000002u, 0xCCDD0000u, 0xCCDDA5A5u, 0xCCDD0000u},
    {"half_low", 1, 0x20000000u, 0x0000EEFFu, 0xA5A5EEFFu, 0x0000EEFFu},
};

class Lanes : public ChainTest, public ::testing::WithParamInterface<LaneCase> {};

TEST_P(Lanes, DrwUsesTheByteLanesOfTheAddress) {
  const LaneCase &c = GetParam();
  for (uint32_t i = 0; i < 4; ++i) bus.bytes[0x20000000u + i] = 0xA5;
  power_up();
  ap_write(AhbAp::CSW, c.size_field);
  ap_write(AhbAp::TAR, c.addr);
  ap_write(AhbAp::DRW, c.drw_write);
  uint32_t word = 0;
  ASSERT_TRUE(bus.read(0x20000000u, 4, &word));
  EXPECT_EQ(word, c.word_after);
  ap_write(AhbAp::TAR, c.addr);
  EXPECT_EQ(ap_read(AhbAp::DRW), c.drw_read);
}

INSTANTIATE_TEST_SUITE_P(Jtag, Lanes, ::testing::ValuesIn(kLanes), test_support::RowName());

TEST_F(ChainTest, AutoIncrementBySizeWrapsInsideFourKibibytes) {
  power_up();
  ap_write(AhbAp::CSW, 0x10u | 1u);  // single increment, half-words
  ap_write(AhbAp::TAR, 0x200003FEu);
  ap_write(AhbAp::DRW, 0x1234u);
  EXPECT_EQ(ap_read(AhbAp::TAR), 0x20000400u) << "carries past 1 KiB";
  ap_write(AhbAp::TAR, 0x20000FFEu);
  ap_read(AhbAp::DRW);
  EXPECT_EQ(ap_read(AhbAp::TAR), 0x20000000u) << "wraps within the 4 KiB block";
  ap_write(AhbAp::CSW, 0x10u | 2u);
  ap_write(AhbAp::DRW, 0);
  EXPECT_EQ(ap_read(AhbAp::TAR), 0x20000004u);
  // Packed increment is not in this AP: it reads back as no increment.
  ap_write(AhbAp::CSW, 0x20u | 2u);
  EXPECT_EQ(ap_read(AhbAp::CSW) & 0x30u, 0u);
  EXPECT_EQ(ap_read(AhbAp::CSW) & 0x40u, 0x40u) << "DeviceEn";
}

TEST_F(ChainTest, BankedRegistersReachTheTarsSixteenByteBlock) {
  power_up();
  for (uint32_t i = 0; i < 16; ++i) bus.bytes[0x20000010u + i] = static_cast<uint8_t>(i);
  ap_write(AhbAp::TAR, 0x20000014u);
  EXPECT_EQ(ap_read(AhbAp::BD0 + 8), 0x0B0A0908u);
  ap_write(AhbAp::BD0 + 12, 0xDEADBEEFu);
  EXPECT_EQ(bus.bytes[0x2000001Cu], 0xEFu);
  EXPECT_EQ(ap_read(AhbAp::TAR), 0x20000014u) << "banked accesses do not increment";
}

TEST_F(ChainTest, BusErrorSetsStickyAndStopsTransfersUntilCleared) {
  power_up();
  ap_write(AhbAp::TAR, 0x60000000u);
  EXPECT_EQ(ap_read(AhbAp::DRW), 0u);
  EXPECT_NE(dp_read(JtagDp::CTRL_STAT) & JtagDp::STICKYERR, 0u);
  const size_t accesses = bus.log.size();
  ap_write(AhbAp::TAR, 0x20000000u);
  ap_write(AhbAp::DRW, 1);
  EXPECT_EQ(bus.log.size(), accesses) << "no transfer while STICKYERR is set";
  dp_write(JtagDp::CTRL_STAT, JtagDp::CDBGPWRUPREQ | JtagDp::CSYSPWRUPREQ | JtagDp::STICKYERR);
  ap_write(AhbAp::TAR, 0x20000000u);
  ap_write(AhbAp::DRW, 7);
  EXPECT_EQ(bus.bytes[0x20000000u], 7u);
  // Another APSEL: no AP there, reads as zero, no error.
  dp_write(JtagDp::SELECT, 0x01000000u | 0xF0u);
  probe.dp_ir(JtagDp::IR_APACC);
  probe.acc(true, 0xC, 0);
  probe.dp_ir(JtagDp::IR_DPACC);
  EXPECT_EQ(probe.acc(true, JtagDp::RDBUFF, 0) >> 3, 0u);
  EXPECT_EQ(dp_read(JtagDp::CTRL_STAT) & JtagDp::STICKYERR, 0u);
}

TEST_F(ChainTest, ADisconnectMidScanLeavesTheChainUsable) {
  // Half a DR scan, then a new probe starts with its own reset walk.
  probe.tms(0b001, 3);
  probe.scan(false, 0, 7);
  probe.reset_to_idle();
  EXPECT_EQ(static_cast<uint32_t>(probe.scan(false, 0, 32)), 0x3BA00477u);
}

}  // namespace
}  // namespace vboard::jtag
