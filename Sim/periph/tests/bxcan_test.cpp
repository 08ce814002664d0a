// bxCAN at register level: mode handshake and bus synchronisation, protected bit timing,
// reception at the right bit rate only, the three-deep FIFOs and their interrupt lines, the
// error status the bus leaves.
#include "bxcan.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "can_wire.h"
#include "fake_irq.h"
#include "row_name.h"

namespace vboard {
namespace {

constexpr uint32_t INRQ = 1u << 0, SLEEP = 1u << 1, RFLM = 1u << 3, AWUM = 1u << 5,
                   RESET = 1u << 15;
constexpr uint32_t INAK = 1u << 0, SLAK = 1u << 1, WKUI = 1u << 3, SLAKI = 1u << 4;
constexpr uint32_t FULL = 1u << 3, FOVR = 1u << 4, RFOM = 1u << 5;
constexpr uint32_t FMPIE0 = 1u << 1, FFIE0 = 1u << 2, FMPIE1 = 1u << 4, SLKIE = 1u << 17;
// The fields hold each value minus one. A bit is 1 + 5 + 2 = 8 quanta of 8 clocks, so 64 clocks at
// 32 MHz make 2 us. The 22 us waits in these tests are eleven such bits.
constexpr uint32_t kBtr500k = 0x00140007;  // BRP 8, BS1 5, BS2 2 at 32 MHz
constexpr uint32_t k32MHz = 32'000'000;

// Standard data frame whose payload counts up from first, so a swapped or shifted byte shows in
// the data registers.
CanFrame frame(uint32_t id, uint8_t first = 0) {
  CanFrame f;
  f.id = id;
  f.dlc = 8;
  for (int i = 0; i < 8; ++i) f.data[i] = static_cast<uint8_t>(first + i);
  return f;
}

class BxcanTest : public ::testing::Test {
 protected:
  // Without a clock the controller takes no frames, so each fixture test begins with APB1 at 32
  // MHz.
  void SetUp() override { can.set_pclk1(k32MHz); }
  uint32_t rd(uint32_t off) { return can.read(off, 4); }
  void wr(uint32_t off, uint32_t v) { can.write(off, v, 4); }
  // Takes an absolute simulation time, not a duration; callers add sched.now() when they mean a
  // span.
  void run(Picos t) { sched.run_until(t); }

  // The driver's sequence: request init, then leave sleep.
  void enter_init() {
    // INRQ goes first: with SLEEP cleared and no init request, the controller would head for
    // normal mode and wait for the bus. The read-modify-write keeps the other MCR bits.
    wr(Bxcan::MCR, rd(Bxcan::MCR) | INRQ);
    wr(Bxcan::MCR, rd(Bxcan::MCR) & ~SLEEP);
  }
  // Bank 0: 32-bit mask of zero, active, into the given FIFO.
  void accept_all(uint32_t fifo = 0) {
    // Filter init opens the mode, scale and FIFO registers, and the bank is switched off while it
    // changes. Leaving filter init comes last, since no frame is received until then.
    wr(Bxcan::FMR, 1);
    wr(Bxcan::FA1R, 0);
    wr(Bxcan::FS1R, 1);
    wr(Bxcan::FM1R, 0);
    wr(Bxcan::FFA1R, fifo);
    wr(Bxcan::F0R1, 0);
    wr(Bxcan::F0R1 + 4, 0);
    wr(Bxcan::FA1R, 1);
    wr(Bxcan::FMR, 0);
  }
  // Up at 500 kbit/s in normal mode, accepting everything into FIFO 0.
  void start(uint32_t mcr_options = 0) {
    enter_init();
    wr(Bxcan::BTR, kBtr500k);
    accept_all();
    // Drops INRQ and SLEEP together, and sets options such as RFLM in the same write.
    wr(Bxcan::MCR, mcr_options);
    run(sched.now() + us(22));
    // A failed ASSERT leaves this helper but not the calling test, which would go on with a
    // controller that is not in normal mode.
    ASSERT_TRUE(can.normal_mode());
  }
  // Puts a frame on the bus now and runs to its end.
  void deliver(const CanFrame &f, uint32_t rate = 500'000) {
    // inject returns the time the frame ends, and running up to that time includes the event that
    // stores it.
    run(can.inject(sched.now(), f, rate));
  }
  // A standard identifier sits in bits 31:21, and FIFO 1's mailbox registers lie 16 bytes above
  // those of FIFO 0.
  uint32_t head_id(int fifo = 0) { return rd(Bxcan::RI0R + 16u * fifo) >> 21; }

