// The axes' step counts from the step and direction pins (PB6/PB13 for X, PB7/PB15 for Y).
#include "vboard/axis_positions.h"

namespace vboard {

AxisPositions::AxisPositions(Board &board) : counts_(std::make_shared<Counts>()) {
  counts_->x_forward = board.pin(Port::B, 13);
  counts_->y_right = board.pin(Port::B, 15);
  std::shared_ptr<Counts> c = counts_;
  board.soc().on_pin_change([c](Port port, int pin, bool level, Picos) {
    if (port != Port::B) return;
    if (pin == 13) c->x_forward = level;
    if (pin == 15) c->y_right = level;
    if (pin == 6 && level) c->x += c->x_forward ? 1 : -1;
    if (pin == 7 && level) c->y += c->y_right ? -1 : 1;
  });
}

}  // namespace vboard
