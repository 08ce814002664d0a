// The board's view of the core's interrupt controller and SysTick, so that tests read what the
// firmware configured without reaching into the CPU side's private state.
#include "exceptions.h"
#include "systick.h"
#include "vboard/board.h"

namespace vboard {

namespace {
// SysTick's registers, relative to its base at 0xE000E010.
constexpr uint32_t kSysTickCtrl = 0x0, kSysTickLoad = 0x4;
}  // namespace

bool Board::exception_enabled(int exc) {
  return cpu_.exceptions().enabled(exc);
}
void Board::set_exception_enabled(int exc, bool on) {
  cpu_.exceptions().set_enabled(exc, on);
}
bool Board::exception_active(int exc) {
  return cpu_.exceptions().active(exc);
}
uint8_t Board::priority_byte(int exc) {
  return cpu_.exceptions().priority_byte(exc);
}
uint32_t Board::priority_group() {
  return cpu_.exceptions().prigroup();
}
uint32_t Board::systick_ctrl() {
  return cpu_.systick().read(kSysTickCtrl);
}
uint32_t Board::systick_load() {
  return cpu_.systick().read(kSysTickLoad);
}

}  // namespace vboard
