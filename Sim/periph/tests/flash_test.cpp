// The flash interface: FLASH_ACR (reset value, the prefetch status mirror, the wait-state
// check) and the program and erase controller (keys, programming, erase, errors, timing).
#include "flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>
#include <ostream>

#include "row_name.h"

namespace vboard {
namespace {

struct Irqs : InterruptSink {
  bool line = false;
  void set_irq_level(int irq, bool asserted) override {
    if (irq == Flash::kIrq) line = asserted;
  }
};

class FlashTest : public ::testing::Test {
 protected:
  Scheduler sched;
  Irqs irqs;
  Flash flash{sched, &irqs};
};

TEST_F(FlashTest, ResetsWithPrefetchOnAndZeroWaitStates) {
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x30u);
}

TEST_F(FlashTest, PrefetchStatusFollowsItsEnable) {
  flash.write(Flash::ACR, 0x01, 4);
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x01u);
  flash.write(Flash::ACR, 0x12, 4);  // PRFTBE | LATENCY 2
  EXPECT_EQ(flash.read(Flash::ACR, 4), 0x32u);
}

TEST_F(FlashTest, TooFewWaitStatesForTheClockIsRefused) {
  flash.write(Flash::ACR, 0x11, 4);
  EXPECT_NO_THROW(flash.set_sysclk(32'000'000));
  // The check works from both sides: dropping to zero wait states at 32 MHz fails, and so does
  // raising the clock to 72 MHz with only one.
  EXPECT_THROW(flash.write(Flash::ACR, 0x10, 4), ModelError);
  EXPECT_THROW(flash.set_sysclk(72'000'000), ModelError);
  EXPECT_THROW(flash.write(Flash::ACR, 0x13, 4), ModelError);  // reserved LATENCY
}

// ---- the program and erase controller, on an array of its own

class FpecTest : public FlashTest {
 protected:
  void SetUp() override {
    array.assign(std::size_t{64} * 1024, 0xFF);
    flash.attach_array(array.data(), static_cast<uint32_t>(array.size()),
                       [this](uint32_t off, uint32_t len) {
                         changes.push_back({off, len});
                       });
  }
  void unlock() {
    flash.write(Flash::KEYR, Flash::KEY1, 4);
    flash.write(Flash::KEYR, Flash::KEY2, 4);
  }
  uint16_t half(uint32_t off) const {
    return static_cast<uint16_t>(array[off] | array[off + 1] << 8);
  }
  std::vector<uint8_t> array;
  std::vector<std::pair<uint32_t, uint32_t>> changes;
};

struct KeyCase {
  const char *name;
  std::vector<uint32_t> keys;
  int bus_error_at;  // the first key the bus refuses (every later one too); -1: none
  bool unlocked;
};

void PrintTo(const KeyCase &row, std::ostream *os) {
  *os << row.name;
}

const KeyCase kKeys[] = {
    {"key1_then_key2", {Flash::KEY1, Flash::KEY2}, -1, true},
    {"key2_alone", {Flash::KEY2}, 0, false},
    {"keys_reversed", {Flash::KEY2, Flash::KEY1}, 0, false},
    {"wrong_key_locks_out_until_reset", {0x12345678u, Flash::KEY1, Flash::KEY2}, 0, false},
    {"key1_twice", {Flash::KEY1, Flash::KEY1, Flash::KEY2}, 1, false},
};

