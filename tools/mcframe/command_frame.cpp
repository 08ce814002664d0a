// Byte layout of the command frame and its can-utils text forms.
#include "mcframe/command_frame.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace mcframe {
namespace {

// Writes a signed demand into its (positive, negative) byte pair.
void put_demand(int demand, uint8_t *positive, uint8_t *negative) {
  demand = std::clamp(demand, kDemandMin, kDemandMax);
  *positive = demand > 0 ? static_cast<uint8_t>(demand) : 0;
  *negative = demand < 0 ? static_cast<uint8_t>(-demand) : 0;
}

}  // namespace

Frame encode_command(const CommandFields &fields) {
  Frame frame{};
  frame[0] = fields.leg_steps;
  frame[1] = fields.mode;
  put_demand(fields.x_demand, &frame[2], &frame[3]);  // forward, backward
  put_demand(fields.y_demand, &frame[4], &frame[5]);  // left, right
  frame[6] = fields.hz_adjust;
  frame[7] = 0;  // not read by the controller
  return frame;
}

std::string format_cansend(uint32_t id, const Frame &data) {
  // Three hex digits mark a standard identifier for cansend and candump.
  char text[4 + 2 * kCommandLength + 1];
  int n = std::snprintf(text, sizeof text, "%03" PRIX32 "#", id & 0x7FFu);
  for (uint8_t byte : data) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", byte);
  }
  return std::string(text, static_cast<size_t>(n));
}

std::string format_candump_line(uint64_t at_us, const std::string &iface, uint32_t id,
                                const Frame &data) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "(%" PRIu64 ".%06" PRIu64 ") ", at_us / 1000000u,
                at_us % 1000000u);
  return stamp + iface + " " + format_cansend(id, data);
}

}  // namespace mcframe
