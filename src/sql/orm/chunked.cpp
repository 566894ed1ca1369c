#include "sql/orm/chunked.h"

#include <limits>
#include <string>
#include <vector>

namespace sql::orm {

common::Result<int64_t> DeleteChunkedWhere(Executor& ex, const Table& t, const Query& q, const ChunkedDelete& how) {
  if (!q.HasCondition()) return common::Fail("refusing to delete from " + t.name() + " without a condition");
  const Column* pk = t.primary();
  if (!pk || (pk->type != ColumnType::kInt && pk->type != ColumnType::kUInt))
    return common::Fail("chunked delete from " + t.name() + " needs an integer key");
  if (how.window < 1) return common::Fail("chunked delete needs a window of at least one key");
  const std::string table = QuoteIdent(t.name()), key = QuoteIdent(pk->name);
  // SQLite's planner may prefer an index of the condition and visit far more rows than the window holds; the
  // key itself (the rowid) still bounds the statement.
  const std::string target = ex.IsSQLite() ? table + " NOT INDEXED" : table;
  const std::string window_end = "SELECT " + key + " FROM " + table + " WHERE " + key + " > ? ORDER BY " + key +
                                 " LIMIT 1 OFFSET " + std::to_string(how.window - 1);
  const std::string delete_from = "DELETE FROM " + target + " WHERE " + key + " > ?";
  const std::string upper_bound = " AND " + key + " <= ?";
  int64_t after = std::numeric_limits<int64_t>::min();
  int64_t deleted = 0;
  for (;;) {
    auto end = ex.Raw(window_end, {after});
    if (!end) return common::Fail(end.error());
    // No window-th key: the last window reaches to the end of the table, rows added meanwhile included.
    const bool last = end->rows.empty();
    std::vector<Value> args{after};
    std::string sql = delete_from;
    if (!last) {
      sql += upper_bound;
      args.push_back(end->rows[0][0]);
    }
    sql += " AND " + q.where();
    args.insert(args.end(), q.args().begin(), q.args().end());
    const auto started = std::chrono::steady_clock::now();
    auto n = ex.Exec(sql, args);
    if (!n) return n;
    deleted += *n;
    if (last) return deleted;
    after = end->rows[0][0].AsInt();
    if (how.between) how.between(std::chrono::steady_clock::now() - started);
  }
}

}  // namespace sql::orm
