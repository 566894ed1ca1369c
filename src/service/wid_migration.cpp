#include "service/wid_migration.h"

#include <algorithm>
#include <unordered_map>

#include "common/position.h"

namespace service {
namespace {

// Rewrites are committed in batches so capture writing the same database waits only briefly for each.
constexpr size_t kUpdatesPerCommit = 200;
constexpr size_t kMinDigits = 5;  // four digits or fewer are no position text worth rewriting

// Place name + "|" + run-together digits to the comma-form text stored for that place.
using CommaMap = std::unordered_map<std::string, std::string>;

std::vector<std::string> TextColumn(const sql::Rows& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows.rows) {
    if (row.empty() || !row[0].IsText() || row[0].text_value().empty()) continue;
    out.push_back(row[0].text_value());
  }
  return out;
}

CommaMap ReadCommaMap(sql::Executor& db) {
  CommaMap map;
  // MIN() picks one place name per text, so the grouping also holds under strict GROUP BY.
  auto rows = db.Raw("SELECT wid, MIN(wid_name) FROM battle_report WHERE INSTR(wid, ',') > 0 GROUP BY wid");
  if (!rows) return map;
  for (const auto& row : rows->rows) {
    if (row.size() < 2 || !row[0].IsText()) continue;
    const std::string& wid = row[0].text_value();
    if (auto p = common::parseWidToXY(wid, nullptr, "")) map[row[1].AsText() + "|" + common::RunTogetherForm(*p)] = wid;
  }
  return map;
}

std::string TargetOf(sql::Executor& db, const CommaMap& comma, const std::string& text) {
  const std::string digits = common::DigitString(text);
  if (digits.size() < kMinDigits) return text;
  if (auto names = db.Raw("SELECT DISTINCT wid_name FROM battle_report WHERE wid = ?", {text})) {
    for (const auto& row : names->rows) {
      if (row.empty()) continue;
      if (auto it = comma.find(row[0].AsText() + "|" + digits); it != comma.end()) return it->second;
    }
  }
  return common::MigrationSplit(digits).value_or(text);
}

}  // namespace

common::Result<std::vector<WidRewrite>> PlanWidRewrites(sql::DB& db) {
  auto rows = db.Raw("SELECT DISTINCT wid FROM battle_report WHERE INSTR(wid, ',') = 0");
  if (!rows) return common::Fail(rows.error());
  const std::vector<std::string> texts = TextColumn(*rows);
  std::vector<WidRewrite> rewrites;
  if (texts.empty()) return rewrites;
  const CommaMap comma = ReadCommaMap(db);
  for (const auto& text : texts) {
    std::string target = TargetOf(db, comma, text);
    if (target != text) rewrites.push_back({text, std::move(target)});
  }
  return rewrites;
}

int64_t ApplyWidRewrites(sql::DB& db, const std::vector<WidRewrite>& rewrites) {
  int64_t migrated = 0;
  for (size_t at = 0; at < rewrites.size(); at += kUpdatesPerCommit) {
    const size_t end = std::min(rewrites.size(), at + kUpdatesPerCommit);
    int64_t batch = 0;
    auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
      for (size_t i = at; i < end; ++i) {
        if (tx.Exec("UPDATE battle_report SET wid = ? WHERE wid = ?", {rewrites[i].to, rewrites[i].from})) ++batch;
      }
      return common::Ok();
    });
    if (st) migrated += batch;
  }
  return migrated;
}

}  // namespace service
