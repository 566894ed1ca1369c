#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/router.h"
#include "sql/db.h"

// The rankings, statistics, export and ledger routes of the points pages; registered by points.cpp.
namespace http::handle::points {

void PointsRankList(Context& c, sql::DB& db);
void PointsGroupRankList(Context& c, sql::DB& db);
void PointsStatsGet(Context& c, sql::DB& db);
void PointsPlayerDetail(Context& c, sql::DB& db);
void PointsExport(Context& c, sql::DB& db);
void PointsLedgerList(Context& c, sql::DB& db);
void PointsAdjust(Context& c, sql::DB& db);
void PointsBatchAdjust(Context& c, sql::DB& db);
void PointsTransfer(Context& c, sql::DB& db);
void PointsRevoke(Context& c, sql::DB& db);

// A parameter value as text: texts as they are, integral numbers in decimal, other numbers in the shortest form
// that reads back, with an exponent below 1e-4 and from 1e6 on.
std::string ParamText(const nlohmann::json& v);
// The map's value for key, trimmed, unless null, blank or "<nil>"; else the first fallback not blank, untrimmed.
std::string strFrom(const nlohmann::json& params, std::string_view key,
                    std::initializer_list<std::string_view> fallbacks = {});

}  // namespace http::handle::points
