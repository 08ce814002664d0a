// Writes the command fuzzer's seed corpus: short sessions of real command frames, switch
// changes and passes, one file each, in the step encoding of steps.h.
// Usage: fuzz_seeds <directory>
#include <stdio.h>

#include <string>
#include <vector>

#include "steps.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace fuzzsteps;

struct Seed {
  const char *name;
  void (*build)(Bytes &);
};

const Seed kSeeds[] = {
    {"idle_after_power_up", [](Bytes &b) { Passes(b, 4); }},
    {"jog_x_forward_then_stop",
     [](Bytes &b) {
       Command(b, 0, 0, 120, 0);
       Passes(b, 3);
       Time(b, 5, 1000);
       Command(b, 0, 0, 0, 0);
       Passes(b, 2);
     }},
    {"jog_each_direction",
     [](Bytes &b) {
       static const int kDemands[][2] = {{-200, 10}, {0, 255}, {-30, -180}, {255, -255}};
       for (const auto &d : kDemands) {
         Command(b, 0, 0, d[0], d[1]);
         Passes(b, 2);
       }
     }},
    {"jog_dead_band_edges",
     [](Bytes &b) {
       for (int v : {50, 51, -50, -51}) {
         Command(b, 0, 0, v, 0);
         Passes(b, 1);
         Command(b, 0, 0, 0, v);
         Passes(b, 1);
       }
     }},
    {"jog_into_engaged_switch",
     [](Bytes &b) {
       Command(b, 0, 0, 0, -150);  // Y right
       Passes(b, 2);
       Switches(b, true, true, true, false);  // right engaged
       Passes(b, 2);
       Switches(b, true, true, true, true);
       Passes(b, 2);
     }},
    {"shared_period_x_then_y",
     [](Bytes &b) {
       Command(b, 0, 0, 60, 0);
       Passes(b, 2);
       Command(b, 0, 0, 0, 200);
       Passes(b, 2);
     }},
    {"retune_below_counter",
     [](Bytes &b) {
       Command(b, 0, 0, 51, 0);
       Passes(b, 1);
       Time(b, 2, 6000);
       Command(b, 0, 0, 255, 0);
       Passes(b, 1);
     }},
    {"horizontal_scan_legs",
     [](Bytes &b) {
       Command(b, 2, 1, 0, 0);
       Passes(b, 40);
     }},
    {"vertical_scan_switch_mid_leg",
     [](Bytes &b) {
       Command(b, 4, 2, 0, 0);
       Passes(b, 8);
       Switches(b, true, false, true, true);  // backward engaged
       Passes(b, 4);
       Switches(b, true, true, true, true);
       Passes(b, 30);
     }},
    {"scan_resume_and_restart",
     [](Bytes &b) {
       Command(b, 6, 1, 0, 0);
       Passes(b, 7);
       Command(b, 6, 7, 0, 0);  // stop-all keeps the scan's state
       Passes(b, 2);
       Command(b, 6, 1, 0, 0);
       Passes(b, 5);
       Command(b, 6, 2, 0, 0);  // the other scan clears it
       Passes(b, 2);
       Command(b, 6, 1, 0, 0);
       Passes(b, 5);
     }},
    {"scan_leg_zero_and_both_switches",
     [](Bytes &b) {
       Command(b, 0, 1, 0, 0);
       Passes(b, 4);
       Command(b, 3, 1, 0, 0);
       Passes(b, 3);
       Switches(b, true, true, false, false);
       Passes(b, 4);
     }},
    {"stop_modes",
     [](Bytes &b) {
       for (uint8_t mode : {3, 9, 255}) {
         Command(b, 0, 0, 150, 0);
         Passes(b, 1);
         Command(b, 10, mode, 150, 0, 77);
         Passes(b, 2);
       }
     }},
    {"frames_that_are_not_commands",
     [](Bytes &b) {
       const uint8_t jog[8] = {0, 0, 200, 0, 0, 0, 0, 0};
       Frame(b, 0x11, jog);
       Frame(b, 0x10, jog, 8, kExtended);
       Frame(b, 0x10, jog, 8, kRemote);
       Frame(b, 0x10, jog, 6);
       Passes(b, 2);
       Frame(b, 0x10, jog, 7);
       Frame(b, 0x10, jog, 15);
       Passes(b, 2);
     }},
    {"frame_during_scan_step",
     [](Bytes &b) {
       Command(b, 10, 2, 0, 0);
       Passes(b, 3);
       Command(b, 0, 0, 0, 90, 0, kMidPass);
       Passes(b, 3);
     }},
    {"spurious_receive_interrupt",
     [](Bytes &b) {
       Command(b, 0, 0, -99, 0);
       Spurious(b);
       Passes(b, 2);
       const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
       Frame(b, 0x7FF, other);
       Spurious(b);
       Passes(b, 2);
     }},
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  for (const Seed &s : kSeeds) {
    Bytes bytes;
    s.build(bytes);
    const std::string path = std::string(argv[1]) + "/" + s.name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      perror(path.c_str());
      return 1;
    }
    fclose(f);
  }
  printf("%zu seeds written to %s\n", sizeof kSeeds / sizeof kSeeds[0], argv[1]);
  return 0;
}
