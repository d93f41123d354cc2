/*
 * Pins the lookups between Windows names and numeric ids in both directions. There are 86 names
 * but 85 ids, because id 83 belongs to two names, so the reverse map has to settle on one.
 */
#include "catalogue/os_table.h"

#include <gtest/gtest.h>

namespace pelko {
namespace {

TEST(OSTable, HoldsEveryNameAndAReverseMapWithOneNamePerId) {
  const auto& byName = OSInfoMap();
  const auto& byID = OSIDToNameMap();
  EXPECT_EQ(byName.size(), 86u);
  ASSERT_EQ(byID.size(), 85u);
  // With 85 distinct integer keys, 1 as the lowest and 85 as the highest leave no gap.
  EXPECT_EQ(byID.begin()->first, 1);
  EXPECT_EQ(byID.rbegin()->first, 85);
  for (const auto& [id, name] : byID) {
    ASSERT_TRUE(byName.contains(name)) << name;
    EXPECT_EQ(byName.at(name), id) << name;
  }
  EXPECT_EQ(byID.at(1), "Windows XP");
  EXPECT_EQ(byID.at(46), "Windows 8 Busines");
  EXPECT_EQ(byID.at(59), "Windows 10");
  EXPECT_EQ(byID.at(80), "Windows Server 2022");
  EXPECT_EQ(byID.at(85), "Windows Server 2025");
}

TEST(OSTable, IdWithTwoNamesAlwaysStandsForWindowsServer2019) {
  EXPECT_EQ(OSInfoMap().at("Windows Server 2019"), 83);
  EXPECT_EQ(OSInfoMap().at("Windows Server 2025 Datacenter"), 83);
  EXPECT_EQ(OSIDToNameMap().at(83), "Windows Server 2019");
}

}  // namespace
}  // namespace pelko
