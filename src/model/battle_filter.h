#pragma once
#include <string_view>

#include "sql/orm/query.h"

namespace model {

// Adds one condition finding the battle reports of a position in any stored text form, or of a place name
// (exact); either may be empty. Without both the query is left as it is.
sql::orm::Query& applyBattlefieldFilter(sql::orm::Query& query, std::string_view wid, std::string_view wid_name);

}  // namespace model
