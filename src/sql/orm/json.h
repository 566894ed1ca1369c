#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sql/orm/orm.h"

// JSON of records from their descriptors: each member under its JSON key, hidden members left out,
// date-times as RFC 3339 text with the local offset, an absent optional date-time as null.
namespace sql::orm {

// The compact JSON text of a record appended to out: the bytes common::AppendJSON writes for ToJSON(rec),
// without building the JSON value first.
void AppendRecordJSON(const Table& t, const void* rec, std::string& out);

template <class R>
nlohmann::ordered_json ToJSON(const R& rec) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  RecordToJSON(R::Descriptor(), &rec, out);
  return out;
}

template <class R>
nlohmann::ordered_json ToJSON(const std::vector<R>& recs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : recs) out.push_back(ToJSON(r));
  return out;
}

}  // namespace sql::orm
