// The typed text form of a backup cell, both ways.
#include "database/backup/codec.h"

#include <charconv>
#include <map>

#include "common/base64.h"
#include "common/number_parse.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace database {

namespace backup_detail {

std::optional<sql::DateTime> ParseStoredTime(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  int y = 0, mo = 0, d = 0;
  auto num = [&](size_t at, size_t n, int* out) {
    auto [p, ec] = std::from_chars(text.data() + at, text.data() + at + n, *out);
    return ec == std::errc() && p == text.data() + at + n;
  };
  if (!num(0, 4, &y) || text[4] != '-' || !num(5, 2, &mo) || text[7] != '-' || !num(8, 2, &d)) return std::nullopt;
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  if (text.size() == 10) return sql::orm::ParseDateTimeText(std::string(text) + " 00:00:00");
  return sql::orm::ParseDateTimeText(text);
}

bool IsDateTimeType(std::string_view declared) {
  std::string t = common::ToLower(common::TrimSpace(declared));
  size_t paren = t.find('(');
  if (paren != std::string::npos) t = common::TrimSpace(std::string_view(t).substr(0, paren));
  return t == "date" || t == "datetime" || t == "timestamp";
}

common::Result<std::vector<std::string>> ListTables(sql::Executor& db) {
  auto rows = db.IsSQLite() ? db.Raw("SELECT name FROM sqlite_master WHERE type = 'table'")
                            : db.Raw(
                                  "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                  "AND TABLE_TYPE = 'BASE TABLE' ORDER BY TABLE_NAME");
  if (!rows) return common::Fail(rows.error());
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    if (!r.empty()) out.push_back(r[0].AsText());
  }
  return out;
}

}  // namespace backup_detail

using backup_detail::Encoded;

std::string_view BackupTypeName(BackupType t) {
  switch (t) {
    case BackupType::kNull:
      return "null";
    case BackupType::kInt:
      return "int";
    case BackupType::kUint:
      return "uint";
    case BackupType::kFloat:
      return "float";
    case BackupType::kBool:
      return "bool";
    case BackupType::kBytes:
      return "bytes";
    case BackupType::kTime:
      return "time";
    case BackupType::kString:
      return "string";
    case BackupType::kOther:
      break;
  }
  return "";
}

BackupType BackupTypeFromName(std::string_view name) {
  static const std::map<std::string_view, BackupType, std::less<>> kByName = {
      {"null", BackupType::kNull},   {"int", BackupType::kInt},      {"uint", BackupType::kUint},
      {"float", BackupType::kFloat}, {"bool", BackupType::kBool},    {"bytes", BackupType::kBytes},
      {"time", BackupType::kTime},   {"string", BackupType::kString}};
  auto it = kByName.find(name);
  return it == kByName.end() ? BackupType::kOther : it->second;
}

std::string quoteIdentifier(std::string_view name) { return sql::QuoteIdent(name); }

GameBackupValue encodeBackupValue(const BackupCell& v) {
  switch (v.type) {
    case BackupType::kNull:
      return Encoded(BackupType::kNull, "");
    case BackupType::kInt:
      return Encoded(BackupType::kInt, std::to_string(v.i));
    case BackupType::kUint:
      return Encoded(BackupType::kUint, std::to_string(v.u));
    case BackupType::kFloat:
      return Encoded(BackupType::kFloat, common::FormatFloatShortest(v.f));
    case BackupType::kBool:
      return Encoded(BackupType::kBool, v.b ? "true" : "false");
    case BackupType::kBytes:
      return Encoded(BackupType::kBytes, common::Base64Encode(v.s));
    case BackupType::kTime:
      return Encoded(BackupType::kTime, common::FormatRFC3339Nano(v.t));
    default:
      return Encoded(BackupType::kString, v.s);
  }
}

common::Result<BackupCell> decodeBackupValue(const GameBackupValue& v) {
  switch (v.Type) {
    case BackupType::kNull:
      return BackupCell::Null();
    case BackupType::kInt: {
      auto n = common::ParseInt64(v.Value);
      if (!n) return common::Fail(n.error());
      return BackupCell::Int(*n);
    }
    case BackupType::kUint: {
      auto n = common::ParseUint64(v.Value);
      if (!n) return common::Fail(n.error());
      return BackupCell::Uint(*n);
    }
    case BackupType::kFloat: {
      auto n = common::ParseFloat64(v.Value);
      if (!n) return common::Fail(n.error());
      return BackupCell::Float(*n);
    }
    case BackupType::kBool: {
      auto b = common::ParseBool(v.Value);
      if (!b) return common::Fail(b.error());
      return BackupCell::Bool(*b);
    }
    case BackupType::kBytes: {
      auto bytes = common::Base64Decode(v.Value);
      if (!bytes) return common::Fail(bytes.error().Wrap("无效的二进制字段: "));
      return BackupCell::Bytes(std::move(*bytes));
    }
    case BackupType::kTime: {
      BackupCell c;
      c.type = BackupType::kTime;
      c.s = v.Value;
      return c;
    }
    case BackupType::kString:
      return BackupCell::Text(v.Value);
    case BackupType::kOther:
      break;
  }
  return common::Fail("不支持的字段类型 " + common::Quote(v.Value));
}

}  // namespace database
