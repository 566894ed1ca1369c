#include "sql/orm/table.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "common/json.h"

namespace sql::orm {

namespace detail {
int64_t ToMicros(const DateTime& t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}
DateTime FromMicros(int64_t us) {
  return DateTime(std::chrono::duration_cast<DateTime::duration>(std::chrono::microseconds(us)));
}
}  // namespace detail

namespace {
[[noreturn]] void BadDescriptor(const std::string& table, const std::string& what) {
  std::fprintf(stderr, "bad record descriptor for table %s: %s\n", table.c_str(), what.c_str());
  std::abort();
}
}  // namespace

Table::Table(std::string name, std::vector<Column> columns, std::vector<Index> indexes)
    : name_(std::move(name)), columns_(std::move(columns)), indexes_(std::move(indexes)) {
  std::set<std::string> seen;
  for (size_t i = 0; i < columns_.size(); ++i) {
    auto& c = columns_[i];
    if (c.name.empty() || !seen.insert(c.name).second) BadDescriptor(name_, "empty or repeated column " + c.name);
    if (!c.get || !c.set) BadDescriptor(name_, "column without accessors " + c.name);
    if (c.json_key.empty()) c.json_key = c.name;
    c.json_key_text.clear();
    common::AppendJSONString(c.json_key_text, c.json_key);
    c.json_key_text += ':';
    if (c.primary) {
      if (pk_ >= 0) BadDescriptor(name_, "two primary keys");
      pk_ = static_cast<int>(i);
    }
    if (c.auto_time == AutoTime::kNone) {
      if (c.name == "created_at") c.auto_time = AutoTime::kCreate;
      if (c.name == "updated_at") c.auto_time = AutoTime::kUpdate;
    }
  }
  if (pk_ < 0) {
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (columns_[i].name == "id") {
        columns_[i].primary = true;
        pk_ = static_cast<int>(i);
      }
    }
  }
  std::set<std::string> keys;
  for (const auto& c : columns_) {
    if (!c.json_hidden && !keys.insert(c.json_key).second) unique_json_keys_ = false;
  }
  for (const auto& idx : indexes_) {
    if (idx.name.empty() || idx.columns.empty()) BadDescriptor(name_, "index without name or columns");
    for (const auto& c : idx.columns) {
      if (!seen.contains(c)) BadDescriptor(name_, "index " + idx.name + " names unknown column " + c);
    }
  }
}

const Column* Table::Find(std::string_view column) const {
  for (const auto& c : columns_) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

bool Table::AutoIncrement() const {
  const Column* pk = primary();
  return pk && (pk->type == ColumnType::kInt || pk->type == ColumnType::kUInt);
}

bool Table::IsIndexed(std::string_view column) const {
  for (const auto& idx : indexes_) {
    for (const auto& c : idx.columns) {
      if (c == column) return true;
    }
  }
  return false;
}

std::string SnakeCase(std::string_view name) {
  std::string out;
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto lower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (upper(c)) {
      bool prev_lower = i > 0 && (lower(name[i - 1]) || digit(name[i - 1]));
      // The last capital of a run starts the next word ("SSOIdentity" -> sso_identity).
      bool run_end = i > 0 && upper(name[i - 1]) && i + 1 < name.size() && lower(name[i + 1]);
      if (!out.empty() && (prev_lower || run_end)) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

std::string Pluralize(std::string_view word) {
  std::string w(word);
  if (w.empty()) return w;
  auto ends = [&](std::string_view s) {
    return w.size() >= s.size() && w.compare(w.size() - s.size(), s.size(), s) == 0;
  };
  auto vowel = [](char c) { return std::string_view("aeiou").find(c) != std::string_view::npos; };
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return w + "es";
  if (ends("y") && w.size() > 1 && !vowel(w[w.size() - 2])) return w.substr(0, w.size() - 1) + "ies";
  return w + "s";
}

std::string DefaultTableName(std::string_view record_name) {
  std::string snake = SnakeCase(record_name);
  auto cut = snake.rfind('_');
  std::string head = cut == std::string::npos ? "" : snake.substr(0, cut + 1);
  std::string last = cut == std::string::npos ? snake : snake.substr(cut + 1);
  return head + Pluralize(last);
}

}  // namespace sql::orm
