#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "sql/value.h"

// Record descriptors: one per table record, listing its columns once. Migration, statements and
// JSON are generic over the descriptor (orm.h).
namespace sql::orm {

enum class ColumnType {
  kInt,   // signed 64-bit
  kUInt,  // unsigned 64-bit (bound as 64-bit integer)
  kBool,
  kReal,
  kText,         // text(n) when size > 0, else unbounded
  kDateTime,     // a date-time; local time in the database
  kOptDateTime,  // a date-time that may be NULL
  kJSONText,     // a list or table held as its JSON text; absent is NULL
};

enum class AutoTime { kNone, kCreate, kUpdate };

struct Column {
  std::string name;
  ColumnType type = ColumnType::kText;
  int size = 0;
  bool primary = false;
  bool not_null = false;
  std::optional<Value> default_value;
  AutoTime auto_time = AutoTime::kNone;  // set from the names created_at / updated_at
  std::string json_key;                  // defaults to the column name
  std::string json_key_text;             // the key as JSON text and its colon, written once for every record
  bool json_hidden = false;

  // Member access, type-erased over the record.
  std::function<Value(const void*)> get;  // date-times as microseconds since the epoch
  std::function<void(void*, Value)> set;   // takes text by move
  // A text member as it is, without a copy; set for plain text members only.
  std::function<std::string_view(const void*)> text_view;
  std::function<bool(const void*)> is_zero;
  // JSON of a member whose reply form differs from its column (lists, tables); optional.
  std::function<void(const void*, nlohmann::ordered_json&)> to_json;
  // The compact JSON text of to_json's value written straight out, for members whose value is large; optional.
  std::function<void(const void*, std::string&)> append_json;
  // True when the member is left out of JSON (an empty table, say); optional.
  std::function<bool(const void*)> omit_json;

  Column& Size(int n) {
    size = n;
    return *this;
  }
  Column& PrimaryKey() {
    primary = true;
    return *this;
  }
  Column& NotNull() {
    not_null = true;
    return *this;
  }
  Column& Default(Value v) {
    default_value = std::move(v);
    return *this;
  }
  Column& JSON(std::string key) {
    json_key = std::move(key);
    return *this;
  }
  Column& NoJSON() {
    json_hidden = true;
    return *this;
  }
  Column& AutoCreateTime() {
    auto_time = AutoTime::kCreate;
    return *this;
  }
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

inline Index MakeIndex(std::string name, std::vector<std::string> columns) {
  return Index{std::move(name), std::move(columns), false};
}
inline Index MakeUniqueIndex(std::string name, std::vector<std::string> columns) {
  return Index{std::move(name), std::move(columns), true};
}

class Table {
 public:
  // Checks the descriptor once (a bad descriptor is a programming error and aborts).
  Table(std::string name, std::vector<Column> columns, std::vector<Index> indexes = {});

  const std::string& name() const { return name_; }
  const std::vector<Column>& columns() const { return columns_; }
  const std::vector<Index>& indexes() const { return indexes_; }
  // The primary-key column (explicitly marked, else the column "id"), or null.
  const Column* primary() const { return pk_ < 0 ? nullptr : &columns_[static_cast<size_t>(pk_)]; }
  const Column* Find(std::string_view column) const;
  // An integer primary key is assigned by the database when a row is inserted with it 0.
  bool AutoIncrement() const;
  bool IsIndexed(std::string_view column) const;
  // No two shown columns share a JSON key, so a record's JSON object can be written without looking keys up.
  bool UniqueJSONKeys() const { return unique_json_keys_; }

