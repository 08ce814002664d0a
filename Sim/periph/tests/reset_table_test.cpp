// Every model's reset against its own register table: each register is first written away from
// its reset value, then after reset() every register of the table reads the table's reset value
// in the bits the table describes. A register that reset() forgets, or that it sets to a value
// of its own, fails here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>

#include "afio.h"
#include "bxcan.h"
#include "fake_irq.h"
#include "flash.h"
#include "gpio.h"
#include "pwr.h"
#include "rcc.h"
#include "row_name.h"
#include "tim4.h"
#include "vboard/hex.h"

namespace vboard {
namespace {

struct ModelCase {
  const char *name;
  std::function<std::unique_ptr<RegisterModel>(Scheduler &, InterruptSink &)> make;
};

void PrintTo(const ModelCase &row, std::ostream *os) {
  *os << row.name;
}

const ModelCase kModels[] = {
    {"Rcc", [](Scheduler &s, InterruptSink &i) { return std::make_unique<Rcc>(s, i); }},
    // Unlocked first, as the firmware does before it programs: a locked FLASH_CR takes no write.
    {"Flash",
     [](Scheduler &s, InterruptSink &i) {
       auto f = std::make_unique<Flash>(s, &i);
       f->write(Flash::KEYR, Flash::KEY1, 4);
       f->write(Flash::KEYR, Flash::KEY2, 4);
       return f;
     }},
    {"Afio", [](Scheduler &s, InterruptSink &) { return std::make_unique<Afio>(s); }},
    {"Pwr", [](Scheduler &s, InterruptSink &) { return std::make_unique<Pwr>(s); }},
    {"GpioB", [](Scheduler &s, InterruptSink &) { return std::make_unique<Gpio>(s, Port::B); }},
    {"Tim4", [](Scheduler &s, InterruptSink &i) { return std::make_unique<Tim4>(s, i); }},
    {"Bxcan", [](Scheduler &s, InterruptSink &i) { return std::make_unique<Bxcan>(s, i); }},
};

class ResetTable : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ResetTable, EveryRegisterReadsItsTablesResetValue) {
  Scheduler sched;
  FakeIrqs irqs;
  std::unique_ptr<RegisterModel> m = GetParam().make(sched, irqs);
  const std::vector<Reg> table = m->table();
  ASSERT_FALSE(table.empty());

  // Move every register away from reset, last first (a gate such as bxCAN's FINIT comes
  // before the registers it guards). Some patterns are refused by the model (a reserved
  // setting, a mode it does not model): the next one is tried, and a register no pattern
  // reaches stays as it is.
  for (auto r = table.rbegin(); r != table.rend(); ++r) {
    for (uint32_t pattern : {~0u, 0x5A5A5A5Au, 0xA5A5A5A4u}) {
      try {
        m->write(r->offset, r->reset ^ pattern, 4);
        break;
      } catch (const ModelError &) {
      }
    }
  }
  int changed = 0;
  for (const Reg &r : table) {
    const uint32_t bits = described_bits(r);
    if ((m->read(r.offset, 4) & bits) != (r.reset & bits)) ++changed;
  }
  EXPECT_GT(changed, static_cast<int>(table.size()) / 2) << "too few registers moved to test";

  m->reset();
  for (const Reg &r : table) {
    const uint32_t bits = described_bits(r);
    EXPECT_EQ(m->read(r.offset, 4) & bits, r.reset & bits) << "offset " << hex(r.offset);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, ResetTable, ::testing::ValuesIn(kModels), test_support::RowName());

}  // namespace
}  // namespace vboard
