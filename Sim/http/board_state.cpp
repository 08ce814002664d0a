// The board's state for people: read from the pins, TIM4's registers, the firmware's globals
// and the recordings of steps and frames.
#include "board_state.h"

#include <cstdio>
#include <deque>

namespace vboard::http {

namespace {

// The board's wiring, port B: X steps on PB6 with its direction on PB13 (set: forward), Y on
// PB7 with PB15 (set: right); PB14 is the drivers' common start line.
constexpr int kXStep = 6, kXDir = 13, kYStep = 7, kYDir = 15, kStart = 14;

constexpr uint32_t kTim4 = 0x40000800;
constexpr uint32_t kCr1 = 0x00, kCcer = 0x20, kArr = 0x2C, kCcr1 = 0x34;

struct SwitchPin {
  int pin;
  const char *name;
};
constexpr SwitchPin kSwitchPins[4] = {
    {9, "X forward"}, {0, "X backward"}, {8, "Y left"}, {1, "Y right"}};

// Frames still on the wire are kept until their end; past this many the oldest are let go
// (only a flood of frames queued far ahead could get here).
constexpr size_t kMaxPending = 64;

bool is_command(const CanFrame &f) {
  return !f.extended && !f.remote && f.id == 0x10 && f.dlc >= 7;
}

double seconds(Picos t) {
  return static_cast<double>(t) / static_cast<double>(kPicosPerSecond);
}

// TIM4 drives the channel's pin in PWM mode 1: high while the count is below the compare
// value. A compare value beyond the period (set by the other axis's setter) never lets it fall.
Output channel_output(Board &board, int ch) {
  Peripheral *tim = board.soc().at(kTim4);
  if (tim == nullptr) return Output::kStopped;
  const uint32_t cr1 = tim->read(kCr1, 4), ccer = tim->read(kCcer, 4);
  const uint32_t arr = tim->read(kArr, 4) & 0xFFFFu;
  const uint32_t ccr = tim->read(kCcr1 + 4u * static_cast<uint32_t>(ch), 4) & 0xFFFFu;
  if ((cr1 & 1u) == 0 || ((ccer >> (4 * ch)) & 1u) == 0 || ccr == 0) return Output::kStopped;
  return ccr > arr ? Output::kHeld : Output::kRunning;
}

}  // namespace

struct BoardWatch::Records {
  std::deque<LastFrame> pending;
  std::optional<LastFrame> last;
  uint64_t commands = 0;

  void on_frame(const CanFrame &f, Picos end) {
    if (!is_command(f)) return;
    if (pending.size() >= kMaxPending) pending.pop_front();
    pending.push_back({f, end});
  }

