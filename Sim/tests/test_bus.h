// What the core tests run on instead of the Soc: one test device that logs writes with their
// emulated time and drives an interrupt line, and a fixture that boots a test image.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vboard/cpu.h"

namespace vboard::testing {

class TestDevice : public Peripheral {
 public:
  TestDevice(Scheduler &sched, InterruptSink &irqs) : sched_(sched), irqs_(irqs) {}
  const char *name() const override { return "TESTDEV"; }
  uint32_t base() const override { return 0x40000000u; }
  uint32_t size() const override { return 0x100u; }
  // Offset 0x10 is a free-running ramp: the microseconds since ramp_from, modulo 1000. It is
  // never steady, but always within [0, 999].
  uint32_t read(uint32_t offset, unsigned) override {
    if (offset == 0x10)
      return static_cast<uint32_t>(((sched_.now() - ramp_from) / 1'000'000u) % 1000u);
    return offset == 4 ? pending_acks : 0;
  }
  bool read_range(uint32_t offset, Picos, Picos, uint32_t &lo, uint32_t &hi) override {
    if (offset != 0x10) return false;
    lo = 0;
    hi = 999;
    return true;
  }
  void write(uint32_t offset, uint32_t value, unsigned) override {
    switch (offset) {
      case 0x0:
        log.push_back({value, sched_.now()});
        break;
      case 0x4:
        pending_acks = value;
        break;
      case 0x8:
        irq = static_cast<int>(value);
        break;
      case 0xC:
        if (pending_acks) --pending_acks;
        break;
      default:
        throw ModelError("TESTDEV offset not implemented");
    }
    irqs_.set_irq_level(irq, pending_acks > 0);
  }
  void reset() override {}

  struct Entry {
    uint32_t value;
    Picos time;
  };
  std::vector<Entry> log;
  uint32_t pending_acks = 0;
  int irq = 0;
  Picos ramp_from = 0;

 private:
  Scheduler &sched_;
  InterruptSink &irqs_;
};

class TestBus : public SystemBus {
 public:
  TestBus(Scheduler &sched, InterruptSink &irqs) : dev(sched, irqs) {}
  std::vector<Peripheral *> peripherals() override { return {&dev}; }
  bool responds(const Peripheral *) const override { return true; }
  uint32_t hclk_hz() const override { return 8'000'000; }
  // The page after the device's answers without a model, as a chip's reserved slot does.
  std::vector<std::pair<uint32_t, uint32_t>> unmodelled_ranges() const override {
    return {{0x40000400u, 0x40000800u}};
  }
  TestDevice dev;
};

inline std::string image_path(const std::string &name) {
  return std::string(VBOARD_TEST_IMAGES) + "/" + name + ".elf";
}

// A fresh core and test device per test, booted from one of the test images.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : cpu(sched), bus(sched, cpu.irq_sink()) { cpu.attach(bus); }

  // Loads the image, resets the core and fills params[0..] before the first instruction.
  void boot(const std::string &image, const std::vector<uint32_t> &params) {
    img = ElfImage::load(image_path(image));
    cpu.load(img);
    cpu.reset();
    bus.dev.ramp_from = sched.now();
    for (size_t i = 0; i < params.size(); ++i) cpu.write_u32(sym("params") + 4 * i, params[i]);
  }
  uint32_t sym(const std::string &name) const {
    auto s = img.symbol(name);
    EXPECT_TRUE(s.has_value()) << name;
    return s ? s->value & ~1u : 0;
  }
  uint32_t result(int i) const { return cpu.read_u32(sym("results") + 4 * i); }
  std::vector<uint32_t> logged() const {
    std::vector<uint32_t> v;
    for (const auto &e : bus.dev.log) v.push_back(e.value);
    return v;
  }

  Scheduler sched;
  Cpu cpu;
  TestBus bus;
  ElfImage img;
};

}  // namespace vboard::testing
