#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "service/leaderboards.h"

// The captured rankings of the game (under velk/leaderboard), read-only.
namespace http::handle::leaderboard {
namespace {
void UnionLeaderboardList(Context& c, sql::DB& db);
void PersonalLeaderboardList(Context& c, sql::DB& db);
void PlayerTerritoryRankList(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("velk/leaderboard/union", middleware::WithGameDB(UnionLeaderboardList));
  g.signed_in_db.GET("velk/leaderboard/personal", middleware::WithGameDB(PersonalLeaderboardList));
  g.signed_in_db.GET("velk/leaderboard/territory", middleware::WithGameDB(PlayerTerritoryRankList));
}

namespace {

using http::ToJSON;
using nlohmann::ordered_json;
using service::ToJSON;

struct Limit {
  int64_t max, fallback;
};
constexpr Limit kUnionLimit{500, 50};
constexpr Limit kPersonalLimit{1000, 200};
constexpr Limit kTerritoryLimit{500, 100};

int64_t ReadLimit(const Context& c, Limit l) { return SizeWithin(c.Query("limit"), 1, l.max, l.fallback); }

// {items, count}: the rows read and how many were read.
template <typename Rows>
void AnswerRows(Context& c, const common::Result<Rows>& rows, const char* failure) {
  if (!rows) return Response{0, failure + rows.error().message(), nullptr}.Error(c);
  Response{200, "", {{"items", ToJSON(*rows)}, {"count", rows->size()}}}.Success(c);
}

void UnionLeaderboardList(Context& c, sql::DB& db) {
  AnswerRows(c, service::UnionLeaderboardTop(db, c.Query("name"), ReadLimit(c, kUnionLimit)), "查询排行榜失败: ");
}

void PersonalLeaderboardList(Context& c, sql::DB& db) {
  AnswerRows(c, service::PersonalLeaderboardTop(db, c.Query("name"), c.Query("region"), ReadLimit(c, kPersonalLimit)),
             "查询失败: ");
}

void PlayerTerritoryRankList(Context& c, sql::DB& db) {
  AnswerRows(c, service::TerritoryRanks(db, ReadLimit(c, kTerritoryLimit)), "查询失败: ");
}

}  // namespace
}  // namespace http::handle::leaderboard
