// The TAP controller's state table and the chain's capture, shift and update of each device's
// registers on the rising TCK edge.
#include "tap.h"

namespace vboard::jtag {

namespace {

struct Row {
  TapState on0, on1;  // next state with TMS low, high
  const char *name;
};
using S = TapState;
// Indexed by TapState, in the order of the enum.
constexpr Row kTable[] = {
    {S::kRunTestIdle, S::kTestLogicReset, "Test-Logic-Reset"},
    {S::kRunTestIdle, S::kSelectDr, "Run-Test/Idle"},
    {S::kCaptureDr, S::kSelectIr, "Select-DR-Scan"},
    {S::kShiftDr, S::kExit1Dr, "Capture-DR"},
    {S::kShiftDr, S::kExit1Dr, "Shift-DR"},
    {S::kPauseDr, S::kUpdateDr, "Exit1-DR"},
    {S::kPauseDr, S::kExit2Dr, "Pause-DR"},
    {S::kShiftDr, S::kUpdateDr, "Exit2-DR"},
    {S::kRunTestIdle, S::kSelectDr, "Update-DR"},
    {S::kCaptureIr, S::kTestLogicReset, "Select-IR-Scan"},
    {S::kShiftIr, S::kExit1Ir, "Capture-IR"},
    {S::kShiftIr, S::kExit1Ir, "Shift-IR"},
    {S::kPauseIr, S::kUpdateIr, "Exit1-IR"},
    {S::kPauseIr, S::kExit2Ir, "Pause-IR"},
    {S::kShiftIr, S::kUpdateIr, "Exit2-IR"},
    {S::kRunTestIdle, S::kSelectDr, "Update-IR"},
};

uint64_t mask_of(unsigned len) {
  return len >= 64 ? ~uint64_t{0} : (uint64_t{1} << len) - 1;
}

}  // namespace

TapState next_state(TapState s, bool tms) {
  const Row &r = kTable[static_cast<int>(s)];
  return tms ? r.on1 : r.on0;
}

const char *state_name(TapState s) {
  return kTable[static_cast<int>(s)].name;
}

ScanChain::ScanChain(std::vector<TapDevice *> devices) {
  for (TapDevice *d : devices) taps_.push_back(Tap{d});
  reset_taps();
}

void ScanChain::reset_taps() {
  state_ = TapState::kTestLogicReset;
  for (Tap &t : taps_) {
    t.ir = t.dev->reset_instruction();
    t.dev->tap_reset();
  }
}

void ScanChain::drive(bool tck, bool tms, bool tdi) {
  const bool rising = tck && !tck_;
  tck_ = tck;
  if (rising) clock(tms, tdi);
}

bool ScanChain::tdo() const {
  if (state_ != TapState::kShiftDr && state_ != TapState::kShiftIr) return false;
  return taps_.empty() ? false : (taps_.front().shift & 1u) != 0;
}

void ScanChain::reset_lines(bool trst, bool srst) {
  if (trst) reset_taps();
  if (srst != srst_) {
    srst_ = srst;
    if (on_srst_) on_srst_(srst);
  }
}

void ScanChain::clock(bool tms, bool tdi) {
  switch (state_) {
    case TapState::kCaptureIr:
      // Every IR captures ...01 in its two lowest bits.
      for (Tap &t : taps_) {
        t.len = t.dev->ir_length();
        t.shift = 1;
      }
      break;
    case TapState::kCaptureDr:
      for (Tap &t : taps_) {
        t.len = t.dev->dr_length(t.ir);
        t.shift = t.dev->capture_dr(t.ir) & mask_of(t.len);
      }
      break;
    case TapState::kShiftIr:
    case TapState::kShiftDr: {
      // TDI enters the device farthest from TDO; each passes its lowest bit on.
      uint64_t in = tdi ? 1u : 0u;
      for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
        const uint64_t out = it->shift & 1u;
        it->shift = (it->shift >> 1) | (in << (it->len - 1));
        in = out;
      }
      break;
    }
    default:
      break;
  }
  state_ = next_state(state_, tms);
  if (state_ == TapState::kUpdateIr) {
    for (Tap &t : taps_) t.ir = static_cast<uint32_t>(t.shift & mask_of(t.dev->ir_length()));
  } else if (state_ == TapState::kUpdateDr) {
    for (Tap &t : taps_) t.dev->update_dr(t.ir, t.shift & mask_of(t.len));
  } else if (state_ == TapState::kTestLogicReset) {
    reset_taps();
  }
}

}  // namespace vboard::jtag
