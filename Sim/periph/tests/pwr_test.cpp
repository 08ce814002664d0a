// PWR: the backup-domain write enable and the write-1 flag clears.
#include "pwr.h"

#include <gtest/gtest.h>

namespace vboard {
namespace {

TEST(PwrTest, DbpOpensTheBackupDomainAndActionBitsReadZero) {
  Scheduler sched;
  Pwr pwr{sched};
  EXPECT_FALSE(pwr.backup_writable());
  pwr.write(Pwr::CR, (1u << 8) | (1u << 2) | (1u << 3), 4);  // DBP, CWUF, CSBF
  EXPECT_TRUE(pwr.backup_writable());
  EXPECT_EQ(pwr.read(Pwr::CR, 4), 1u << 8);
  pwr.write(Pwr::CSR, 0xFFFFFFFF, 4);
  EXPECT_EQ(pwr.read(Pwr::CSR, 4), 1u << 8) << "only EWUP is writable";
}

}  // namespace
}  // namespace vboard