  // The controller is built on the scheduler and the interrupt sink, so both are declared before
  // it and destroyed after it.
  Scheduler sched;
  FakeIrqs irqs;
  Bxcan can{sched, irqs};
};

struct ResetCase {
  const char *name;
  uint32_t offset, value;
};

void PrintTo(const ResetCase &row, std::ostream *os) {
  *os << row.name;
}

// SLEEP in MCR and SLAK in MSR are both set here: the controller comes out of reset asleep, which
// is why enter_init has to clear SLEEP.
const ResetCase kResetValues[] = {
    {"MCR", Bxcan::MCR, 0x00010002}, {"MSR", Bxcan::MSR, 0x00000C02},
    {"TSR", Bxcan::TSR, 0x1C000000}, {"RF0R", Bxcan::RF0R, 0},
    {"IER", Bxcan::IER, 0},          {"BTR", Bxcan::BTR, 0x01230000},
    {"FMR", Bxcan::FMR, 0x2A1C0E01}, {"FA1R", Bxcan::FA1R, 0},
};

class BxcanReset : public BxcanTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(BxcanReset, ReadsTheManualsValue) {
  EXPECT_EQ(rd(GetParam().offset), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Registers, BxcanReset, ::testing::ValuesIn(kResetValues),
                         test_support::RowName());

TEST_F(BxcanTest, InitRequestFromSleepIsAcknowledgedAtOnce) {
  wr(Bxcan::MCR, rd(Bxcan::MCR) | INRQ);
  // No simulated time passes before this read. INAK and SLAK stand together until SLEEP is
  // cleared.
  EXPECT_EQ(rd(Bxcan::MSR) & (INAK | SLAK), INAK | SLAK);
  wr(Bxcan::MCR, rd(Bxcan::MCR) & ~SLEEP);
  EXPECT_EQ(rd(Bxcan::MSR) & (INAK | SLAK), INAK);
}

struct SyncCase {
  const char *name;
  uint32_t btr, pclk1;
  Picos eleven_bits;
};

void PrintTo(const SyncCase &row, std::ostream *os) {
  *os << row.name;
}

// Each row has 8 quanta per bit. At 125 kbit/s the prescaler is 32, so a bit is 256 clocks or 8 us
// and eleven take 88 us. The reset timing divides by 1, which at 8 MHz gives 1 us per bit.
const SyncCase kSyncCases[] = {
    {"500k_at_32mhz", kBtr500k, k32MHz, us(22)},
    {"125k_at_32mhz", 0x0014001F, k32MHz, us(88)},
    {"reset_timing_at_8mhz", 0x01230000, 8'000'000, us(11)},
};

class BxcanSync : public BxcanTest, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(BxcanSync, LeavesInitAfterElevenRecessiveBits) {
  const SyncCase &c = GetParam();
  can.set_pclk1(c.pclk1);
  enter_init();
  wr(Bxcan::BTR, c.btr);
  // Moves the exit request away from time zero, so the wait must be counted from the MCR write.
  sched.advance_to(us(3));
  wr(Bxcan::MCR, 0);
  // One picosecond before the deadline INAK must still be set, which pins the moment exactly and
  // not just an upper bound.
  run(us(3) + c.eleven_bits - 1);
  EXPECT_TRUE(rd(Bxcan::MSR) & INAK);
  run(us(3) + c.eleven_bits);
  EXPECT_FALSE(rd(Bxcan::MSR) & INAK);
}

INSTANTIATE_TEST_SUITE_P(BitTimes, BxcanSync, ::testing::ValuesIn(kSyncCases),
                         test_support::RowName());

TEST_F(BxcanTest, DominantReceiveLineKeepsItInInit) {
  can.set_rx_dominant(true);
  enter_init();
  wr(Bxcan::BTR, kBtr500k);
  wr(Bxcan::MCR, 0);
  // Far longer than the 22 us a recessive line would need, so the dominant level is what holds it
  // in init. The wait then starts afresh when the line is released.
  run(ms(50));
  EXPECT_TRUE(rd(Bxcan::MSR) & INAK);
  EXPECT_FALSE(rd(Bxcan::MSR) & (1u << 11)) << "RX shows the dominant line";
  can.set_rx_dominant(false);
  run(ms(50) + us(22) - 1);
  EXPECT_TRUE(rd(Bxcan::MSR) & INAK);
  run(ms(50) + us(22));
  EXPECT_FALSE(rd(Bxcan::MSR) & INAK);
}

TEST_F(BxcanTest, TrafficOnTheBusDelaysSynchronisation) {
  enter_init();
  wr(Bxcan::BTR, kBtr500k);
  accept_all();
  wr(Bxcan::MCR, 0);
  // The frame starts 5 us after the exit request, before 22 us of recessive line have passed, so
  // the count has to begin again.
  Picos end = can.inject(us(5), frame(0x10), 500'000);
  // The frame's last 11 bits (ACK delimiter, EOF, intermission) are the recessive run.
  run(end - 1);
  EXPECT_TRUE(rd(Bxcan::MSR) & INAK);
  run(end);
  EXPECT_FALSE(rd(Bxcan::MSR) & INAK);
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 0u) << "a frame that began before the sync is not taken";
}

TEST_F(BxcanTest, LeavingSleepAlsoWaitsForTheBus) {
  wr(Bxcan::MCR, 0);                    // out of sleep straight into normal mode, reset bit timing
  // One clock at 32 MHz is 31,250 ps, so eleven bits take 2.75 us.
  Picos bits = Picos{11} * 8 * 31'250;  // 8 quanta of one 32 MHz clock each
  run(bits - 1);
  EXPECT_TRUE(rd(Bxcan::MSR) & SLAK);
  run(bits);
  EXPECT_FALSE(rd(Bxcan::MSR) & (SLAK | INAK));
}

TEST_F(BxcanTest, BitTimingIsWritableInInitModeOnly) {
  start();
  wr(Bxcan::BTR, 0);
  EXPECT_EQ(rd(Bxcan::BTR), kBtr500k) << "a write outside init is lost, the old value stays";
  enter_init();
  wr(Bxcan::BTR, 0xC0000001);
  EXPECT_EQ(rd(Bxcan::BTR), 0xC0000001u);
}

// A receiver takes the frame at the last but one bit of EOF: the last EOF bit and the three
// of the intermission (8 us) are still to come.
TEST_F(BxcanTest, FrameIsStoredAtTheLastButOneEofBit) {
  start();
  wr(Bxcan::IER, FMPIE0);
  Picos t0 = us(100);
  Picos end = can.inject(t0, frame(0x10, 0x11), 500'000);
  EXPECT_GT(end, t0 + us(2ull * 111)) << "at least the unstuffed length";
  run(end - us(8) - 1);
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 0u);
  EXPECT_FALSE(irqs.high(Bxcan::kIrqRx0));
  run(end - us(8));
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 1u);
  EXPECT_TRUE(irqs.high(Bxcan::kIrqRx0));
  EXPECT_EQ(rd(Bxcan::RI0R), 0x10u << 21);
  EXPECT_EQ(rd(Bxcan::RDT0R) & 0xFF0Fu, 8u) << "DLC 8, FMI 0";
  EXPECT_EQ(rd(Bxcan::RDL0R), 0x14131211u);
  EXPECT_EQ(rd(Bxcan::RDH0R), 0x18171615u);
  EXPECT_EQ(can.frames_received(), 1u);
}

// The receive hook tells the instant the firmware can first see a frame: FMP and the
// interrupt line are already up when it is called.
TEST_F(BxcanTest, ReceiveHookCallsAtTheStoreWithTheFrameVisible) {
  start();
  wr(Bxcan::IER, FMPIE0);
  std::vector<std::pair<uint32_t, Picos>> calls;
  can.on_receive([&](const CanFrame &f, Picos t) {
    EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 1u) << "FMP shows the frame";
    EXPECT_TRUE(irqs.high(Bxcan::kIrqRx0));
    EXPECT_EQ(t, sched.now());
    calls.emplace_back(f.id, t);
  });
  const Picos end = can.inject(us(100), frame(0x10, 0x11), 500'000);
  run(end);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, 0x10u);
  EXPECT_EQ(calls[0].second, end - us(8)) << "the last but one EOF bit, as the FIFO shows it";
}

// Frames that never reach a FIFO slot call nothing: one the filters reject, and the fourth
// of a locked full FIFO. An unlocked FIFO's fourth replaces the last slot and calls.
TEST_F(BxcanTest, ReceiveHookSkipsFramesNoSlotHolds) {
  for (const uint32_t mcr : {RFLM, 0u}) {
    start(mcr);
    for (int i = 0; i < 3; ++i) wr(Bxcan::RF0R, RFOM);  // what the round before left
    int calls = 0;
    can.on_receive([&](const CanFrame &, Picos) { ++calls; });
    for (uint32_t id = 1; id <= 4; ++id) deliver(frame(id));
    EXPECT_EQ(calls, mcr ? 3 : 4) << "MCR " << mcr;
    enter_init();
    wr(Bxcan::FMR, 1);
    wr(Bxcan::FA1R, 0);
    wr(Bxcan::F0R1, 0x10u << 21);
    wr(Bxcan::F0R1 + 4, 0xFFE00000u);  // the standard identifier must match
    wr(Bxcan::FA1R, 1);
    wr(Bxcan::FMR, 0);
    wr(Bxcan::MCR, mcr);
    run(sched.now() + us(22));
    ASSERT_TRUE(can.normal_mode());
    calls = 0;
    wr(Bxcan::RF0R, RFOM);
    deliver(frame(0x11));
    EXPECT_EQ(calls, 0) << "rejected by the filter, MCR " << mcr;
    deliver(frame(0x10));
    EXPECT_EQ(calls, 1) << "MCR " << mcr;
  }
}

TEST_F(BxcanTest, RemoteExtendedFrameLayout) {
  start();
  CanFrame f;
  f.id = 0x1234567;
  f.extended = true;
  f.remote = true;
  f.dlc = 4;
  deliver(f);
  // An extended identifier begins at bit 3; the 4 is the extended flag and the 2 the remote flag.
  // A remote frame has a DLC but no data, so RDL0R reads 0.
  EXPECT_EQ(rd(Bxcan::RI0R), (0x1234567u << 3) | 4u | 2u);
  EXPECT_EQ(rd(Bxcan::RDT0R) & 0xFu, 4u);
  EXPECT_EQ(rd(Bxcan::RDL0R), 0u);
}

struct RateCase {
  const char *name;
  uint32_t bus_rate;
  bool stored;
};

void PrintTo(const RateCase &row, std::ostream *os) {
  *os << row.name;
}

const RateCase kRates[] = {
    {"exact", 500'000, true},
    {"plus_0_8_percent", 504'000, true},
    {"minus_0_9_percent", 495'500, true},
    {"plus_1_2_percent", 506'000, true},  // this frame resynchronises often enough
    {"plus_3_percent", 515'000, false},
    {"minus_3_percent", 485'000, false},
    {"half_rate", 250'000, false},
    {"double_rate", 1'000'000, false},
};

class BxcanRate : public BxcanTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(BxcanRate, OnlyAMatchingBitRateIsReceived) {
  start();
  deliver(frame(0x10), GetParam().bus_rate);
  EXPECT_EQ((rd(Bxcan::RF0R) & 3u) == 1u, GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(BusRates, BxcanRate, ::testing::ValuesIn(kRates), test_support::RowName());

enum class Deaf { init, sleep, filter_init, rx_dominant, clock_gated };

struct DeafCase {
  const char *name;
  Deaf how;
};

void PrintTo(const DeafCase &row, std::ostream *os) {
  *os << row.name;
}

const DeafCase kDeafCases[] = {
    {"in_init", Deaf::init},
    {"asleep", Deaf::sleep},
    {"filters_in_init", Deaf::filter_init},
    {"rx_held_dominant", Deaf::rx_dominant},
    {"clock_gated", Deaf::clock_gated},
};

class BxcanDeaf : public BxcanTest, public ::testing::WithParamInterface<DeafCase> {};

TEST_P(BxcanDeaf, TakesNoFrame) {
  // Each case starts from a controller that does receive and then breaks one condition, so a
  // missing frame can be put down to that condition.
  start();
  switch (GetParam().how) {
    case Deaf::init:
      wr(Bxcan::MCR, INRQ);
      break;
    case Deaf::sleep:
      wr(Bxcan::MCR, SLEEP);
      break;
    case Deaf::filter_init:
      wr(Bxcan::FMR, 1);
      break;
    case Deaf::rx_dominant:
      can.set_rx_dominant(true);
      break;
    case Deaf::clock_gated:
      // The test calls the model directly, without the bus-level clock check in Soc, so the
      // registers can still be read afterwards.
      can.set_pclk1(0);
      break;
  }
  deliver(frame(0x10));
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 0u);
  EXPECT_EQ(can.frames_received(), 0u);
}

INSTANTIATE_TEST_SUITE_P(States, BxcanDeaf, ::testing::ValuesIn(kDeafCases),
                         test_support::RowName());

struct OverrunCase {
  const char *name;
  uint32_t mcr;
  uint32_t third_id;  // the message in the last slot after the 4th arrived
};

void PrintTo(const OverrunCase &row, std::ostream *os) {
  *os << row.name;
}

// After four frames the FIFO holds 1, 2, 4 when unlocked and 1, 2, 3 when locked. The overrun flag
// and counter are the same in both.
const OverrunCase kOverruns[] = {
    {"unlocked_newest_overwrites_last", 0, 4},
    {"locked_newest_is_dropped", RFLM, 3},
};

class BxcanOverrun : public BxcanTest, public ::testing::WithParamInterface<OverrunCase> {};

TEST_P(BxcanOverrun, FourthMessageIsAnOverrun) {
  start(GetParam().mcr);
  for (uint32_t id = 1; id <= 3; ++id) deliver(frame(id));
  EXPECT_EQ(rd(Bxcan::RF0R), FULL | 3u);
  deliver(frame(4));
  EXPECT_EQ(rd(Bxcan::RF0R), FOVR | FULL | 3u);
  EXPECT_EQ(can.frames_overrun(), 1u);
  EXPECT_EQ(head_id(), 1u);
  // Two releases bring the last slot to the head, the one place where the two modes differ.
  wr(Bxcan::RF0R, RFOM);
  wr(Bxcan::RF0R, RFOM);
  EXPECT_EQ(head_id(), GetParam().third_id);
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 1u);
}

INSTANTIATE_TEST_SUITE_P(Rflm, BxcanOverrun, ::testing::ValuesIn(kOverruns),
                         test_support::RowName());

TEST_F(BxcanTest, ReleasingShowsTheNextMessageAndTheLevelFollowsFmp) {
  start();
  wr(Bxcan::IER, FMPIE0);
  deliver(frame(7));
  deliver(frame(8));
  EXPECT_TRUE(irqs.high(Bxcan::kIrqRx0));
  wr(Bxcan::RF0R, RFOM);
  EXPECT_EQ(head_id(), 8u);
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 1u);
  EXPECT_TRUE(irqs.high(Bxcan::kIrqRx0)) << "still a message pending";
  wr(Bxcan::RF0R, RFOM);
  EXPECT_EQ(rd(Bxcan::RF0R), 0u) << "RFOM reads back 0 once the mailbox is released";
  EXPECT_FALSE(irqs.high(Bxcan::kIrqRx0));
  wr(Bxcan::RF0R, RFOM);  // nothing pending: no effect
  EXPECT_EQ(rd(Bxcan::RF0R), 0u);
}

TEST_F(BxcanTest, ReadModifyWriteOfRf0rClearsPendingFlags) {
  start();
  // Three messages are stored and the fourth overruns. The two RFOM writes below release one each,
  // so the final value of 1 is the last message with both flags gone.
  for (uint32_t id = 1; id <= 4; ++id) deliver(frame(id));
  wr(Bxcan::RF0R, 0);
  EXPECT_EQ(rd(Bxcan::RF0R) & (FULL | FOVR), FULL | FOVR) << "zeros clear nothing";
  wr(Bxcan::RF0R, RFOM);
  EXPECT_EQ(rd(Bxcan::RF0R) & (FULL | FOVR), FULL | FOVR) << "a plain store of RFOM keeps them";
  wr(Bxcan::RF0R, rd(Bxcan::RF0R) | RFOM);
  EXPECT_EQ(rd(Bxcan::RF0R), 1u) << "the |= wrote FULL and FOVR back as ones";
}

TEST_F(BxcanTest, FullInterruptSourceAndFifo1Line) {
  start();
  // FMPIE0 stays off, so FIFO 0's line follows the FULL flag alone: clearing FULL drops it
  // although three messages are still waiting.
  wr(Bxcan::IER, FFIE0 | FMPIE1);
  for (uint32_t id = 1; id <= 3; ++id) deliver(frame(id));
  EXPECT_TRUE(irqs.high(Bxcan::kIrqRx0));
  wr(Bxcan::RF0R, FULL);
  EXPECT_FALSE(irqs.high(Bxcan::kIrqRx0));
  // start() would route bank 0 to FIFO 0 again, so the sequence is repeated by hand with FIFO 1.
  enter_init();
  accept_all(1);
  wr(Bxcan::MCR, 0);
  run(sched.now() + us(22));
  deliver(frame(9));
  EXPECT_TRUE(irqs.high(Bxcan::kIrqRx1));
  EXPECT_EQ(head_id(1), 9u);
}

TEST_F(BxcanTest, MsrFlagsClearOnOneOnly) {
  start();
  wr(Bxcan::IER, SLKIE);
  wr(Bxcan::MCR, SLEEP);
  EXPECT_TRUE(rd(Bxcan::MSR) & SLAKI);
  EXPECT_TRUE(irqs.high(Bxcan::kIrqSce));
  wr(Bxcan::MSR, 0);
  EXPECT_TRUE(rd(Bxcan::MSR) & SLAKI);
  wr(Bxcan::MSR, SLAKI);
  EXPECT_FALSE(rd(Bxcan::MSR) & SLAKI);
  EXPECT_FALSE(irqs.high(Bxcan::kIrqSce));
}

TEST_F(BxcanTest, FilterRegistersObeyTheirGates) {
  // Leaves bank 0 active and filter init closed, the state in which both writes below must be
  // ignored.
  accept_all();
  wr(Bxcan::FM1R, 1);
  EXPECT_EQ(rd(Bxcan::FM1R), 0u) << "mode only with FINIT = 1";
  wr(Bxcan::F0R1, 0x1234);
  EXPECT_EQ(rd(Bxcan::F0R1), 0u) << "active bank outside FINIT";
  wr(Bxcan::FA1R, 0);
  wr(Bxcan::F0R1, 0x1234);
  EXPECT_EQ(rd(Bxcan::F0R1), 0x1234u) << "inactive bank";
  // Banks are 8 bytes apart and numbered from 0, so this is the first address past bank 13.
  EXPECT_THROW(rd(Bxcan::F0R1 + 8 * 14), ModelError) << "no bank 14 on this part";
}

TEST_F(BxcanTest, WakeUpOnStartOfFrame) {
  enter_init();
  wr(Bxcan::BTR, kBtr500k);
  // Leaves init straight into sleep, with the bit timing already set for the wake-up.
  wr(Bxcan::MCR, SLEEP | AWUM);
  Picos end = can.inject(us(10), frame(1), 500'000);
  // Stops at the start of the frame: the wake-up flag and the cleared SLEEP bit show at once,
  // while SLAK is checked at the end, after the frame's eleven recessive bits.
  run(us(10));
  EXPECT_TRUE(rd(Bxcan::MSR) & WKUI);
  EXPECT_FALSE(rd(Bxcan::MCR) & SLEEP) << "AWUM clears SLEEP";
  run(end);
  EXPECT_FALSE(rd(Bxcan::MSR) & SLAK);
}

TEST_F(BxcanTest, MasterResetForcesSleepAndResetValues) {
  start();
  wr(Bxcan::IER, FMPIE0);
  // Leaves a message pending with its interrupt enabled, so the reset has a FIFO, an enable and a
  // high line to clear.
  deliver(frame(1));
  wr(Bxcan::MCR, RESET);
  // RESET itself does not read back; MCR shows its plain reset value.
  EXPECT_EQ(rd(Bxcan::MCR), 0x00010002u);
  EXPECT_EQ(rd(Bxcan::MSR) & (INAK | SLAK), SLAK);
  EXPECT_EQ(rd(Bxcan::RF0R), 0u);
  EXPECT_EQ(rd(Bxcan::BTR), 0x01230000u);
  EXPECT_FALSE(irqs.high(Bxcan::kIrqRx0));
}

TEST_F(BxcanTest, TransmitRequestIsNotImplemented) {
  start();
  EXPECT_NO_THROW(wr(Bxcan::TI0R, 0x10u << 21));
  // Bit 0 is the transmit request. Filling the mailbox without it is accepted, and TSR keeps its
  // reset value after the throw.
  EXPECT_THROW(wr(Bxcan::TI0R, (0x10u << 21) | 1u), ModelError);
  EXPECT_EQ(rd(Bxcan::TSR), 0x1C000000u);
}

// Frames from several nodes overlap on the wire: each keeps its own start and end events, and
// a controller destroyed with frames still on the wire leaves none of them behind.
TEST_F(BxcanTest, OverlappingFramesEachArriveAtTheirEnd) {
  start();
  const Picos t0 = sched.now() + us(5);
  Picos ends[3];
  for (int i = 0; i < 3; ++i) ends[i] = can.inject(t0 + us(20) * i, frame(0x10u + i), 500'000);
  ASSERT_LT(t0 + us(40), ends[0]) << "the three frames overlap";
  for (int i = 0; i < 3; ++i) {
    run(ends[i] - us(8) - 1);  // stored at the last but one EOF bit
    EXPECT_EQ(can.frames_received(), static_cast<uint64_t>(i));
    run(ends[i] - us(8));
    EXPECT_EQ(can.frames_received(), static_cast<uint64_t>(i + 1));
  }
  EXPECT_TRUE(sched.empty());
}

TEST(BxcanLifetime, DestroyedControllerLeavesNoFrameEventsBehind) {
  Scheduler sched;
  FakeIrqs irqs;
  // Held by pointer so that it can be destroyed while the scheduler lives on, the reverse of the
  // fixture's order.
  auto can = std::make_unique<Bxcan>(sched, irqs);
  can->set_pclk1(k32MHz);
  for (int i = 0; i < 3; ++i) can->inject(us(10) * i, frame(0x10u + i), 500'000);
  // The third frame is due at 20 us, so start events as well as end events are still queued when
  // the controller goes.
  sched.run_until(us(15));  // the first frame has started, none has ended
  EXPECT_FALSE(sched.empty());
  can.reset();
  EXPECT_TRUE(sched.empty()) << "a start or end of frame would run on a destroyed controller";
  // Runs well past the end of all three frames, where a leftover callback would fire.
  sched.run_until(ms(1));
}

// A frame whose CRC delimiter is dominant, from a raw bit source: a form error for the
// controller, and recessive bits after it.
std::vector<CanNode> bad_crc_delimiter() {
  std::vector<CanNode> nodes(1);
  nodes[0].role = CanRole::kStream;
  nodes[0].bits = can_stuff(can_frame_bits(frame(0x10)));
  nodes[0].bits.push_back(0);
  return nodes;
}

// CAN_ESR follows each error as the bus shows it: LEC, REC, EWGF from 96 and EPVF from 128,
// nothing stored; a good frame then brings an error-passive REC back to 120.
TEST_F(BxcanTest, ErrorStatusFollowsTheBus) {
  start();
  for (uint32_t n = 1; n <= 128; ++n) {
    std::vector<CanNode> nodes = bad_crc_delimiter();
    run(can.play(sched.now(), nodes));
    const uint32_t esr = rd(Bxcan::ESR);
    ASSERT_EQ(esr >> 24, n);
    ASSERT_EQ((esr >> 4) & 7u, 2u) << "LEC: form error, after " << n;
    ASSERT_EQ(esr & 1u, n >= 96 ? 1u : 0u) << "EWGF after " << n;
    ASSERT_EQ((esr >> 1) & 1u, n >= 128 ? 1u : 0u) << "EPVF after " << n;
    ASSERT_EQ(esr & 4u, 0u) << "BOFF after " << n;
  }
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 0u) << "nothing is stored from a frame with an error";
  deliver(frame(0x10));
  EXPECT_EQ(rd(Bxcan::ESR) >> 24, 120u);
  EXPECT_EQ(rd(Bxcan::ESR) & 3u, 1u) << "still at the warning level, no longer passive";
  EXPECT_EQ(rd(Bxcan::RF0R) & 3u, 1u);
}

}  // namespace
}  // namespace vboard
