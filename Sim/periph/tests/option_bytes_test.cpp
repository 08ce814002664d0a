// The option bytes: what the loader makes of each pattern (FLASH_OBR, FLASH_WRPR), the option
// key and OPTWRE, erase and programming through the controller, and the read protection they
// load at reset (pages 0-3, debug mode, the mass erase that lifts it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <vector>

#include "fake_irq.h"
#include "flash.h"
#include "row_name.h"

namespace vboard {
namespace {

using OB = OptionBytes;

struct LoadCase {
  const char *name;
  std::vector<std::pair<uint32_t, uint16_t>>
      halves;  // {offset, byte | complement << 8} over the factory block
  uint32_t obr, wrpr;
};

void PrintTo(const LoadCase &row, std::ostream *os) {
  *os << row.name;
}

const LoadCase kLoads[] = {
    {"factory", {}, 0x03FFFFFCu, 0xFFFFFFFFu},
    {"rdp_zero_protects", {{OB::RDP, 0xFF00}}, 0x03FFFFFEu, 0xFFFFFFFFu},
    {"rdp_erased_protects_without_error", {{OB::RDP, 0xFFFF}}, 0x03FFFFFEu, 0xFFFFFFFFu},
    {"rdp_complement_wrong_protects_with_opterr", {{OB::RDP, 0x00A5}}, 0x03FFFFFFu, 0xFFFFFFFFu},
    {"user_hardware_watchdog", {{OB::USER, 0x01FE}}, 0x03FFFFF8u, 0xFFFFFFFFu},
    {"data_bytes", {{OB::DATA0, 0xED12}, {OB::DATA1, 0xCB34}}, 0x00D04BFCu, 0xFFFFFFFFu},
    {"wrp0_bit0_protects_pages_0_to_3", {{OB::WRP0, 0x01FE}}, 0x03FFFFFCu, 0xFFFFFFFEu},
    {"wrp3_top_bit", {{OB::WRP0 + 6, 0x807F}}, 0x03FFFFFCu, 0x7FFFFFFFu},
    {"wrp1_mismatch_loads_as_ff_with_opterr", {{OB::WRP0 + 2, 0x0000}}, 0x03FFFFFDu, 0xFFFFFFFFu},
};

class OptionLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(OptionLoad, ObrAndWrprAsTheLoaderComposesThem) {
  std::array<uint8_t, OB::kSize> b = OB::kFactory;
  for (const auto &[off, v] : GetParam().halves) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
  }
  const OB ob(b);
  EXPECT_EQ(ob.obr(), GetParam().obr);
  EXPECT_EQ(ob.wrpr(), GetParam().wrpr);
}

INSTANTIATE_TEST_SUITE_P(OptionBytes, OptionLoad, ::testing::ValuesIn(kLoads),
                         test_support::RowName());

// ---- through the controller, with a main array of its own

class OptionFpec : public ::testing::Test {
 protected:
  void SetUp() override {
    array.assign(std::size_t{64} * 1024, 0x00);  // programmed all over
    flash.attach_array(array.data(), static_cast<uint32_t>(array.size()),
                       [this](uint32_t off, uint32_t len) {
                         changes.push_back({off, len});
                       });
    flash.set_debug_mode([this] { return debug_mode; });
  }
  void keys(uint32_t reg) {
    flash.write(reg, Flash::KEY1, 4);
    flash.write(reg, Flash::KEY2, 4);
  }
  uint32_t cr() { return flash.read(Flash::CR, 4); }
  uint32_t sr() { return flash.read(Flash::SR, 4); }
  uint16_t option(uint32_t off) {
    return static_cast<uint16_t>(flash.option_window().read(off, 2));
  }
  // Erases the block and programs `halves` ({offset, low byte}), as a probe's option write does;
  // time runs to the end of each operation.
  void rewrite(const std::vector<std::pair<uint32_t, uint8_t>> &halves) {
    keys(Flash::KEYR);
    keys(Flash::OPTKEYR);
    flash.write(Flash::CR, Flash::CR_OPTER | Flash::CR_OPTWRE, 4);
    flash.write(Flash::CR, Flash::CR_OPTER | Flash::CR_STRT | Flash::CR_OPTWRE, 4);
    sched.run_until(sched.now() + Flash::kMassEraseTime + Flash::kPageEraseTime);
    flash.write(Flash::CR, Flash::CR_OPTPG | Flash::CR_OPTWRE, 4);
    for (const auto &[off, v] : halves) {
      flash.option_window().write(off, v, 2);
      sched.run_until(sched.now() + Flash::kMassEraseTime + Flash::kProgramTime);
    }
    flash.write(Flash::CR, Flash::CR_LOCK, 4);
  }
  void lock_readout() { rewrite({{OB::RDP, 0x00}}); }