 private:
  std::string name_;
  std::vector<Column> columns_;
  std::vector<Index> indexes_;
  int pk_ = -1;
  bool unique_json_keys_ = true;
};

// The default table name of a record: its name in snake case (a run of capitals is one word),
// made plural by English rules: "SSOIdentity" -> "sso_identities", "Report" -> "reports".
std::string DefaultTableName(std::string_view record_name);
std::string SnakeCase(std::string_view name);
std::string Pluralize(std::string_view word);

namespace detail {
int64_t ToMicros(const DateTime& t);
DateTime FromMicros(int64_t us);
}  // namespace detail

// A column bound to a member of record R; the column type follows the member's C++ type.
template <class R, class M>
Column Field(M R::*member, std::string name) {
  Column c;
  c.name = std::move(name);
  if constexpr (std::is_same_v<M, bool>) {
    c.type = ColumnType::kBool;
    c.get = [member](const void* r) { return Value(static_cast<const R*>(r)->*member ? 1 : 0); };
    c.set = [member](void* r, Value v) { static_cast<R*>(r)->*member = v.AsInt() != 0; };
    c.is_zero = [member](const void* r) { return !(static_cast<const R*>(r)->*member); };
  } else if constexpr (std::is_integral_v<M>) {
    c.type = std::is_signed_v<M> ? ColumnType::kInt : ColumnType::kUInt;
    c.get = [member](const void* r) { return Value(static_cast<int64_t>(static_cast<const R*>(r)->*member)); };
    c.set = [member](void* r, Value v) { static_cast<R*>(r)->*member = static_cast<M>(v.AsInt()); };
    c.is_zero = [member](const void* r) { return static_cast<const R*>(r)->*member == 0; };
  } else if constexpr (std::is_floating_point_v<M>) {
    c.type = ColumnType::kReal;
    c.get = [member](const void* r) { return Value(static_cast<double>(static_cast<const R*>(r)->*member)); };
    c.set = [member](void* r, Value v) { static_cast<R*>(r)->*member = static_cast<M>(v.AsDouble()); };
    c.is_zero = [member](const void* r) { return static_cast<const R*>(r)->*member == 0; };
  } else if constexpr (std::is_same_v<M, std::string>) {
    c.type = ColumnType::kText;
    c.get = [member](const void* r) { return Value(static_cast<const R*>(r)->*member); };
    c.set = [member](void* r, Value v) { static_cast<R*>(r)->*member = std::move(v).TakeText(); };
    c.text_view = [member](const void* r) { return std::string_view(static_cast<const R*>(r)->*member); };
    c.is_zero = [member](const void* r) { return (static_cast<const R*>(r)->*member).empty(); };
  } else if constexpr (std::is_same_v<M, DateTime>) {
    c.type = ColumnType::kDateTime;
    c.get = [member](const void* r) { return Value(detail::ToMicros(static_cast<const R*>(r)->*member)); };
    c.set = [member](void* r, Value v) {
      static_cast<R*>(r)->*member = v.IsNull() ? DateTime{} : detail::FromMicros(v.AsInt());
    };
    c.is_zero = [member](const void* r) { return (static_cast<const R*>(r)->*member).time_since_epoch().count() == 0; };
  } else if constexpr (std::is_same_v<M, std::optional<DateTime>>) {
    c.type = ColumnType::kOptDateTime;
    c.get = [member](const void* r) {
      const auto& o = static_cast<const R*>(r)->*member;
      return o ? Value(detail::ToMicros(*o)) : Value();
    };
    c.set = [member](void* r, Value v) {
      auto& o = static_cast<R*>(r)->*member;
      if (v.IsNull())
        o.reset();
      else
        o = detail::FromMicros(v.AsInt());
    };
    c.is_zero = [member](const void* r) { return !(static_cast<const R*>(r)->*member).has_value(); };
  } else {
    static_assert(sizeof(M) == 0, "use JSONField for lists and tables");
  }
  return c;
}

// A member held as JSON text. Codec supplies: std::optional<std::string> Encode(const M&) (nullopt
// stores NULL), void Decode(const std::string& text, M&) (NULL and empty text arrive as ""),
// void ToJSON(const M&, nlohmann::ordered_json&) and bool Empty(const M&); optionally
// void AppendJSON(const M&, std::string& out), the compact text of ToJSON's value as common::AppendJSON writes it.
template <class Codec, class R, class M>
Column JSONField(M R::*member, std::string name) {
  Column c;
  c.name = std::move(name);
  c.type = ColumnType::kJSONText;
  c.get = [member](const void* r) {
    auto text = Codec::Encode(static_cast<const R*>(r)->*member);
    return text ? Value(std::move(*text)) : Value();
  };
  c.set = [member](void* r, Value v) { Codec::Decode(std::move(v).TakeText(), static_cast<R*>(r)->*member); };
  c.is_zero = [member](const void* r) { return Codec::Empty(static_cast<const R*>(r)->*member); };
  c.to_json = [member](const void* r, nlohmann::ordered_json& out) {
    Codec::ToJSON(static_cast<const R*>(r)->*member, out);
  };
  if constexpr (requires(const M& m, std::string& out) { Codec::AppendJSON(m, out); }) {
    c.append_json = [member](const void* r, std::string& out) { Codec::AppendJSON(static_cast<const R*>(r)->*member, out); };
  }
  return c;
}

}  // namespace sql::orm