  // Frames count once their last bit is on the wire.
  void settle(Picos now) {
    while (!pending.empty() && pending.front().end <= now) {
      last = pending.front();
      ++commands;
      pending.pop_front();
    }
  }
};

BoardWatch::BoardWatch(Board &board)
    : board_(board), positions_(board), records_(std::make_shared<Records>()) {
  std::shared_ptr<Records> shared = records_;
  board.on_can_frame(
      [shared](const CanFrame &f, Picos /*start*/, Picos end) { shared->on_frame(f, end); });
}

BoardState BoardWatch::state() const {
  Records &r = *records_;
  Board &b = board_;
  BoardState s;
  s.now = b.now();
  r.settle(s.now);
  const auto axis = [&b](int step, int dir, int ch, int64_t position, const char *set_way,
                         const char *reset_way) {
    AxisState a;
    a.rate_hz = b.current_rate_hz(Port::B, step);
    a.dir_level = b.pin(Port::B, dir);
    a.direction = a.dir_level ? set_way : reset_way;
    a.position = position;
    a.output = channel_output(b, ch);
    return a;
  };
  s.x = axis(kXStep, kXDir, 0, positions_.x(), "forward", "backward");
  s.y = axis(kYStep, kYDir, 1, positions_.y(), "right", "left");
  for (size_t i = 0; i < 4; ++i) {
    s.switches[i] = {kSwitchPins[i].pin, kSwitchPins[i].name, !b.pin(Port::B, kSwitchPins[i].pin)};
  }
  try {
    s.firmware = FirmwareFields{b.global_i32("Scan_Hor1_Ver2"), b.global_i32("Clean_Swi"),
                                b.global_i32("Rise_down_XX"), b.global_i32("Turn_Left_Right_YY"),
                                b.global_i32("Hz_Adjust")};
  } catch (const std::out_of_range &) {
    s.firmware.reset();  // an image without the controller's globals
  }
  s.frames_received = b.soc().can_frames_received();
  s.command_frames = r.commands;
  s.last_command = r.last;
  s.start_level = b.pin(Port::B, kStart);
  const PinHistory &start = b.history(Port::B, kStart);
  // The rise after the chip's last reset: an earlier one belongs to a set-up that is over.
  if (start.rose_since_reset) s.start_raised = start.rise_since_reset;
  s.last_reset = b.last_reset();
  s.halted = b.halted();
  if (s.halted) s.halt = b.halt_info();
  s.debug_halted = b.debug_halted();
  s.tim4_stopped = b.debug_halts().tim4_stopped;
  return s;
}

const char *output_name(Output o) {
  switch (o) {
    case Output::kRunning:
      return "running";
    case Output::kHeld:
      return "held";
    case Output::kStopped:
      break;
  }
  return "stopped";
}

const char *mode_name(int32_t mode) {
  switch (mode) {
    case 0:
      return "manual jog";
    case 1:
      return "horizontal scan";
    case 2:
      return "vertical scan";
    default:
      return "stop";
  }
}

nlohmann::json decode_command_signals(const CanFrame &f) {
  const uint8_t *d = f.data;
  return nlohmann::json{{"Leg_Length", d[0] * 0.05}, {"Mode", d[1]},    {"X_Forward", d[2]},
                        {"X_Backward", d[3]},        {"Y_Left", d[4]},  {"Y_Right", d[5]},
                        {"Hz_Adjust", d[6]},         {"Reserved", d[7]}};
}

nlohmann::json state_json(const BoardState &s) {
  using nlohmann::json;
  const auto axis = [](const AxisState &a) {
    return json{{"rate", a.rate_hz},
                {"direction", a.direction},
                {"dir_level", a.dir_level},
                {"position", a.position},
                {"output", output_name(a.output)}};
  };
  json j{{"t", seconds(s.now)}, {"x", axis(s.x)}, {"y", axis(s.y)}};
  json switches = json::array();
  for (const SwitchState &w : s.switches) {
    switches.push_back(
        {{"pin", "PB" + std::to_string(w.pin)}, {"name", w.name}, {"engaged", w.engaged}});
  }
  j["switches"] = switches;
  if (s.firmware) {
    const FirmwareFields &f = *s.firmware;
    j["firmware"] = {{"mode", f.mode}, {"mode_name", mode_name(f.mode)},
                     {"leg", f.leg},   {"x", f.x},
                     {"y", f.y},       {"hz", f.hz}};
  } else {
    j["firmware"] = nullptr;
  }
  j["frames"] = {{"received", s.frames_received}, {"commands", s.command_frames}};
  if (s.last_command) {
    const CanFrame &f = s.last_command->frame;
    char hex[4 + 16 + 1];
    int n = std::snprintf(hex, sizeof hex, "%03X#", f.id & 0x7FFu);
    for (int i = 0; i < (f.dlc > 8 ? 8 : f.dlc); ++i) {
      n += std::snprintf(hex + n, sizeof hex - static_cast<size_t>(n), "%02X", f.data[i]);
    }
    j["frames"]["last"] = {{"t", seconds(s.last_command->end)},
                           {"frame", std::string(hex, static_cast<size_t>(n))},
                           {"signals", decode_command_signals(f)}};
  } else {
    j["frames"]["last"] = nullptr;
  }
  j["start"] = {{"level", s.start_level},
                {"raised_at", s.start_raised ? json(seconds(*s.start_raised)) : json(nullptr)},
                {"reset_at", s.last_reset ? json(seconds(s.last_reset)) : json(nullptr)}};
  if (s.halted) {
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", s.halt.pc);
    j["halt"] = {{"pc", pc},
                 {"function", s.halt.function},
                 {"exception", s.halt.in_exception() ? s.halt.exception_name : "thread mode"},
                 {"reason", s.halt.reason},
                 {"outputs_off", s.x.output == Output::kStopped && s.y.output == Output::kStopped}};
  } else {
    j["halt"] = nullptr;
  }
  j["debug_halt"] = s.debug_halted ? json{{"tim4_stopped", s.tim4_stopped}} : json(nullptr);
  return j;
}

}  // namespace vboard::http
