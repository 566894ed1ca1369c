#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/db.h"
#include "sql/orm/query.h"
#include "sql/orm/table.h"

// The record layer. A record type R is a plain struct with `static const orm::Table& Descriptor()`.
// Every outside value is a bound parameter; identifiers come only from descriptors. A single-record
// lookup that finds nothing fails with common::ErrorKind::kNotFound and the text "record not found".
namespace sql::orm {

inline constexpr const char* kRecordNotFound = "record not found";
bool IsNotFound(const common::Error& e);

// The stored text of a date-time: local time, fractional digits as needed; SQLite adds the offset.
std::string DateTimeText(Dialect d, DateTime t);
// Reads stored date-time text (with or without offset; without one it is local time).
std::optional<DateTime> ParseDateTimeText(std::string_view text);
// A date-time for Assignments (the layer writes it in the dialect's form).
inline Value DateTimeValue(DateTime t) { return Value(detail::ToMicros(t)); }

// --- type-erased core (orm.cpp) ---
common::Status MigrateTable(Executor& ex, const Table& t);
common::Status InsertRecords(Executor& ex, const Table& t, const std::vector<void*>& recs);
common::Status UpsertRecords(Executor& ex, const Table& t, const std::vector<void*>& recs,
                             const std::vector<std::string>& conflict, const std::vector<std::string>& update);
common::Status SaveRecord(Executor& ex, const Table& t, void* rec);
common::Result<int64_t> UpdateWhere(Executor& ex, const Table& t, const Query& q, Assignments set);
common::Status SelectRecords(Executor& ex, const Table& t, const Query& q, const std::function<void*()>& next);
common::Result<int64_t> CountWhere(Executor& ex, const Table& t, const Query& q);
common::Result<int64_t> DeleteWhere(Executor& ex, const Table& t, const Query& q);
void RecordToJSON(const Table& t, const void* rec, nlohmann::ordered_json& out);

// --- schema ---
// Creates a missing table, adds missing columns and creates missing indexes; never drops anything.
template <class R>
common::Status Migrate(Executor& ex) {
  return MigrateTable(ex, R::Descriptor());
}
// Migrates several records in order, stopping at the first failure.
template <class... Rs>
common::Status MigrateAll(Executor& ex) {
  common::Status st = common::Ok();
  ((st = st ? Migrate<Rs>(ex) : st), ...);
  return st;
}
common::Result<bool> HasTable(Executor& ex, std::string_view table);
common::Result<bool> HasColumn(Executor& ex, std::string_view table, std::string_view column);
common::Result<bool> HasIndex(Executor& ex, std::string_view table, std::string_view index);
common::Status DropTable(Executor& ex, std::string_view table);

// --- writes ---
// Inserts one record; fills created_at/updated_at when zero, column defaults for zero members, and an
// auto-increment key inserted as 0 with the id the database assigned.
template <class R>
common::Status Insert(Executor& ex, R& rec) {
  return InsertRecords(ex, R::Descriptor(), {&rec});
}
// Inserts many records in multi-row statements chunked under the engines' parameter limits, all in
// one transaction (the caller's, when there is one).
template <class R>
common::Status InsertMany(Executor& ex, std::vector<R>& recs) {
  std::vector<void*> p;
  p.reserve(recs.size());
  for (auto& r : recs) p.push_back(&r);
  return InsertRecords(ex, R::Descriptor(), p);
}
// Insert, or on a conflict of the `conflict` columns update the `update` columns (empty: every
// column except the conflict columns, the key and created_at). updated_at is set to now. Keys the
// database assigns to upserted rows are not read back.
template <class R>
common::Status Upsert(Executor& ex, R& rec, const std::vector<std::string>& conflict,
                      const std::vector<std::string>& update = {}) {
  return UpsertRecords(ex, R::Descriptor(), {&rec}, conflict, update);
}
template <class R>
common::Status UpsertMany(Executor& ex, std::vector<R>& recs, const std::vector<std::string>& conflict,
                          const std::vector<std::string>& update = {}) {
  std::vector<void*> p;
  p.reserve(recs.size());
  for (auto& r : recs) p.push_back(&r);
  return UpsertRecords(ex, R::Descriptor(), p, conflict, update);
}
// Copies of the records, inserted (or upserted) now or with the rows of other frames of a MySQL frame group, before
// its next statement or its commit (Executor::WriteLater). The database's ids are not read back, and a failure
// may show only at that later statement.
template <class R>
std::vector<std::shared_ptr<void>> LaterCopies(const std::vector<R>& recs) {
  std::vector<std::shared_ptr<void>> rows;
  rows.reserve(recs.size());
  for (const auto& r : recs) rows.push_back(std::make_shared<R>(r));
  return rows;
}
// The rows of one kind of later insert of R, written by InsertRecords.
template <class R>
Executor::LaterRows LaterInserts(std::vector<std::shared_ptr<void>> rows) {
  static const std::string kind = "insert " + R::Descriptor().name();
  return {kind,
          [](Executor& e, const std::vector<void*>& recs) { return InsertRecords(e, R::Descriptor(), recs); },
          std::move(rows)};
}
template <class R>
common::Status InsertManyLater(Executor& ex, const std::vector<R>& recs) {
  if (recs.empty()) return common::Ok();
  return ex.WriteLater(LaterInserts<R>(LaterCopies(recs)));
}
// One copy of the record, not a list of it copied again.
template <class R>
common::Status InsertLater(Executor& ex, const R& rec) {
  return ex.WriteLater(LaterInserts<R>({std::make_shared<R>(rec)}));
}
template <class R>
common::Status UpsertManyLater(Executor& ex, const std::vector<R>& recs, const std::vector<std::string>& conflict,
                               const std::vector<std::string>& update = {}) {
  if (recs.empty()) return common::Ok();
  std::string kind = "upsert " + R::Descriptor().name();
  for (const auto* cols : {&conflict, &update}) {
    kind += " |";
    for (const auto& c : *cols) kind += " " + c;
  }
  return ex.WriteLater({std::move(kind),
                        [conflict, update](Executor& e, const std::vector<void*>& rows) {
                          return UpsertRecords(e, R::Descriptor(), rows, conflict, update);
                        },
                        LaterCopies(recs)});
}

// Writes every column of the record matched by its primary key and sets updated_at.
// A row that does not exist fails with "record not found".
template <class R>
common::Status Save(Executor& ex, R& rec) {
  return SaveRecord(ex, R::Descriptor(), &rec);
}
// Sets columns on the matching rows (and updated_at, unless set here); returns the rows changed.
// Refused without a condition.
template <class R>
common::Result<int64_t> Update(Executor& ex, const Query& q, Assignments set) {
  return UpdateWhere(ex, R::Descriptor(), q, std::move(set));
}
// Deletes the matching rows; refused without a condition. Returns the rows deleted.
template <class R>
common::Result<int64_t> Delete(Executor& ex, const Query& q) {
  return DeleteWhere(ex, R::Descriptor(), q);
}

// --- reads ---
template <class R>
common::Result<std::vector<R>> Find(Executor& ex, const Query& q = {}) {
  std::vector<R> out;
  auto st = SelectRecords(ex, R::Descriptor(), q, [&out]() -> void* { return &out.emplace_back(); });
  if (!st) return common::Fail(st.error());
  return out;
}
// The first matching row, ordered by the primary key unless q orders; "record not found" when none.
template <class R>
common::Result<R> First(Executor& ex, Query q = {}) {
  if (q.order().empty() && R::Descriptor().primary()) q.Order(QuoteIdent(R::Descriptor().primary()->name));
  q.Limit(1);
  auto rows = Find<R>(ex, q);
  if (!rows) return common::Fail(rows.error());
  if (rows->empty()) return common::Fail(kRecordNotFound, common::ErrorKind::kNotFound);
  return std::move(rows->front());
}
template <class R>
common::Result<int64_t> Count(Executor& ex, const Query& q = {}) {
  return CountWhere(ex, R::Descriptor(), q);
}

// JSON of records: see sql/orm/json.h.

}  // namespace sql::orm
