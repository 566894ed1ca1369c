// Records as JSON from their descriptors.
#include "sql/orm/json.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace sql::orm {
namespace {

using Json = nlohmann::ordered_json;

bool Shown(const Column& c, const void* rec) { return !c.json_hidden && !(c.omit_json && c.omit_json(rec)); }

std::string TimeText(const Value& v) { return common::FormatRFC3339Nano(orm::detail::FromMicros(v.AsInt())); }

// One column's JSON value.
void ColumnJSON(const Column& c, const void* rec, Json& slot) {
  if (c.to_json) return c.to_json(rec, slot);
  Value v = c.get(rec);
  switch (c.type) {
    case ColumnType::kInt:
      slot = v.AsInt();
      return;
    case ColumnType::kUInt:
      slot = static_cast<uint64_t>(v.AsInt());
      return;
    case ColumnType::kBool:
      slot = v.AsInt() != 0;
      return;
    case ColumnType::kReal:
      slot = v.AsDouble();
      return;
    case ColumnType::kDateTime:
    case ColumnType::kOptDateTime:
      if (v.IsNull()) {
        slot = nullptr;
      } else {
        slot = TimeText(v);
      }
      return;
    default:
      if (v.IsNull()) {
        slot = nullptr;
      } else {
        slot = std::move(v).TakeText();
      }
      return;
  }
}

// One column's JSON text, the bytes common::AppendJSON writes for ColumnJSON's value.
void AppendColumnJSON(const Column& c, const void* rec, std::string& out) {
  if (c.append_json) return c.append_json(rec, out);
  if (c.to_json) {
    Json slot;
    c.to_json(rec, slot);
    return common::AppendJSON(out, slot);
  }
  if (c.text_view) return common::AppendJSONString(out, c.text_view(rec));
  const Value v = c.get(rec);
  switch (c.type) {
    case ColumnType::kInt:
      return common::AppendJSONInteger(out, v.AsInt());
    case ColumnType::kUInt:
      return common::AppendJSONInteger(out, static_cast<uint64_t>(v.AsInt()));
    case ColumnType::kBool:
      out += v.AsInt() != 0 ? "true" : "false";
      return;
    case ColumnType::kReal:
      return common::AppendJSON(out, Json(v.AsDouble()));
    case ColumnType::kDateTime:
    case ColumnType::kOptDateTime:
      if (v.IsNull()) break;
      return common::AppendJSONString(out, TimeText(v));
    default:
      if (v.IsNull()) break;
      return v.IsText() ? common::AppendJSONString(out, v.text_value()) : common::AppendJSONString(out, v.AsText());
  }
  out += "null";
}

}  // namespace

void RecordToJSON(const Table& t, const void* rec, Json& out) {
  if (!t.UniqueJSONKeys() || !out.empty()) {
    // A later column of the same key takes the earlier one's place.
    for (const auto& c : t.columns()) {
      if (Shown(c, rec)) ColumnJSON(c, rec, out[c.json_key]);
    }
    return;
  }
  // Appended in order: looking each key up among the ones before is most of the cost of a wide record.
  out = Json::object();
  for (const auto& c : t.columns()) {
    if (Shown(c, rec)) ColumnJSON(c, rec, common::AppendMember(out, c.json_key, nullptr));
  }
}

void AppendRecordJSON(const Table& t, const void* rec, std::string& out) {
  if (!t.UniqueJSONKeys()) {
    Json j = Json::object();
    RecordToJSON(t, rec, j);
    return common::AppendJSON(out, j);
  }
  out += '{';
  bool first = true;
  for (const auto& c : t.columns()) {
    if (!Shown(c, rec)) continue;
    if (!first) out += ',';
    first = false;
    out += c.json_key_text;
    AppendColumnJSON(c, rec, out);
  }
  out += '}';
}

}  // namespace sql::orm
