// The controller's command frame: its fields, their byte layout and the text forms can-utils use.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mcframe {

// Standard 11-bit identifier the controller decodes; every other identifier is dropped.
constexpr uint32_t kCommandId = 0x10;
constexpr size_t kCommandLength = 8;

// Mode byte values. The controller treats every value above 2 as "stop both axes"; the tool sends
// 255 for that so a stop frame never collides with a mode a later firmware might add at 3, 4, ...
constexpr uint8_t kModeManual = 0;
constexpr uint8_t kModeHorizontalScan = 1;  // sweeps the Y axis (right, then left)
constexpr uint8_t kModeVerticalScan = 2;    // sweeps the X axis (backward, then forward)
constexpr uint8_t kModeStop = 255;

// Demand limits: each axis demand travels as one unsigned byte per direction.
constexpr int kDemandMin = -255;
constexpr int kDemandMax = 255;
// The controller moves an axis only when |demand| is beyond this, at 10 pulses/s per unit.
constexpr int kDeadBand = 50;
constexpr int kPulsesPerDemandUnit = 10;
// A scan leg travels in byte 0 as a count of 50 ms steps.
constexpr uint32_t kLegStepMs = 50;

using Frame = std::array<uint8_t, kCommandLength>;

// What one command frame carries, in the controller's own terms.
struct CommandFields {
  uint8_t leg_steps = 0;  // scan leg length in 50 ms steps
  uint8_t mode = kModeManual;
  int x_demand = 0;       // X axis: + forward, - backward, kDemandMin..kDemandMax
  int y_demand = 0;       // Y axis: + left, - right, kDemandMin..kDemandMax
  uint8_t hz_adjust = 0;  // stored by the controller, drives nothing
};

// Lays the fields out as the controller decodes them. A demand travels in the byte of its sign
// (bytes 2/3 for X, 4/5 for Y) with the other byte 0, so the controller's "positive byte wins"
// rule never comes into play. Demands outside kDemandMin..kDemandMax are clamped; the command
// line rejects them before they get here.
Frame encode_command(const CommandFields &fields);

// "010#0032010000000000": the argument cansend takes.
std::string format_cansend(uint32_t id, const Frame &data);

// "(12.500000) can0 010#0032010000000000": one line of a candump -l log, without the newline.
std::string format_candump_line(uint64_t at_us, const std::string &iface, uint32_t id,
                                const Frame &data);

}  // namespace mcframe