  Scheduler sched;
  FakeIrqs irqs;
  Flash flash{sched, &irqs};
  std::vector<uint8_t> array;
  std::vector<std::pair<uint32_t, uint32_t>> changes;
  bool debug_mode = false;
};

TEST_F(OptionFpec, TheOptionKeysSetOptwreOnlyOnceTheControllerIsUnlocked) {
  keys(Flash::OPTKEYR);
  EXPECT_EQ(cr() & Flash::CR_OPTWRE, 0u) << "the controller itself is still locked";
  keys(Flash::KEYR);
  flash.write(Flash::CR, Flash::CR_OPTWRE, 4);
  EXPECT_EQ(cr() & Flash::CR_OPTWRE, 0u) << "software cannot set it";
  keys(Flash::OPTKEYR);
  EXPECT_NE(cr() & Flash::CR_OPTWRE, 0u);
  flash.write(Flash::CR, 0, 4);
  EXPECT_EQ(cr() & Flash::CR_OPTWRE, 0u) << "a written 0 clears it";
  // A wrong option key: a bus error, and no OPTWRE until reset.
  EXPECT_THROW(flash.write(Flash::OPTKEYR, Flash::KEY2, 4), BusError);
  EXPECT_THROW(keys(Flash::OPTKEYR), BusError);
  EXPECT_EQ(cr() & Flash::CR_OPTWRE, 0u);
  flash.reset();
  keys(Flash::KEYR);
  keys(Flash::OPTKEYR);
  EXPECT_NE(cr() & Flash::CR_OPTWRE, 0u);
}

TEST_F(OptionFpec, EraseThenProgramWithComplementsAndTiming) {
  keys(Flash::KEYR);
  keys(Flash::OPTKEYR);
  flash.write(Flash::CR, Flash::CR_OPTER | Flash::CR_OPTWRE, 4);
  flash.write(Flash::CR, Flash::CR_OPTER | Flash::CR_STRT | Flash::CR_OPTWRE, 4);
  sched.run_until(Flash::kPageEraseTime - 1);
  EXPECT_EQ(sr(), Flash::SR_BSY);
  sched.run_until(Flash::kPageEraseTime);
  EXPECT_EQ(sr(), Flash::SR_EOP);
  for (uint32_t off = 0; off < OB::kSize; off += 2) EXPECT_EQ(option(off), 0xFFFFu) << off;
  flash.write(Flash::SR, Flash::SR_EOP, 4);
  flash.write(Flash::CR, Flash::CR_OPTPG | Flash::CR_OPTWRE, 4);
  // The FPEC takes the low byte and writes its complement above it, whatever the high byte.
  flash.option_window().write(OB::USER, 0x00FE, 2);
  const Picos t0 = sched.now();
  EXPECT_EQ(sr(), Flash::SR_BSY);
  sched.run_until(t0 + Flash::kProgramTime);
  EXPECT_EQ(sr(), Flash::SR_EOP);
  EXPECT_EQ(option(OB::USER), 0x01FEu);
  EXPECT_EQ(flash.option_window().read(0, 4), 0x01FEFFFFu) << "RDP still erased";
  // A word store or a store without OPTPG: bus errors, nothing programmed.
  EXPECT_THROW(flash.option_window().write(OB::DATA0, 0x12, 4), BusError);
  flash.write(Flash::CR, Flash::CR_PG | Flash::CR_OPTWRE, 4);
  EXPECT_THROW(flash.option_window().write(OB::DATA0, 0x12, 2), BusError);
  EXPECT_EQ(option(OB::DATA0), 0xFFFFu);
  // What the registers show changes only at the next reset; the bytes themselves survive it.
  EXPECT_EQ(flash.read(Flash::OBR, 4), 0x03FFFFFCu);
  flash.reset();
  EXPECT_EQ(flash.read(Flash::OBR, 4), 0x03FFFFFAu) << "RDP erased: protected; WDG_SW 0";
  EXPECT_EQ(option(OB::USER), 0x01FEu);
}

// With read protection loaded: pages 0-3 take no programming or page erase; the other pages do
// for code running from flash, and none does in debug mode. The mass erase still works.
struct ProtectCase {
  const char *name;
  bool debug_mode;
  uint32_t page;
  bool is_protected;
};

void PrintTo(const ProtectCase &row, std::ostream *os) {
  *os << row.name;
}

const ProtectCase kProtect[] = {
    {"page_0", false, 0, true},
    {"page_3", false, 3, true},
    {"page_4_from_user_code", false, 4, false},
    {"page_60_from_user_code", false, 60, false},
    {"page_4_in_debug_mode", true, 4, true},
    {"page_60_in_debug_mode", true, 60, true},
};

class ReadProtection : public OptionFpec, public ::testing::WithParamInterface<ProtectCase> {};

TEST_P(ReadProtection, GuardsThePagesPm0075Names) {
  const ProtectCase &c = GetParam();
  lock_readout();
  EXPECT_FALSE(flash.read_protected()) << "not before the reset";
  flash.reset();
  ASSERT_TRUE(flash.read_protected());
  debug_mode = c.debug_mode;
  const uint32_t off = c.page * Flash::kPageSize;
  keys(Flash::KEYR);
  flash.write(Flash::CR, Flash::CR_PER, 4);
  flash.write(Flash::AR, 0x08000000u + off, 4);
  flash.write(Flash::CR, Flash::CR_PER | Flash::CR_STRT, 4);
  sched.run_until(sched.now() + Flash::kPageEraseTime);
  EXPECT_EQ(sr() & Flash::SR_WRPRTERR, c.is_protected ? Flash::SR_WRPRTERR : 0u);
  EXPECT_EQ(array[off], c.is_protected ? 0x00 : 0xFF);
  flash.write(Flash::SR, Flash::SR_WRPRTERR | Flash::SR_EOP, 4);
  flash.write(Flash::CR, Flash::CR_PG, 4);
  EXPECT_TRUE(flash.array_write(off + 2, 2, 0));
  EXPECT_EQ(sr() & Flash::SR_WRPRTERR, c.is_protected ? Flash::SR_WRPRTERR : 0u);
  flash.write(Flash::SR, Flash::SR_WRPRTERR | Flash::SR_EOP, 4);
  sched.run_until(sched.now() + Flash::kProgramTime);
  flash.write(Flash::CR, Flash::CR_MER | Flash::CR_STRT, 4);
  sched.run_until(sched.now() + Flash::kMassEraseTime);
  EXPECT_EQ(sr(), Flash::SR_EOP) << "the mass erase is not read-protected";
  EXPECT_EQ(array[0], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(OptionBytes, ReadProtection, ::testing::ValuesIn(kProtect),
                         test_support::RowName());

TEST_F(OptionFpec, RdpA5WhileProtectedMassErasesFirst) {
  lock_readout();
  flash.reset();
  ASSERT_TRUE(flash.read_protected());
  changes.clear();
  // As OpenOCD's `stm32f1x unlock` does it: every byte, RDP 0xA5 and the rest 0xFF.
  std::vector<std::pair<uint32_t, uint8_t>> all{{OB::RDP, OB::kRdpOff}};
  for (uint32_t off = OB::USER; off < OB::kSize; off += 2) all.push_back({off, 0xFF});
  rewrite(all);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0], std::make_pair(0u, static_cast<uint32_t>(array.size())));
  EXPECT_TRUE(std::all_of(array.begin(), array.end(), [](uint8_t b) { return b == 0xFF; }));
  EXPECT_TRUE(flash.read_protected()) << "until the reset";
  EXPECT_TRUE(flash.option_state().pending);
  flash.reset();
  EXPECT_FALSE(flash.read_protected());
  EXPECT_TRUE(flash.option_bytes().factory_state());
  EXPECT_FALSE(flash.option_state().pending);
  // Unprotected, programming RDP 0xA5 again (an options write) erases nothing.
  array.assign(array.size(), 0x00);
  changes.clear();
  rewrite({{OB::RDP, OB::kRdpOff}, {OB::USER, 0xFE}});
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(array[0], 0x00);
}

}  // namespace
}  // namespace vboard
