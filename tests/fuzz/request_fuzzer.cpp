// libFuzzer target: the web bench's request bodies (Sim/http/request.cpp) with mcframe's parser
// behind them. The first byte picks the route (command, switch, reset), the rest is the body.
// Beyond the sanitizers it checks that every body is either refused with a 4xx and a reason or
// turned into an action the board can take: a frame of mcframe's layout, a real switch input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "request.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char *>(data + 1), size - 1);
  using vboard::http::Action;
  vboard::http::Decoded d;
  switch (data[0] % 3) {
    case 0:
      d = vboard::http::decode_command(body);
      break;
    case 1:
      d = vboard::http::decode_switch(body);
      break;
    default:
      d = vboard::http::decode_reset(body);
      break;
  }
  if (!d.action) {
    check(d.status >= 400 && d.status < 500 && !d.error.empty());
    return 0;
  }
  check(d.status == 200 && d.error.empty());
  const Action &a = *d.action;
  switch (a.kind) {
    case Action::Kind::kFrame:
      check(data[0] % 3 == 0);
      check(a.frame[7] == 0);                     // byte 7 is never sent
      check(a.frame[2] == 0 || a.frame[3] == 0);  // a demand travels in one byte of its pair
      check(a.frame[4] == 0 || a.frame[5] == 0);
      break;
    case Action::Kind::kSwitch:
      check(data[0] % 3 == 1);
      check(a.pin == 0 || a.pin == 1 || a.pin == 8 || a.pin == 9);
      break;
    case Action::Kind::kReset:
      check(data[0] % 3 == 2);
      break;
  }
  return 0;
}
