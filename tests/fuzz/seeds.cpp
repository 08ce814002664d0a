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
    {"idle_after_power_up", [](Bytes &b) { put_passes(b, 4); }},
    {"jog_x_forward_then_stop",
     [](Bytes &b) {
       put_command(b, 0, 0, 120, 0);
       put_passes(b, 3);
       put_time(b, 5, 1000);
       put_command(b, 0, 0, 0, 0);
       put_passes(b, 2);
     }},
    {"jog_each_direction",
     [](Bytes &b) {
       static const int kDemands[][2] = {{-200, 10}, {0, 255}, {-30, -180}, {255, -255}};
       for (const auto &d : kDemands) {
         put_command(b, 0, 0, d[0], d[1]);
         put_passes(b, 2);
       }
     }},
    {"jog_dead_band_edges",
     [](Bytes &b) {
       for (int v : {50, 51, -50, -51}) {
         put_command(b, 0, 0, v, 0);
         put_passes(b, 1);
         put_command(b, 0, 0, 0, v);
         put_passes(b, 1);
       }
     }},
    {"jog_into_engaged_switch",
     [](Bytes &b) {
       put_command(b, 0, 0, 0, -150);  // Y right
       put_passes(b, 2);
       put_switches(b, true, true, true, false);  // right engaged
       put_passes(b, 2);
       put_switches(b, true, true, true, true);
       put_passes(b, 2);
     }},
    {"shared_period_x_then_y",
     [](Bytes &b) {
       put_command(b, 0, 0, 60, 0);
       put_passes(b, 2);
       put_command(b, 0, 0, 0, 200);
       put_passes(b, 2);
     }},
    {"retune_below_counter",
     [](Bytes &b) {
       put_command(b, 0, 0, 51, 0);
       put_passes(b, 1);
       put_time(b, 2, 6000);
       put_command(b, 0, 0, 255, 0);
       put_passes(b, 1);
     }},
    {"horizontal_scan_legs",
     [](Bytes &b) {
       put_command(b, 2, 1, 0, 0);
       put_passes(b, 40);
     }},
    {"vertical_scan_switch_mid_leg",
     [](Bytes &b) {
       put_command(b, 4, 2, 0, 0);
       put_passes(b, 8);
       put_switches(b, true, false, true, true);  // backward engaged
       put_passes(b, 4);
       put_switches(b, true, true, true, true);
       put_passes(b, 30);
     }},
    {"scan_resume_and_restart",
     [](Bytes &b) {
       put_command(b, 6, 1, 0, 0);
       put_passes(b, 7);
       put_command(b, 6, 7, 0, 0);  // stop-all keeps the scan's state
       put_passes(b, 2);
       put_command(b, 6, 1, 0, 0);
       put_passes(b, 5);
       put_command(b, 6, 2, 0, 0);  // the other scan clears it
       put_passes(b, 2);
       put_command(b, 6, 1, 0, 0);
       put_passes(b, 5);
     }},
    {"scan_leg_zero_and_both_switches",
     [](Bytes &b) {
       put_command(b, 0, 1, 0, 0);
       put_passes(b, 4);
       put_command(b, 3, 1, 0, 0);
       put_passes(b, 3);
       put_switches(b, true, true, false, false);
       put_passes(b, 4);
     }},
    {"stop_modes",
     [](Bytes &b) {
       for (uint8_t mode : {3, 9, 255}) {
         put_command(b, 0, 0, 150, 0);
         put_passes(b, 1);
         put_command(b, 10, mode, 150, 0, 77);
         put_passes(b, 2);
       }
     }},
    {"frames_that_are_not_commands",
     [](Bytes &b) {
       const uint8_t jog[8] = {0, 0, 200, 0, 0, 0, 0, 0};
       put_frame(b, 0x11, jog);
       put_frame(b, 0x10, jog, 8, kExtended);
       put_frame(b, 0x10, jog, 8, kRemote);
       put_frame(b, 0x10, jog, 6);
       put_passes(b, 2);
       put_frame(b, 0x10, jog, 7);
       put_frame(b, 0x10, jog, 15);
       put_passes(b, 2);
     }},
    {"frame_during_scan_step",
     [](Bytes &b) {
       put_command(b, 10, 2, 0, 0);
       put_passes(b, 3);
       put_command(b, 0, 0, 0, 90, 0, kMidPass);
       put_passes(b, 3);
     }},
    {"spurious_receive_interrupt",
     [](Bytes &b) {
       put_command(b, 0, 0, -99, 0);
       put_spurious(b);
       put_passes(b, 2);
       const uint8_t other[8] = {1, 2, 3, 4, 5, 6, 7, 8};
       put_frame(b, 0x7FF, other);
       put_spurious(b);
       put_passes(b, 2);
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