class FpecKeys : public FpecTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(FpecKeys, OnlyTheTwoKeysInOrderClearLock) {
  const KeyCase &c = GetParam();
  EXPECT_EQ(flash.read(Flash::CR, 4), Flash::CR_LOCK);
  for (int i = 0; i < static_cast<int>(c.keys.size()); ++i) {
    // A wrong key is answered with a bus error, so that a probe or the firmware hears of it.
    if (c.bus_error_at >= 0 && i >= c.bus_error_at) {
      EXPECT_THROW(flash.write(Flash::KEYR, c.keys[i], 4), BusError) << "key " << i;
    } else {
      EXPECT_NO_THROW(flash.write(Flash::KEYR, c.keys[i], 4)) << "key " << i;
    }
  }
  EXPECT_EQ((flash.read(Flash::CR, 4) & Flash::CR_LOCK) == 0, c.unlocked);
  EXPECT_EQ(flash.read(Flash::KEYR, 4), 0u) << "write-only";
  // While locked, CR ignores writes: PG never sets, and a store into the array is a bus error.
  flash.write(Flash::CR, Flash::CR_PG, 4);
  EXPECT_EQ(flash.array_write(0x100, 2, 0x1234), c.unlocked);
  flash.reset();
  unlock();
  EXPECT_EQ(flash.read(Flash::CR, 4) & Flash::CR_LOCK, 0u) << "a reset ends the lock-out";
}

INSTANTIATE_TEST_SUITE_P(Flash, FpecKeys, ::testing::ValuesIn(kKeys), test_support::RowName());

struct ProgramCase {
  const char *name;
  uint16_t before, value;
  unsigned width;
  bool bus_ok;
  uint32_t sr;  // FLASH_SR once done
  uint16_t after;
};

void PrintTo(const ProgramCase &row, std::ostream *os) {
  *os << row.name;
}

const ProgramCase kPrograms[] = {
    {"erased_half_word", 0xFFFF, 0x1234, 2, true, Flash::SR_EOP, 0x1234},
    {"written_half_word_pgerr", 0x1234, 0x5678, 2, true, Flash::SR_PGERR, 0x1234},
    {"zero_over_anything", 0x1234, 0x0000, 2, true, Flash::SR_EOP, 0x0000},
    {"word_store_bus_error", 0xFFFF, 0x1234, 4, false, 0, 0xFFFF},
    {"byte_store_bus_error", 0xFFFF, 0x12, 1, false, 0, 0xFFFF},
};

class FpecProgram : public FpecTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(FpecProgram, HalfWordsWithPg) {
  const ProgramCase &c = GetParam();
  array[0x200] = static_cast<uint8_t>(c.before);
  array[0x201] = static_cast<uint8_t>(c.before >> 8);
  unlock();
  flash.write(Flash::CR, Flash::CR_PG, 4);
  EXPECT_EQ(flash.array_write(0x200, c.width, c.value), c.bus_ok);
  // BSY for the programming time, then EOP; the data is there from the start.
  const bool programs = c.sr == Flash::SR_EOP;
  EXPECT_EQ(flash.read(Flash::SR, 4), programs ? Flash::SR_BSY : c.sr);
  sched.run_until(Flash::kProgramTime - 1);
  EXPECT_EQ(flash.read(Flash::SR, 4) & Flash::SR_BSY, programs ? Flash::SR_BSY : 0u);
  sched.run_until(Flash::kProgramTime);
  EXPECT_EQ(flash.read(Flash::SR, 4), c.sr);
  EXPECT_EQ(half(0x200), c.after);
  // The flags clear on a written 1, one at a time.
  flash.write(Flash::SR, c.sr, 4);
  EXPECT_EQ(flash.read(Flash::SR, 4), 0u);
}

INSTANTIATE_TEST_SUITE_P(Flash, FpecProgram, ::testing::ValuesIn(kPrograms),
                         test_support::RowName());

TEST_F(FpecTest, InterruptOnEndOfOperationAndOnErrors) {
  unlock();
  flash.write(Flash::CR, Flash::CR_PG | Flash::CR_EOPIE, 4);
  EXPECT_TRUE(flash.array_write(0x20, 2, 0x1111));
  EXPECT_FALSE(irqs.line) << "not before the programming ends";
  sched.run_until(Flash::kProgramTime);
  EXPECT_TRUE(irqs.line);
  flash.write(Flash::SR, Flash::SR_EOP, 4);
  EXPECT_FALSE(irqs.line);
  flash.write(Flash::CR, Flash::CR_PG | Flash::CR_ERRIE, 4);
  EXPECT_TRUE(flash.array_write(0x20, 2, 0x2222));  // not erased: PGERR
  EXPECT_TRUE(irqs.line);
}

