// SOCI binding of our values: parameter and cell slots, placeholder rewriting, the MySQL insert id.
#include "sql/soci_bind.h"

#include <soci/mysql/soci-mysql.h>

namespace sql::detail {

SlotType SlotTypeOf(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return SlotType::kInt;
    case Value::Kind::kReal:
      return SlotType::kReal;
    default:
      return SlotType::kText;
  }
}

void Slot::Set(const Value& v) {
  if (v.IsNull()) {
    ind = soci::i_null;
    return;
  }
  ind = soci::i_ok;
  switch (type) {
    case SlotType::kInt:
      i = v.AsInt();
      break;
    case SlotType::kReal:
      d = v.AsDouble();
      break;
    case SlotType::kText:
      if (v.IsText()) {
        s = v.text_value();
      } else {
        s = v.AsText();
      }
      break;
  }
}

Value Slot::Get() const {
  if (ind == soci::i_null) return Value();
  switch (type) {
    case SlotType::kInt:
      return Value(static_cast<int64_t>(i));
    case SlotType::kReal:
      return Value(d);
    case SlotType::kText:
      return Value(s);
  }
  return Value();
}

void BindArgs(soci::statement& st, Slots& slots, const std::vector<Value>& args) {
  for (const auto& a : args) {
    auto& slot = slots.emplace_back();
    slot.type = SlotTypeOf(a);
    slot.Set(a);
    BindUse(st, slot);
  }
}

void BindUse(soci::statement& st, Slot& slot) {
  switch (slot.type) {
    case SlotType::kInt:
      st.exchange(soci::use(slot.i, slot.ind));
      break;
    case SlotType::kReal:
      st.exchange(soci::use(slot.d, slot.ind));
      break;
    case SlotType::kText:
      st.exchange(soci::use(slot.s, slot.ind));
      break;
  }
}

void BindInto(soci::statement& st, Slot& slot) {
  switch (slot.type) {
    case SlotType::kInt:
      st.exchange(soci::into(slot.i, slot.ind));
      break;
    case SlotType::kReal:
      st.exchange(soci::into(slot.d, slot.ind));
      break;
    case SlotType::kText:
      st.exchange(soci::into(slot.s, slot.ind));
      break;
  }
}

std::string ToSociPlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote) {
      out += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += ":p";
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

__attribute__((no_sanitize("vptr"))) MYSQL* NativeMySQLHandle(soci::session& s) {
  if (!s.get_backend() || s.get_backend_name() != "mysql") return nullptr;
  return static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
}

uint64_t MySQLInsertId(soci::session& s) {
  MYSQL* conn = NativeMySQLHandle(s);
  return conn ? mysql_insert_id(conn) : 0;
}

void AppendMySQLQuoted(MYSQL* conn, std::string& out, std::string_view text) {
  const size_t at = out.size();
  out.resize(at + 1 + text.size() * 2 + 1 + 1);
  out[at] = '\'';
  const unsigned long n = mysql_real_escape_string(conn, out.data() + at + 1, text.data(), text.size());
  if (n == static_cast<unsigned long>(-1)) throw soci::mysql_soci_error(mysql_error(conn), mysql_errno(conn));
  out.resize(at + 1 + n);
  out += '\'';
}

void RunMySQLStatement(MYSQL* conn, std::string_view sql) {
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    throw soci::mysql_soci_error(mysql_error(conn), static_cast<int>(mysql_errno(conn)));
  }
}

}  // namespace sql::detail
