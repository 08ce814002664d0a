// What the tests that run the real image on the virtual board share: the board's wiring, the
// command frame as the bus master sends it, the pulse rates the setters give, and the image's
// path. The system tests, the benchmark and the reliability tests all build on it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include "board_wiring.h"
#include "mcframe/command_frame.h"
#include "row_name.h"
#include "vboard/board.h"
#include "vboard/registers.h"

namespace boardtest {

using vboard::Board;
using vboard::CanFrame;
using vboard::ms;
using vboard::Picos;
using vboard::Port;
using vboard::us;

// The board's wiring (pins of port B unless stated).
using board_wiring::kLedPinA;
using board_wiring::kStart;
using board_wiring::kXDir;
using board_wiring::kXStep;
using board_wiring::kYDir;
using board_wiring::kYStep;
constexpr int kBackward = board_wiring::kBackwardSwitch;
constexpr int kRight = board_wiring::kRightSwitch;
constexpr int kLeft = board_wiring::kLeftSwitch;
constexpr int kForward = board_wiring::kForwardSwitch;
constexpr int kSwitches[] = {kForward, kBackward, kLeft, kRight};

// The models' register map, by name.
using vboard::BxcanMap;
using vboard::FlashMap;
using vboard::GpioMap;
using vboard::RccMap;
using vboard::Tim4Map;
constexpr int kCanIrq = BxcanMap::kIrqRx0;  // CAN1 receive FIFO 0
constexpr int kCanExc = vboard::kFirstIrqException + kCanIrq;
constexpr int kSysTickExc = vboard::kSysTickException;

// The firmware reserves 0x400 bytes of RAM for its stack.
constexpr uint32_t kStackReservation = 0x400;

// The bus master's command frame, with demands as signed values (positive X = forward,
// positive Y = left) that the encoder splits into their byte pairs.
struct Command {
  uint8_t leg = 0;   // scan leg length in 50 ms units
  uint8_t mode = 0;  // 0 manual, 1 horizontal scan, 2 vertical scan, other: stop
  int x = 0;
  int y = 0;
  uint8_t hz = 0;
};

inline Command manual(int x, int y) {
  return Command{0, 0, x, y, 0};
}
inline Command scan(uint8_t mode, uint8_t leg) {
  return Command{leg, mode, 0, 0, 0};
}

// The frame as mcframe encodes it, so that every test on the image proves the tool too.
inline CanFrame command_frame(const Command &c) {
  mcframe::CommandFields fields;
  fields.leg_steps = c.leg;
  fields.mode = c.mode;
  fields.x_demand = c.x;
  fields.y_demand = c.y;
  fields.hz_adjust = c.hz;
  const mcframe::Frame data = mcframe::encode_command(fields);
  CanFrame f;
  f.id = mcframe::kCommandId;
  f.dlc = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data);
  return f;
}

// The command a frame carries, if it is one the firmware takes (a standard data frame 0x10
// with at least bytes 0..6).
inline bool decode_command(const CanFrame &f, Command *out) {
  if (f.extended || f.remote || f.id != 0x10 || f.dlc < 7) return false;
  const uint8_t *d = f.data;
  *out = Command{d[0], d[1], d[2] != 0 ? d[2] : -d[3], d[4] != 0 ? d[4] : -d[5], d[6]};
  return true;
}

// The pulse rate a setter call with `rate` pulses per second really gives (one period is the
// period register plus one count). A request of 0 stops the output.
inline double output_hz(unsigned rate) {
  if (rate == 0) return 0.0;
  return static_cast<double>(board_wiring::kTimerHz) / (board_wiring::period_for(rate) + 1.0);
}

// Manual jog runs ten pulses per second per demand unit.
inline double jog_hz(int demand) {
  return output_hz(10u * static_cast<unsigned>(demand < 0 ? -demand : demand));
}

// The image under test: FIRMWARE_ELF from the environment when set (to try another build),
// else the one the build was configured with.
inline std::string firmware_path() {
  const char *env = std::getenv("FIRMWARE_ELF");
  return env != nullptr && *env != '\0' ? env : FIRMWARE_ELF;
}

// A fresh board with the image under test loaded; fails the test (and returns null) with how
// to build the image when it is missing.
inline std::unique_ptr<Board> load_board() {
  const std::string elf = firmware_path();
  if (!std::filesystem::exists(elf)) {
    ADD_FAILURE() << "firmware image " << elf
                  << " is missing: build it first (cmake --preset firmware && cmake --build "
                     "build/firmware), or point FIRMWARE_ELF at it";
    return nullptr;
  }
  auto board = std::make_unique<Board>();
  board->load(elf);
  return board;
}

inline double to_ms(Picos t) {
  return static_cast<double>(t) / 1e9;
}
inline double to_s(Picos t) {
  return static_cast<double>(t) / 1e12;
}

// The soak modes: the range of mode bytes each soak's valid commands take, and its seed. The
// full soak and its shortened run with and without the pass skip drive the same four.
struct SoakMode {
  const char *name;
  uint8_t mode_lo, mode_hi;
  uint32_t seed;
};
inline void PrintTo(const SoakMode &row, std::ostream *os) {
  *os << row.name;
}
inline constexpr SoakMode kSoakModes[] = {
    {"manual_jog", 0, 0, 0x5EED0001u},
    {"horizontal_scan", 1, 1, 0x5EED0002u},
    {"vertical_scan", 2, 2, 0x5EED0003u},
    {"stop", 3, 255, 0x5EED0004u},
};

using test_support::RowName;

}  // namespace boardtest
