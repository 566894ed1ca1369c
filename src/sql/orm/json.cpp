// Records as JSON from their descriptors.
#include <nlohmann/json.hpp>

#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace sql::orm {

void RecordToJSON(const Table& t, const void* rec, nlohmann::ordered_json& out) {
  for (const auto& c : t.columns()) {
    if (c.json_hidden) continue;
    if (c.omit_json && c.omit_json(rec)) continue;
    auto& slot = out[c.json_key];
    if (c.to_json) {
      c.to_json(rec, slot);
      continue;
    }
    Value v = c.get(rec);
    switch (c.type) {
      case ColumnType::kInt:
        slot = v.AsInt();
        break;
      case ColumnType::kUInt:
        slot = static_cast<uint64_t>(v.AsInt());
        break;
      case ColumnType::kBool:
        slot = v.AsInt() != 0;
        break;
      case ColumnType::kReal:
        slot = v.AsDouble();
        break;
      case ColumnType::kDateTime:
      case ColumnType::kOptDateTime:
        if (v.IsNull()) {
          slot = nullptr;
        } else {
          slot = common::FormatRFC3339Nano(orm::detail::FromMicros(v.AsInt()));
        }
        break;
      default:
        if (v.IsNull()) {
          slot = nullptr;
        } else {
          slot = v.AsText();
        }
        break;
    }
  }
}

}  // namespace sql::orm
