#pragma once
#include "http/router.h"
#include "sql/db.h"

// The battlefield statistics of the bound game database, as JSON and as a workbook.
namespace http::handle::battlefield {

void GetBattlefieldStats(Context& c, sql::DB& db);
void ExportBattlefieldStatsExcel(Context& c, sql::DB& db);

}  // namespace http::handle::battlefield
