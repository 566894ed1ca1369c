#include "service/battle_reports.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {
using service::TeamResult;

struct Heroes {
  int64_t id1, id2, id3, lv1, lv2, lv3, star1, star2, star3, total;
  bool operator==(const Heroes&) const = default;
};
Heroes Of(const TeamResult& t) {
  return {t.Hero1Id,    t.Hero2Id,   t.Hero3Id,   t.Hero1Level, t.Hero2Level,
          t.Hero3Level, t.Hero1Star, t.Hero2Star, t.Hero3Star,  t.TotalStar};
}
void PrintTo(const Heroes& h, std::ostream* os) {
  *os << h.id1 << "," << h.id2 << "," << h.id3 << " lv " << h.lv1 << "," << h.lv2 << "," << h.lv3 << " stars "
      << h.star1 << "," << h.star2 << "," << h.star3 << " total " << h.total;
}

TEST(ParseHeroFields, ReadsIdsLevelsAndStars) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string name, hero_info, advance;
    Heroes want;
  };
  // Untouched fields keep the 7 they start with.
  const std::vector<Case> cases = {
      {"both texts", "1,50|2,49|3,48", "0;5;4;3;2", {1, 2, 3, 50, 49, 48, 5, 4, 3, 19}},
      {"short entries", "1,0|2", "", {1, 2, 7, 0, 7, 7, 7, 7, 7, 7}},
      {"later entries ignored", "1|2|3|4,9", "x;1;1;1;9;9", {1, 2, 3, 7, 7, 7, 1, 1, 1, 10}},
      {"empty star fields skipped", "", ";;2,x;", {7, 7, 7, 7, 7, 7, 7, 2, 7, 9}},
      {"unreadable is 0", "a,b|+4,-2", "0;x", {0, 4, 7, 0, -2, 7, 0, 7, 7, 7}},
      {"beyond the range", "99999999999999999999,-99999999999999999999", "", {kMax, 7, 7, kMin, 7, 7, 7, 7, 7, 7}},
      {"blanks are not trimmed", " 1, 2", " 3;4", {0, 7, 7, 0, 7, 7, 4, 7, 7, 11}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TeamResult t;
    t.Hero1Id = t.Hero2Id = t.Hero3Id = t.Hero1Level = t.Hero2Level = t.Hero3Level = 7;
    t.Hero1Star = t.Hero2Star = t.Hero3Star = t.TotalStar = 7;
    service::parseHeroFields(tc.hero_info, tc.advance, t);
    EXPECT_EQ(Of(t), tc.want);
  }
}

TeamResult Team(int64_t battle, int64_t time, const std::string& player, const std::string& role, int64_t hero) {
  TeamResult t;
  t.BattleId = battle;
  t.Time = time;
  t.PlayerName = player;
  t.Role = role;
  t.Hero1Id = hero;
  t.Idu = "idu";
  return t;
}

std::vector<int64_t> Battles(const std::vector<TeamResult>& list) {
  std::vector<int64_t> out;
  for (const auto& t : list) out.push_back(t.BattleId);
  return out;
}

TEST(DedupeTeamResults, NewestFirstEachLineUpOnce) {
  std::vector<TeamResult> in = {
      Team(1, 10, "甲", "attack", 5), Team(2, 30, "甲", "attack", 5), Team(3, 30, "甲 ", "attack", 5),
      Team(4, 20, "甲", "defend", 5), Team(5, 30, "甲", "attack", 6), Team(3, 30, "乙", "attack", 5),
      Team(9, 5, "甲", "attack", 5),
  };
  in[0].UnionName = "other alliance";  // not part of the key
  // Time first, then the larger battle id, then the list order; the trimmed name makes 2 and 3 the same.
  EXPECT_EQ(Battles(service::dedupeTeamResults(in, 0)), (std::vector<int64_t>{5, 3, 3, 4}));
  auto first = service::dedupeTeamResults(in, 0);
  EXPECT_EQ(first[1].PlayerName, "甲 ");
  EXPECT_EQ(first[2].PlayerName, "乙");
  EXPECT_EQ(Battles(service::dedupeTeamResults(in, 2)), (std::vector<int64_t>{5, 3}));
  EXPECT_TRUE(service::dedupeTeamResults({}, 5).empty());
}

TEST(DedupeTeamResults, KeyHoldsTwelveParts) {
  TeamResult t = Team(1, 1, " 甲 ", "attack", 5);
  t.Idu = " x ";
  t.Hero3Star = 3;
  EXPECT_EQ(service::teamResultDedupeKey(t), "甲|x|attack|5|0|0|0|0|0|0|0|3");
}

}  // namespace