TEST_F(FpecTest, WithoutPgTheArrayAnswersABusError) {
  unlock();
  EXPECT_FALSE(flash.array_write(0x200, 2, 0x1234));
  EXPECT_EQ(half(0x200), 0xFFFFu);
}

TEST_F(FpecTest, PageEraseTakesTheAddressedPageOnly) {
  std::fill(array.begin(), array.end(), 0x00);
  unlock();
  flash.write(Flash::CR, Flash::CR_PER, 4);
  flash.write(Flash::AR, 0x08000C10u, 4);  // anywhere in page 3
  flash.write(Flash::CR, Flash::CR_PER | Flash::CR_STRT, 4);
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_BSY);
  EXPECT_EQ(flash.read(Flash::CR, 4) & Flash::CR_STRT, 0u) << "STRT reads 0";
  sched.run_until(Flash::kPageEraseTime);
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_EOP);
  EXPECT_EQ(array[0xBFF], 0x00);
  EXPECT_EQ(array[0xC00], 0xFF);
  EXPECT_EQ(array[0xFFF], 0xFF);
  EXPECT_EQ(array[0x1000], 0x00);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::make_pair(0xC00u, 0x400u));
}

TEST_F(FpecTest, MassEraseAndWriteProtection) {
  std::fill(array.begin(), array.end(), 0x00);
  unlock();
  // Pages 4-7 protected (WRPR bit 1 clear): their erase and programming fail with WRPRTERR.
  flash.set_write_protection(0xFFFFFFFDu);
  flash.write(Flash::CR, Flash::CR_PER, 4);
  flash.write(Flash::AR, 0x08001400u, 4);
  flash.write(Flash::CR, Flash::CR_PER | Flash::CR_STRT, 4);
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_WRPRTERR);
  flash.write(Flash::CR, Flash::CR_PG, 4);
  EXPECT_TRUE(flash.array_write(0x1400, 2, 0));
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_WRPRTERR);
  flash.write(Flash::SR, Flash::SR_WRPRTERR, 4);
  flash.set_write_protection(0xFFFFFFFFu);
  flash.write(Flash::CR, Flash::CR_MER, 4);
  flash.write(Flash::CR, Flash::CR_MER | Flash::CR_STRT, 4);
  sched.run_until(Flash::kMassEraseTime);
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_EOP);
  EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](uint8_t b) { return b == 0xFF; }));
  // LOCK set again by software; the option bytes as shipped.
  flash.write(Flash::CR, Flash::CR_LOCK, 4);
  EXPECT_EQ(flash.read(Flash::CR, 4), Flash::CR_LOCK);
  EXPECT_EQ(flash.read(Flash::OBR, 4), 0x03FFFFFCu);
  EXPECT_EQ(flash.read(Flash::WRPR, 4), 0xFFFFFFFFu);
}

TEST_F(FpecTest, TheDebugPortsOperationsCompleteAtOnce) {
  // Emulated time stands still while the debug port holds the core.
  unlock();
  flash.set_debug_access(true);
  flash.write(Flash::CR, Flash::CR_PG, 4);
  EXPECT_TRUE(flash.array_write(0x10, 2, 0xBEEF));
  EXPECT_EQ(flash.read(Flash::SR, 4), Flash::SR_EOP);
  EXPECT_EQ(half(0x10), 0xBEEFu);
}

// Each error the controller flags raises the flash interrupt with FLASH_CR.ERRIE, PGERR and
// WRPRTERR alike, and the line falls when the flag is cleared; without ERRIE it stays low.
struct ErrorCase {
  const char *name;
  void (*provoke)(Flash &f, uint32_t ie);  // ie: ERRIE or 0, written with every CR value
  uint32_t flag;
};

