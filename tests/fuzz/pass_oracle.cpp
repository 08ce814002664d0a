// The expected outcome of one control-loop pass: jog and scan handlers after the switch guard.
#include "pass_oracle.h"

namespace fuzzboard {

Before take_before() {
  Before b = {};
  b.cmd = g_cmd;
  for (int a : {kX, kY}) {
    b.started[a] = started(a);
    b.dir[a] = dir_is_high(a);
    b.ccr[a] = compare_value(a);
  }
  b.arr = TIM4->ARR;
  b.hori = Hori_Flag;
  b.th = Time_Sum_TH;
  b.vert = Vert_Flag;
  b.tv = Time_Sum_TV;
  b.scan_time = Scan_Time;
  return b;
}

namespace {

struct Expect {
  bool started[2];
  int dir[2];   // -1: as before the pass
  int retuned;  // axis retuned with `rate`, -1 none
  uint32_t rate;
};

// Jog: the dominant axis beyond the dead band moves if its switch ahead is free, else both
// stop.
Expect expect_manual(const Before &b, const bool (&kept)[2]) {
  const int32_t x = b.cmd.x, y = b.cmd.y;
  const uint32_t sx = static_cast<uint32_t>(x < 0 ? -x : x) * 10u;
  const uint32_t sy = static_cast<uint32_t>(y < 0 ? -y : y) * 10u;
  Expect e = {{false, false}, {-1, -1}, -1, 0};
  int axis = -1, dir = 0;
  if (x > 50 && sy < sx && is_free(kForward)) {
    axis = kX, dir = 1;
  } else if (x < -50 && sy < sx && is_free(kBackward)) {
    axis = kX, dir = 0;
  } else if (y > 50 && sy > sx && is_free(kLeft)) {
    axis = kY, dir = 0;
  } else if (y < -50 && sy > sx && is_free(kRight)) {
    axis = kY, dir = 1;
  }
  if (axis < 0) return e;
  const int other = 1 - axis;
  e.started[axis] = true;
  e.started[other] = kept[other];
  e.dir[axis] = dir;
  e.retuned = axis;
  e.rate = axis == kX ? sx : sy;
  return e;
}

// One scan: phase 0 and phase 1 each drive `axis` one way while time is left and the switch
// ahead is free; otherwise the call flips the phase and changes no output.
struct Scan {
  int axis;
  int *phase;
  int *time;
  uint16_t switch_of[2];
  int dir_of[2];
};

Expect expect_scan(const Before &b, const Scan &s, int phase, int time, const bool (&kept)[2]) {
  Expect e = {{kept[0], kept[1]}, {-1, -1}, -1, 0};
  const int leg = b.cmd.clean * 50;
  require(Scan_Time == leg, "a scan pass did not set the leg time");
  if (time < leg && is_free(s.switch_of[phase])) {
    require(*s.phase == phase && *s.time == time + 10, "a scan step left the wrong state");
    e.started[s.axis] = true;
    e.dir[s.axis] = s.dir_of[phase];
    e.retuned = s.axis;
    e.rate = 1000u;
  } else {
    require(*s.phase == 1 - phase && *s.time == 0, "a scan reversal left the wrong state");
  }
  return e;
}

}  // namespace

void check_pass(const Before &b) {
  // The guard at the top of the pass stops an axis pointing at an engaged switch.
  bool kept[2];
  for (int a : {kX, kY}) kept[a] = b.started[a] && is_free(ahead_of(a, b.dir[a]));

  const Scan hori = {kY, &Hori_Flag, &Time_Sum_TH, {kRight, kLeft}, {1, 0}};
  const Scan vert = {kX, &Vert_Flag, &Time_Sum_TV, {kBackward, kForward}, {0, 1}};
  Expect e = {{false, false}, {-1, -1}, -1, 0};
  switch (b.cmd.mode) {
    case 0:
      require(Hori_Flag == 0 && Time_Sum_TH == 0 && Vert_Flag == 0 && Time_Sum_TV == 0,
              "manual mode left a scan's state");
      e = expect_manual(b, kept);
      break;
    case 1:
      require(Vert_Flag == 0 && Time_Sum_TV == 0, "the horizontal scan left the vertical's state");
      e = expect_scan(b, hori, b.hori, b.th, kept);
      break;
    case 2:
      require(Hori_Flag == 0 && Time_Sum_TH == 0, "the vertical scan left the horizontal's state");
      e = expect_scan(b, vert, b.vert, b.tv, kept);
      break;
    default:
      require(Hori_Flag == b.hori && Time_Sum_TH == b.th && Vert_Flag == b.vert &&
                  Time_Sum_TV == b.tv && Scan_Time == b.scan_time,
              "a stop-all pass changed a scan's state");
      break;
  }

  for (int a : {kX, kY}) {
    require(started(a) == e.started[a],
            a == kX ? "X output on/off wrong after a pass" : "Y output on/off wrong after a pass");
    const bool dir = e.dir[a] < 0 ? b.dir[a] : e.dir[a] == 1;
    require(dir_is_high(a) == dir,
            a == kX ? "X direction wrong after a pass" : "Y direction wrong after a pass");
    // The deliberate guard: no output runs towards an engaged switch once a pass is done.
    require(!started(a) || is_free(ahead_of(a, dir_is_high(a))),
            "a pulse output runs towards an engaged end switch");
  }
  if (e.retuned < 0) {
    require(TIM4->ARR == b.arr && compare_value(kX) == b.ccr[kX] && compare_value(kY) == b.ccr[kY],
            "a pass without a retune changed the period or a compare value");
  } else {
    const uint32_t period = board_wiring::period_for(e.rate);
    require(TIM4->ARR == period, "period does not give the commanded rate");
    require(compare_value(e.retuned) == period / 2u, "compare value is not half the period");
    require(compare_value(1 - e.retuned) == b.ccr[1 - e.retuned],
            "a retune changed the other axis's compare value");
  }
}

}  // namespace fuzzboard
