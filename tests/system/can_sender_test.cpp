// The sender's error rules on the whole board, read off the bus line (PA11) and the
// controller's output (PA12): a frame the controller cannot sample, with the board's
// oscillator (and the sender's) off nominal, repeated as a CAN node repeats it. Times are from
// the first SOF; the rows are the frames and clock errors that show each rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "row_name.h"
#include "system_fixture.h"

namespace systest {
namespace {

constexpr Picos kFirst = ms(100);
constexpr int kCanRx = 11, kCanTx = 12;  // PA11, PA12

// A frame as candump writes it: 7C1#00, 1A140543#, 010#R.
CanFrame parse(const std::string &text) {
  CanFrame f;
  const size_t hash = text.find('#');
  f.extended = hash > 3;
  f.id = static_cast<uint32_t>(std::stoul(text.substr(0, hash), nullptr, 16));
  const std::string data = text.substr(hash + 1);
  if (data == "R") {
    f.remote = true;
    return f;
  }
  f.dlc = static_cast<uint8_t>(data.size() / 2);
  for (size_t i = 0; i < f.dlc; ++i)
    f.data[i] = static_cast<uint8_t>(std::stoul(data.substr(2 * i, 2), nullptr, 16));
  return f;
}

using Span = std::pair<double, double>;  // µs from the first SOF

struct SenderCase {
  const char *name;
  const char *frame;
  double hsi_error, sender_error;
  std::vector<Span> rx_dominant;            // PA11 in the first attempt (empty: unchecked)
  std::vector<Span> tx_dominant;            // PA12 in the first attempt
  std::vector<std::pair<int, double>> sof;  // attempt number, its SOF
  uint32_t lost_arbitration;                // attempts lost to the controller's flag first
  int attempts_to_bus_off;                  // 0: none in the run
  double bus_off_at, rejoin_at;             // µs, when it went bus-off
};

void PrintTo(const SenderCase &row, std::ostream *os) {
  *os << row.name;
}

const SenderCase kCases[] = {
    // The controller's error flag at identifier bit 12 is read by the sender as a lost
    // arbitration: it goes on as a receiver, flags the stuff error it then finds (bits 18-23)
    // and counts nothing; each attempt is 35 bits. Once the controller is error passive (after
    // 15), ACK errors take the sender to error passive in 15 more, and from attempt 31 each
    // retry waits 8 bits of suspended transmission.
    {"lost_arbitration_at_an_identifier_bit",
     "7C1#00",
     -0.033,
     0,
     {{0, 2}, {12, 22}, {24, 48}},
     {{24.560, 36.970}},
     {{2, 70}, {16, 1050}, {17, 1180}, {31, 3000}, {32, 3146}},
     15,
     0,
     0,
     0},
    {"lost_arbitration_at_a_data_frames_identifier",
     "010#0000780000000000",
     -0.045,
     0,
     {},
     {},
     {{2, 58}},
     15,
     0,
     0,
     0},
    {"lost_arbitration_at_srr",
     "00000000#0000000000000000",
     -0.027,
     0.005,
     {},
     {},
     {{2, 69.651}},
     15,
     0,
     0,
     0},
    // The sender starts again when its own intermission is over, not the slowest node's.
    {"retransmission_after_the_senders_own_intermission",
     "010#0000780000000000",
     -0.05,
     0,
     {},
     {},
     {{2, 162}},
     0,
     0,
     0,
     0},
    // A sender 4 % fast: its own intermission each time (15 attempts) and, error passive from
    // attempt 16, 8 of its own bits (15.385 µs) of suspended transmission.
    {"suspend_transmission_is_8_of_the_senders_bits",
     "010#0000780000000000",
     0,
     0.04,
     {},
     {},
     {{16, 1701.923}, {17, 1976.923}},
     0,
     0,
     0,
     0},
    // One flag, one increment: TEC 248 before attempt 32, whose bit error in the controller's
    // flag passes 255 (bus-off at 8933.75 µs). Off the bus for 128 x 11 bits after the flag
    // releases the wire (8934 µs + 2816 µs), then error active from 0: attempt 34 follows 33
    // as attempt 2 follows 1.
    {"bus_off_after_32_attempts_and_back_after_128_times_11_bits",
     "010#0000780000000000",
     -0.026,
     0,
     {},
     {},
     {{2, 272}, {33, 11750}, {34, 12022}},
     0,
     32,
     8933.75,
     11750},
    {"bus_off_after_32_attempts_all_ones",
     "7FF#FFFFFFFFFFFFFFFF",
     -0.031,
     0,
     {},
     {},
     {},
     0,
     32,
     0,
     0},
    {"bus_off_after_32_attempts_four_bytes", "123#DEADBEEF", -0.041, 0, {}, {}, {}, 0, 32, 0, 0},
    {"bus_off_after_32_attempts_extended", "12345678#00FF", -0.037, 0, {}, {}, {}, 0, 32, 0, 0},
    {"bus_off_after_32_attempts_extended_remote", "1FFFFFFF#R", -0.029, 0, {}, {}, {}, 0, 32, 0, 0},
    {"bus_off_after_32_attempts_remote", "010#R", -0.097, 0, {}, {}, {}, 0, 32, 0, 0},
};

double us_of(Picos t) {
  return static_cast<double>(t - kFirst) / 1e6;
}

// The pin's dominant (low) spans from the first SOF up to `until` µs.
std::vector<Span> dominant(const vboard::PinHistory &h, double until) {
  std::vector<Span> out;
  for (Picos f : h.fall_times) {
    if (f < kFirst || us_of(f) >= until) continue;
    auto r = std::upper_bound(h.rises.begin(), h.rises.end(), f);
    out.emplace_back(us_of(f), r == h.rises.end() ? until : us_of(*r));
  }
  return out;
}

// Start of each attempt: a fall of the bus line after more than 7 recessive bits.
std::vector<double> sofs(const vboard::PinHistory &h) {
  std::vector<double> out;
  for (Picos f : h.fall_times) {
    if (f < kFirst) continue;
    auto r = std::upper_bound(h.rises.begin(), h.rises.end(), f);
    const Picos rose = r == h.rises.begin() ? 0 : *(r - 1);
    const Picos recessive = rose >= kFirst ? f - rose : f;
    if (out.empty() || recessive > us(14)) out.push_back(us_of(f));
  }
  return out;
}

class CanSenderTest : public SystemTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(CanSenderTest, RetriesAsTheStandardSays) {
  const SenderCase &c = GetParam();
  vboard::ClockFaults faults;
  faults.hsi_error = c.hsi_error;
  b().set_clock_faults(faults);
  b().set_can_bus(vboard::CanBusSetup{c.sender_error, 0});
  b().soc().set_can_rx_bits(true);
  boot();
  b().inject_can_frame(kFirst, parse(c.frame));
  b().run_until(kFirst + ms(13));
  const double first_end = c.sof.empty() ? 200 : c.sof.front().second;
  const vboard::PinHistory &rx = b().history(Port::A, kCanRx);
  auto near = [](const std::vector<Span> &got, const std::vector<Span> &want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
      if (std::abs(got[i].first - want[i].first) > 0.001 ||
          std::abs(got[i].second - want[i].second) > 0.001)
        return false;
    }
    return true;
  };
  if (!c.rx_dominant.empty()) {
    EXPECT_TRUE(near(dominant(rx, first_end), c.rx_dominant));
  }
  if (!c.tx_dominant.empty()) {
    EXPECT_TRUE(near(dominant(b().history(Port::A, kCanTx), first_end), c.tx_dominant));
  }
  const std::vector<double> starts = sofs(rx);
  for (const auto &[n, at] : c.sof) {
    ASSERT_GE(starts.size(), static_cast<size_t>(n));
    EXPECT_NEAR(starts[static_cast<size_t>(n - 1)], at, 0.001) << "SOF of attempt " << n;
  }
  const std::vector<vboard::CanFrameTrouble> t = b().can_troubles();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].sent);
  ASSERT_FALSE(t[0].kinds.empty());
  EXPECT_EQ(t[0].kinds[0].lost_arbitration ? t[0].kinds[0].count : 0, c.lost_arbitration);
  if (c.lost_arbitration) {
    EXPECT_EQ(t[0].kinds[0].flag_by, vboard::kCanController);
  }
  EXPECT_EQ(t[0].bus_offs > 0, c.attempts_to_bus_off > 0);
  if (!c.attempts_to_bus_off) return;
  const double off = us_of(t[0].first_bus_off);
  const auto before = std::lower_bound(starts.begin(), starts.end(), off) - starts.begin();
  EXPECT_EQ(before, c.attempts_to_bus_off);
  if (c.bus_off_at > 0) {
    EXPECT_NEAR(off, c.bus_off_at, 0.001);
    EXPECT_NEAR(us_of(t[0].first_rejoin), c.rejoin_at, 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, CanSenderTest, ::testing::ValuesIn(kCases),
                         test_support::RowName());

}  // namespace
}  // namespace systest
