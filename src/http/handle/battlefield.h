#pragma once
#include "http/router.h"

// The battlefield statistics of the bound game database, as JSON and as a workbook.
namespace http::handle::battlefield {

void GetBattlefieldStats(Context& c);
void ExportBattlefieldStatsExcel(Context& c);

}  // namespace http::handle::battlefield
