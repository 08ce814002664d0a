// The virtual board's readers of outside files under libFuzzer: candump logs (with both time
// bases and an interface filter), switch-event files and expectation files. Any input must
// give frames/events or a ParseError; nothing else may escape, and what is accepted must be
// within the board's limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "expect.h"
#include "inputs.h"

namespace {

using namespace vboard::cli;  // NOLINT(google-build-using-namespace): a harness of one namespace

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  for (CanTime t : {CanTime::kAuto, CanTime::kFirstFrame, CanTime::kAbsolute}) {
    try {
      std::istringstream in(text);
      std::vector<std::string> notes;
      CanLogOptions opt;
      opt.time = t;
      for (const TimedFrame &f : select_frames(read_candump(in, "log"), opt, "log", &notes)) {
        check(f.at <= kMaxRun);
        check(f.frame.dlc <= 8);
        check(f.frame.id <= (f.frame.extended ? 0x1FFFFFFFu : 0x7FFu));
      }
    } catch (const ParseError &) {
    }
  }
  try {
    std::istringstream in(text);
    for (const SwitchEvent &e : read_switch_events(in, "switches")) {
      check(e.pin == 0 || e.pin == 1 || e.pin == 8 || e.pin == 9 || (e.can_rx && e.pin == 11));
    }
  } catch (const ParseError &) {
  }
  try {
    std::istringstream in(text);
    for (const Expectation &e : read_expectations(in, "expect")) check(e.tol >= 0 && e.line > 0);
  } catch (const ParseError &) {
  }
  try {
    (void)parse_duration(text);
  } catch (const ParseError &) {
  }
  return 0;
}
