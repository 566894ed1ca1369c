#include "service/battlefield_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {
using service::compareGroupName;

TEST(CompareGroupName, NumbersThenBytes) {
  struct Case {
    std::string left, right;
    int want;
  };
  const Case cases[] = {
      {"2组", "10组", -1},
      {"10组", "2组", 1},
      {"第3组", "3队", 1},  // equal numbers: byte order
      {"组", "组", 0},
      {"甲组", "乙组", 1},                 // no digits: byte order
      {"a1", "b", -1},                     // one side without digits: byte order
      {"x99999999999999999999", "x1", 1},  // a number past the range: byte order
  };
  for (const auto& tc : cases) EXPECT_EQ(compareGroupName(tc.left, tc.right), tc.want) << tc.left << " " << tc.right;
}

TEST(CompareGroupName, PlaceholdersCountAsNobody) {
  for (const char* v : {"", " ", "-", " 无 ", "未知"}) EXPECT_TRUE(service::isEmptyBattlefieldValue(v)) << v;
  for (const char* v : {"--", "无名", "0"}) EXPECT_FALSE(service::isEmptyBattlefieldValue(v)) << v;
}

// Mixes of numbered and plain group names make the order cyclic; sorting must still keep every row once.
TEST(CompareGroupName, SortsAnyMixOfNames) {
  const std::vector<std::string> names = {"", "2组", "10组", "a", "b", "组", "z9", "1", "a10", "b2", "-", "组3x1"};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<service::BattlefieldPersonRow> persons(200);
    std::vector<service::BattlefieldDispatchRow> dispatch(200);
    for (size_t i = 0; i < persons.size(); ++i) {
      persons[i].GroupName = dispatch[i].GroupName = names[rng() % names.size()];
      persons[i].PlayerName = dispatch[i].PlayerName = std::to_string(i);
    }
    service::sortBattlefieldPersonRows(persons);
    service::sortBattlefieldDispatchRows(dispatch);
    std::vector<std::string> seen;
    for (const auto& p : persons) seen.push_back(p.PlayerName);
    for (const auto& d : dispatch) seen.push_back(d.PlayerName);
    std::sort(seen.begin(), seen.end());
    ASSERT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 200);
    ASSERT_EQ(seen.size(), 400u);
  }
}

}  // namespace
