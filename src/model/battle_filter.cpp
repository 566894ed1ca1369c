#include "model/battle_filter.h"

#include <string>
#include <vector>

#include "common/position.h"
#include "sql/db.h"

namespace model {

sql::orm::Query& applyBattlefieldFilter(sql::orm::Query& query, std::string_view wid, std::string_view wid_name) {
  std::vector<std::string> parts;
  std::vector<sql::Value> args;
  if (!wid.empty()) {
    const auto variants = common::buildWidVariants(wid);
    if (!variants.empty()) {
      parts.push_back("wid IN (" + sql::Placeholders(variants.size()) + ")");
      for (const auto& v : variants) args.emplace_back(v);
    }
  }
  if (!wid_name.empty()) {
    parts.push_back("wid_name = ?");
    args.emplace_back(wid_name);
  }
  if (parts.empty()) return query;
  std::string condition = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) condition += " OR " + parts[i];
  return query.Where(std::move(condition), std::move(args));
}

}  // namespace model
