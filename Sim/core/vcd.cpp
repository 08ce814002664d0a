// VCD output: header, initial values, then one timestamped line per pin change.
#include "vcd.h"

#include <stdexcept>

namespace vboard {

namespace {
// One identifier character per signal. Letters only: '#' and '$' are legal VCD codes but read
// as a timestamp or a keyword by some parsers.
char code_of(size_t i) {
  return static_cast<char>('a' + i);
}
}  // namespace

VcdWriter::VcdWriter(const std::string &path, const std::vector<VcdSignal> &signals,
                     const std::vector<VcdLevel> &initial, Picos t0)
    : out_(path), signals_(signals), state_(initial) {
  if (!out_) throw std::runtime_error(path + ": cannot write the VCD file");
  out_ << "$date virtual board run $end\n$version vboard $end\n$timescale 1ns $end\n";
  out_ << "$scope module stm32f103c8 $end\n";
  for (size_t i = 0; i < signals_.size(); ++i) {
    out_ << "$var wire 1 " << code_of(i) << ' ' << signals_[i].name << " $end\n";
  }
  out_ << "$upscope $end\n$enddefinitions $end\n";
  last_ns_ = t0 / 1000;
  out_ << '#' << last_ns_ << "\n$dumpvars\n";
  for (size_t i = 0; i < signals_.size(); ++i) out_ << shown(i) << code_of(i) << '\n';
  out_ << "$end\n";
  stamped_ = true;
}

char VcdWriter::shown(size_t i) const {
  if (!state_[i].driven) return signals_[i].undriven;
  return state_[i].level ? '1' : '0';
}

void VcdWriter::emit(size_t i, char was, Picos t) {
  const char now = shown(i);
  if (now == was) return;
  uint64_t ns = t / 1000;
  if (ns < last_ns_) ns = last_ns_;  // never step back in time
  if (ns != last_ns_ || !stamped_) {
    out_ << '#' << ns << '\n';
    last_ns_ = ns;
    stamped_ = true;
  }
  out_ << now << code_of(i) << '\n';
}

void VcdWriter::change(Port port, int pin, bool level, Picos t) {
  for (size_t i = 0; i < signals_.size(); ++i) {
    if (signals_[i].port != port || signals_[i].pin != pin) continue;
    const char was = shown(i);
    state_[i].level = level;
    emit(i, was, t);
    return;
  }
}

void VcdWriter::drive_change(Port port, int pin, bool driven, Picos t) {
  for (size_t i = 0; i < signals_.size(); ++i) {
    if (signals_[i].port != port || signals_[i].pin != pin) continue;
    const char was = shown(i);
    state_[i].driven = driven;
    emit(i, was, t);
    return;
  }
}

void VcdWriter::finish(Picos t) {
  const uint64_t ns = t / 1000;
  if (ns > last_ns_) out_ << '#' << ns << '\n';
  out_.flush();
}

}  // namespace vboard