void PrintTo(const ErrorCase &row, std::ostream *os) {
  *os << row.name;
}

void option_keys(Flash &f) {
  f.write(Flash::OPTKEYR, Flash::KEY1, 4);
  f.write(Flash::OPTKEYR, Flash::KEY2, 4);
}

const ErrorCase kErrors[] = {
    {"pgerr_programming_a_written_half_word",
     [](Flash &f, uint32_t ie) {
       f.write(Flash::CR, Flash::CR_PG | ie, 4);
       f.array_write(0x20, 2, 0x1111);
       f.array_write(0x20, 2, 0x2222);
     },
     Flash::SR_PGERR},
    {"wrprterr_programming_a_protected_page",
     [](Flash &f, uint32_t ie) {
       f.set_write_protection(0xFFFFFFFEu);
       f.write(Flash::CR, Flash::CR_PG | ie, 4);
       f.array_write(0x20, 2, 0x1111);
     },
     Flash::SR_WRPRTERR},
    {"wrprterr_erasing_a_protected_page",
     [](Flash &f, uint32_t ie) {
       f.set_write_protection(0xFFFFFFFEu);
       f.write(Flash::CR, Flash::CR_PER | ie, 4);
       f.write(Flash::AR, 0x08000400u, 4);
       f.write(Flash::CR, Flash::CR_PER | Flash::CR_STRT | ie, 4);
     },
     Flash::SR_WRPRTERR},
    {"wrprterr_mass_erase_with_a_page_protected",
     [](Flash &f, uint32_t ie) {
       f.set_write_protection(0x7FFFFFFFu);
       f.write(Flash::CR, Flash::CR_MER | Flash::CR_STRT | ie, 4);
     },
     Flash::SR_WRPRTERR},
    {"wrprterr_option_erase_without_the_option_keys",
     [](Flash &f, uint32_t ie) { f.write(Flash::CR, Flash::CR_OPTER | Flash::CR_STRT | ie, 4); },
     Flash::SR_WRPRTERR},
    {"wrprterr_option_program_without_the_option_keys",
     [](Flash &f, uint32_t ie) {
       f.write(Flash::CR, Flash::CR_OPTPG | ie, 4);
       f.option_window().write(OptionBytes::USER, 0x00FE, 2);
     },
     Flash::SR_WRPRTERR},
    {"pgerr_option_byte_not_erased",
     [](Flash &f, uint32_t ie) {
       option_keys(f);
       f.write(Flash::CR, Flash::CR_OPTPG | Flash::CR_OPTWRE | ie, 4);
       f.option_window().write(OptionBytes::RDP, 0x0000, 2);  // RDP still 0xA5
     },
     Flash::SR_PGERR},
};

class FpecErrors : public FpecTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(FpecErrors, RaiseTheInterruptWithErrie) {
  const ErrorCase &c = GetParam();
  unlock();
  c.provoke(flash, Flash::CR_ERRIE);
  EXPECT_EQ(flash.read(Flash::SR, 4) & (Flash::SR_PGERR | Flash::SR_WRPRTERR), c.flag);
  EXPECT_TRUE(irqs.line);
  flash.write(Flash::SR, c.flag, 4);
  EXPECT_FALSE(irqs.line) << "the line falls with the flag";
  flash.reset();  // the loader takes WRPR from the option bytes again: nothing protected
  std::fill(array.begin(), array.end(), 0xFF);
  unlock();
  c.provoke(flash, 0);
  EXPECT_EQ(flash.read(Flash::SR, 4) & c.flag, c.flag);
  EXPECT_FALSE(irqs.line) << "not without ERRIE";
}

INSTANTIATE_TEST_SUITE_P(Flash, FpecErrors, ::testing::ValuesIn(kErrors), test_support::RowName());

}  // namespace
}  // namespace vboard
