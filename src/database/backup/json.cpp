// The backup document as JSON text: a writer that streams the document, and a reader that builds it
// from SAX events without a DOM (a season's documents reach hundreds of MiB).
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "common/log.h"
#include "common/utf8.h"
#include "database/backup/backup.h"

namespace database {
namespace {

constexpr size_t kFlushAt = 1 << 20;

// Appends a JSON string: quotes, backslashes and control characters escaped, U+2028 and U+2029 escaped for
// script safety, invalid UTF-8 written as \ufffd; "<", ">" and "&" stay as they are.
// Not common::EncodeJSON: the backup keeps markup characters as written and is streamed string by string.
void AppendQuotedKeepingMarkup(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > start) out.append(s.data() + start, upto - start);
  };
  while (i < n) {
    unsigned char c = p[i];
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
      }
      start = ++i;
      continue;
    }
    const common::CodePoint cp = common::DecodeCodePoint(s.substr(i));
    if (!cp.valid) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp.value == 0x2028 || cp.value == 0x2029) {
      flush(i);
      out += cp.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += cp.size;
      start = i;
      continue;
    }
    i += cp.size;
  }
  flush(n);
  out += '"';
}

void AppendField(std::string& out, const char* key, std::string_view value) {
  out += '"';
  out += key;
  out += "\":";
  AppendQuotedKeepingMarkup(out, value);
}

}  // namespace

BackupJSONWriter::BackupJSONWriter(std::ostream& out) : out_(out) { buf_.reserve(kFlushAt + (64 << 10)); }

common::Status BackupJSONWriter::MaybeFlush(bool force) {
  if (!force && buf_.size() < kFlushAt) return common::Ok();
  out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
  written_ += buf_.size();
  buf_.clear();
  if (!out_) return common::Fail("writing the backup failed");
  return common::Ok();
}

common::Status BackupJSONWriter::Head(std::string_view product, int64_t version, std::string_view exported_at,
                                      const GameBackupMeta& m) {
  buf_ += '{';
  AppendField(buf_, "product", product);
  buf_ += ",\"version\":";
  buf_ += std::to_string(version);
  buf_ += ',';
  AppendField(buf_, "exported_at", exported_at);
  buf_ += ",\"metadata\":{";
  AppendField(buf_, "name", m.Name);
  buf_ += ',';
  AppendField(buf_, "display_name", m.DisplayName);
  buf_ += ',';
  AppendField(buf_, "server", m.Server);
  buf_ += ',';
  AppendField(buf_, "season", m.Season);
  buf_ += ',';
  AppendField(buf_, "state", m.State);
  buf_ += ',';
  AppendField(buf_, "alliance_name", m.AllianceName);
  buf_ += "},\"tables\":[";
  return MaybeFlush(false);
}

common::Status BackupJSONWriter::Table(const std::string& name, const std::vector<std::string>& columns) {
  if (!first_table_) buf_ += ',';
  first_table_ = false;
  first_row_ = true;
  buf_ += '{';
  AppendField(buf_, "name", name);
  buf_ += ",\"columns\":[";
  for (size_t c = 0; c < columns.size(); ++c) {
    if (c) buf_ += ',';
    AppendQuotedKeepingMarkup(buf_, columns[c]);
  }
  buf_ += "],\"rows\":[";
  return MaybeFlush(false);
}

common::Status BackupJSONWriter::Row(const std::vector<GameBackupValue>& row) {
  if (!first_row_) buf_ += ',';
  first_row_ = false;
  buf_ += '[';
  for (size_t v = 0; v < row.size(); ++v) {
    if (v) buf_ += ',';
    buf_ += "{\"type\":\"";
    buf_ += BackupTypeName(row[v].Type);
    buf_ += '"';
    if (!row[v].Value.empty()) {
      buf_ += ",\"value\":";
      AppendQuotedKeepingMarkup(buf_, row[v].Value);
    }
    buf_ += '}';
  }
  buf_ += ']';
  return MaybeFlush(false);
}

common::Status BackupJSONWriter::TableEnd() {
  buf_ += "]}";
  return MaybeFlush(false);
}

common::Status BackupJSONWriter::End() {
  buf_ += "]}";
  return MaybeFlush(true);
}

common::Status WriteGameDatabaseBackup(const GameDatabaseBackup& doc, std::ostream& out) {
  BackupJSONWriter w(out);
  if (auto st = w.Head(doc.Product, doc.Version, doc.ExportedAt, doc.Metadata); !st) return st;
  for (const auto& table : doc.Tables) {
    if (auto st = w.Table(table.Name, table.Columns); !st) return st;
    for (const auto& row : table.Rows) {
      if (auto st = w.Row(row); !st) return st;
    }
    if (auto st = w.TableEnd(); !st) return st;
  }
  return w.End();
}

std::string GameDatabaseBackupJSON(const GameDatabaseBackup& doc) {
  struct StringSink : std::streambuf {
    std::string* s;
    explicit StringSink(std::string* str) : s(str) {}
    std::streamsize xsputn(const char* p, std::streamsize n) override {
      s->append(p, static_cast<size_t>(n));
      return n;
    }
    int_type overflow(int_type ch) override {
      if (ch != traits_type::eof()) s->push_back(static_cast<char>(ch));
      return ch;
    }
  };
  // Grow once rather than by doubling: documents reach hundreds of megabytes.
  size_t estimate = 4096;
  for (const auto& t : doc.Tables) {
    for (const auto& row : t.Rows) {
      for (const auto& v : row) estimate += v.Value.size() + 32;
    }
  }
  std::string out;
  out.reserve(estimate);
  StringSink sink(&out);
  std::ostream os(&sink);
  // The sink takes every byte; a failure here would be the writer's own.
  if (auto st = WriteGameDatabaseBackup(doc, os); !st)
    LOGF("[backup] writing the document failed: {}", st.error().message());
  return out;
}

// ---- reading ----

namespace {

// Key matching of the decoder: ASCII letters without case, and the two non-ASCII letters that fold onto
// ASCII ones (U+017F long s, U+212A Kelvin sign), as the format's other readers do.
bool KeyMatches(std::string_view key, std::string_view want) {
  size_t k = 0, w = 0;
  while (k < key.size() && w < want.size()) {
    const common::CodePoint cp = common::DecodeCodePoint(key.substr(k));
    char32_t folded = cp.value;
    if (folded >= 'A' && folded <= 'Z') {
      folded += 'a' - 'A';
    } else if (folded == 0x017F) {
      folded = 's';
    } else if (folded == 0x212A) {
      folded = 'k';
    }
    if (folded != static_cast<unsigned char>(want[w++])) return false;
    k += cp.size;
  }
  return k == key.size() && w == want.size();
}

enum class Frame { kRoot, kDoc, kMeta, kTables, kTable, kColumns, kRows, kRow, kValue };

// Where the next value goes.
enum class Target {
  kDoc,
  kText,  // a text member (text_target_)
  kVersion,
  kMeta,
  kTables,
  kTable,  // an element of tables
  kColumns,
  kColumn,  // an element of columns
  kRows,
  kRow,    // an element of rows
  kValue,  // an element of a row
  kValueType,
  kValueText,
  kIgnore,  // an unknown member
};

class BackupSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  BackupSax(GameDatabaseBackup* doc, BackupTableListener* listener) : doc_(doc), listener_(listener) {
    stack_.push_back(Frame::kRoot);
  }

  bool done() const { return done_; }
  const std::string& type_error() const { return type_error_; }
  const std::string& syntax_error() const { return syntax_error_; }
  bool syntax_after_done() const { return syntax_after_done_; }
  const std::optional<common::Error>& stopped() const { return stopped_; }

  bool null() {
    if (Skipping()) return true;
    switch (Current()) {
      case Target::kTables:
        if (!StartTables()) return false;
        break;
      case Target::kColumns:
        CurTable().Columns.clear();
        break;
      case Target::kRows:
        StartRows();
        break;
      case Target::kTable:
        StartTable();
        if (!TableDone()) return false;
        break;
      case Target::kColumn:
        CurTable().Columns.emplace_back();
        break;
      case Target::kRow:
        CurTable().Rows.emplace_back();
        if (!RowDone()) return false;
        break;
      case Target::kValue:
        CurTable().Rows.back().push_back(GameBackupValue{BackupType::kOther, ""});
        break;
      default:
        break;  // a text, the version or an object member left as it is
    }
    return AfterScalar();
  }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_integer(number_integer_t v) {
    if (!Skipping() && Current() == Target::kVersion) {
      doc_->Version = v;
      return AfterScalar();
    }
    return Scalar("number");
  }
  bool number_unsigned(number_unsigned_t v) {
    if (!Skipping() && Current() == Target::kVersion) {
      if (v > static_cast<number_unsigned_t>(INT64_MAX)) {
        TypeError("number " + std::to_string(v), "integer");
        return AfterScalar();
      }
      doc_->Version = static_cast<int64_t>(v);
      return AfterScalar();
    }
    return Scalar("number");
  }
  bool number_float(number_float_t, const string_t& text) { return Scalar("number " + text); }
  bool binary(binary_t&) { return Scalar("binary"); }
  bool string(string_t& s) {
    if (Skipping()) return true;
    switch (Current()) {
      case Target::kText:
        *text_target_ = std::move(s);
        break;
      case Target::kColumn:
        CurTable().Columns.push_back(std::move(s));
        break;
      case Target::kValueType:
        pending_type_ = std::move(s);
        break;
      case Target::kValueText:
        pending_value_ = std::move(s);
        break;
      case Target::kIgnore:
        break;
      default:
        TypeError("string", Expected());
    }
    return AfterScalar();
  }

  bool start_object(std::size_t) {
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    switch (Current()) {
      case Target::kDoc:
        stack_.push_back(Frame::kDoc);
        break;
      case Target::kMeta:
        stack_.push_back(Frame::kMeta);
        break;
      case Target::kTable:
        StartTable();
        stack_.push_back(Frame::kTable);
        break;
      case Target::kValue:
        pending_type_.clear();
        pending_value_.clear();
        stack_.push_back(Frame::kValue);
        break;
      case Target::kIgnore:
        skip_depth_ = 1;
        break;
      default:
        TypeError("object", Expected());
        skip_depth_ = 1;
    }
    target_ = Target::kIgnore;
    return true;
  }

  bool key(string_t& k) {
    if (Skipping()) return true;
    target_ = Target::kIgnore;
    switch (stack_.back()) {
      case Frame::kDoc:
        if (KeyMatches(k, "product")) {
          Text(&doc_->Product, "product");
        } else if (KeyMatches(k, "version")) {
          target_ = Target::kVersion;
          field_ = "version";
        } else if (KeyMatches(k, "exported_at")) {
          Text(&doc_->ExportedAt, "exported_at");
        } else if (KeyMatches(k, "metadata")) {
          target_ = Target::kMeta;
          field_ = "metadata";
        } else if (KeyMatches(k, "tables")) {
          target_ = Target::kTables;
          field_ = "tables";
        }
        break;
      case Frame::kMeta: {
        GameBackupMeta& m = doc_->Metadata;
        if (KeyMatches(k, "name")) {
          Text(&m.Name, "metadata.name");
        } else if (KeyMatches(k, "display_name")) {
          Text(&m.DisplayName, "metadata.display_name");
        } else if (KeyMatches(k, "server")) {
          Text(&m.Server, "metadata.server");
        } else if (KeyMatches(k, "season")) {
          Text(&m.Season, "metadata.season");
        } else if (KeyMatches(k, "state")) {
          Text(&m.State, "metadata.state");
        } else if (KeyMatches(k, "alliance_name")) {
          Text(&m.AllianceName, "metadata.alliance_name");
        }
        break;
      }
      case Frame::kTable:
        if (KeyMatches(k, "name")) {
          table_late_ |= table_rows_seen_;
          Text(&CurTable().Name, "tables.name");
        } else if (KeyMatches(k, "columns")) {
          table_late_ |= table_rows_seen_;
          target_ = Target::kColumns;
          field_ = "tables.columns";
        } else if (KeyMatches(k, "rows")) {
          table_late_ |= table_rows_seen_;
          table_rows_seen_ = true;
          target_ = Target::kRows;
          field_ = "tables.rows";
        }
        break;
      case Frame::kValue:
        if (KeyMatches(k, "type")) {
          target_ = Target::kValueType;
          field_ = "tables.rows.type";
        } else if (KeyMatches(k, "value")) {
          target_ = Target::kValueText;
          field_ = "tables.rows.value";
        }
        break;
      default:
        break;
    }
    return true;
  }

  bool end_object() {
    if (Skipping()) {
      --skip_depth_;
      if (skip_depth_ == 0) return AfterScalar();
      return true;
    }
    if (stack_.back() == Frame::kValue) {
      GameBackupValue v;
      v.Type = BackupTypeFromName(pending_type_);
      v.Value = v.Type == BackupType::kOther ? std::move(pending_type_) : std::move(pending_value_);
      CurTable().Rows.back().push_back(std::move(v));
    }
    const bool table = stack_.back() == Frame::kTable;
    stack_.pop_back();
    if (table && !TableDone()) return false;
    return AfterScalar();
  }

  bool start_array(std::size_t) {
    if (Skipping()) {
      ++skip_depth_;
      return true;
    }
    switch (Current()) {
      case Target::kTables:
        if (!StartTables()) return false;
        stack_.push_back(Frame::kTables);
        break;
      case Target::kColumns:
        CurTable().Columns.clear();
        stack_.push_back(Frame::kColumns);
        break;
      case Target::kRows:
        StartRows();
        stack_.push_back(Frame::kRows);
        break;
      case Target::kRow:
        // A row the listener took lends its room to the next, so that rows read one by one grow once.
        CurTable().Rows.push_back(std::move(spare_row_));
        spare_row_ = {};
        stack_.push_back(Frame::kRow);
        break;
      case Target::kIgnore:
        skip_depth_ = 1;
        break;
      default:
        TypeError("array", Expected());
        skip_depth_ = 1;
    }
    return true;
  }

  bool end_array() {
    if (Skipping()) {
      --skip_depth_;
      if (skip_depth_ == 0) return AfterScalar();
      return true;
    }
    const bool row = stack_.back() == Frame::kRow;
    stack_.pop_back();
    if (row && !RowDone()) return false;
    return AfterScalar();
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    syntax_error_ = what;
    syntax_after_done_ = done_;
    return false;
  }

 private:
  bool Skipping() const { return skip_depth_ > 0; }

  GameBackupTable& CurTable() { return doc_->Tables.back(); }

  bool StartTables() {
    doc_->Tables.clear();
    if (!listener_) return true;
    auto st = listener_->TablesStart();
    return st ? true : Stop(st.error());
  }
  void StartTable() {
    doc_->Tables.emplace_back();
    table_rows_seen_ = table_late_ = false;
    rows_read_ = 0;
  }
  void StartRows() {
    CurTable().Rows.clear();
    rows_read_ = 0;
  }
  // A row is whole: the listener may take it.
  bool RowDone() {
    ++rows_read_;
    if (!listener_) return true;
    auto taken = listener_->Row(CurTable(), CurTable().Rows.back(), rows_read_);
    if (!taken) return Stop(taken.error());
    if (*taken) {
      spare_row_ = std::move(CurTable().Rows.back());
      spare_row_.clear();
      CurTable().Rows.pop_back();
    }
    return true;
  }
  // A table is whole: with a listener it is handed over and forgotten.
  bool TableDone() {
    if (!listener_) return true;
    auto st = listener_->TableEnd(CurTable(), !table_late_);
    doc_->Tables.pop_back();
    if (!st) return Stop(st.error());
    return true;
  }
  bool Stop(common::Error e) {
    stopped_ = std::move(e);
    return false;
  }

  // The target of a value at this point: the member named by the last key, or an element of the array.
  Target Current() const {
    switch (stack_.back()) {
      case Frame::kRoot:
        return Target::kDoc;
      case Frame::kTables:
        return Target::kTable;
      case Frame::kColumns:
        return Target::kColumn;
      case Frame::kRows:
        return Target::kRow;
      case Frame::kRow:
        return Target::kValue;
      default:
        return target_;
    }
  }

  std::string Expected() const {
    switch (Current()) {
      case Target::kDoc:
        return "backup document";
      case Target::kText:
      case Target::kColumn:
      case Target::kValueType:
      case Target::kValueText:
        return "string";
      case Target::kVersion:
        return "integer";
      case Target::kMeta:
      case Target::kTable:
      case Target::kValue:
        return "object";
      default:
        return "array";
    }
  }

  std::string FieldName() const {
    switch (stack_.back()) {
      case Frame::kRoot:
        return "";
      case Frame::kTables:
        return "tables";
      case Frame::kColumns:
        return "tables.columns";
      case Frame::kRows:
        return "tables.rows";
      case Frame::kRow:
        return "tables.rows";
      default:
        return field_;
    }
  }

  void Text(std::string* target, const char* field) {
    target_ = Target::kText;
    text_target_ = target;
    field_ = field;
  }

  void TypeError(const std::string& got, const std::string& want) {
    if (!type_error_.empty()) return;
    std::string field = FieldName();
    type_error_ = field.empty() ? fmt::format("cannot unmarshal {} into {}", got, want)
                                : fmt::format("cannot unmarshal {} into field \"{}\" of type {}", got, field, want);
  }

  bool Scalar(const std::string& kind) {
    if (Skipping()) return true;
    if (Current() != Target::kIgnore) TypeError(kind, Expected());
    return AfterScalar();
  }

  bool AfterScalar() {
    if (stack_.size() == 1 && skip_depth_ == 0) done_ = true;
    return true;
  }

  GameDatabaseBackup* doc_;
  BackupTableListener* listener_;
  std::optional<common::Error> stopped_;
  bool table_rows_seen_ = false;            // the current table had a rows member
  bool table_late_ = false;                 // a name, columns or rows member came after its rows
  size_t rows_read_ = 0;                    // rows of the current table's rows list
  std::vector<GameBackupValue> spare_row_;  // empty, with the room of the last row taken
  std::vector<Frame> stack_;
  Target target_ = Target::kIgnore;
  std::string* text_target_ = nullptr;
  std::string field_;
  std::string pending_type_, pending_value_;
  int skip_depth_ = 0;
  bool done_ = false;
  std::string type_error_;
  std::string syntax_error_;
  bool syntax_after_done_ = false;
};

}  // namespace

namespace {

// A stream read a buffer at a time, handed to the JSON reader as a pair of iterators: the reader then takes
// byte after byte from the buffer without asking the stream for each.
class ChunkedInput {
 public:
  explicit ChunkedInput(std::istream& in) : in_(in), buf_(kChunk) {}

  class Iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    explicit Iterator(ChunkedInput* src = nullptr) : src_(src) {}
    reference operator*() const { return *src_->pos_; }
    Iterator& operator++() {
      ++src_->pos_;
      return *this;
    }
    // Only ever compared with the end, which is reached when the stream has no more.
    bool operator==(const Iterator&) const { return !src_ || !src_->More(); }

   private:
    ChunkedInput* src_;
  };

  Iterator begin() { return Iterator(this); }
  static Iterator end() { return Iterator(); }

 private:
  static constexpr size_t kChunk = 1 << 16;

  bool More() {
    if (pos_ != end_) return true;
    in_.read(buf_.data(), static_cast<std::streamsize>(buf_.size()));
    pos_ = buf_.data();
    end_ = pos_ + in_.gcount();
    return pos_ != end_;
  }

  std::istream& in_;
  std::vector<char> buf_;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
};

// One reading of a document; parse runs the JSON reader over its input with the given handler.
template <typename Parse>
BackupDecodeResult Decode(Parse&& parse, BackupTableListener* listener) {
  BackupDecodeResult res;
  BackupSax sax(&res.doc, listener);
  bool ok = false;
  try {
    ok = parse(&sax);
  } catch (const std::exception& e) {
    res.outcome = BackupDecodeResult::Outcome::kInvalid;
    res.error = e.what();
    return res;
  }
  if (sax.stopped()) {
    res.outcome = BackupDecodeResult::Outcome::kStopped;
    res.error = sax.stopped()->message();
    return res;
  }
  if (!ok && !sax.syntax_after_done()) {
    res.outcome = BackupDecodeResult::Outcome::kInvalid;
    res.error = sax.syntax_error().empty() ? "unexpected end of JSON input" : sax.syntax_error();
    return res;
  }
  // The first value is whole: its own type errors come before any complaint about what follows it.
  if (!sax.type_error().empty()) {
    res.outcome = BackupDecodeResult::Outcome::kInvalid;
    res.error = sax.type_error();
    return res;
  }
  if (!ok) res.outcome = BackupDecodeResult::Outcome::kTrailing;
  return res;
}

// The first reading: rows are dropped as they come, tables only counted.
class ScanListener : public BackupTableListener {
 public:
  explicit ScanListener(BackupScan* scan) : scan_(scan) {}
  common::Status TablesStart() override {
    ++scan_->lists;
    scan_->in_order.clear();
    return common::Ok();
  }
  common::Result<bool> Row(GameBackupTable&, std::vector<GameBackupValue>&, size_t) override { return true; }
  common::Status TableEnd(GameBackupTable&, bool in_order) override {
    scan_->in_order.push_back(in_order);
    return common::Ok();
  }

 private:
  BackupScan* scan_;
};

}  // namespace

BackupDecodeResult DecodeGameDatabaseBackup(std::string_view text) {
  return Decode([&](BackupSax* sax) { return nlohmann::json::sax_parse(text, sax); }, nullptr);
}

BackupDecodeResult DecodeGameDatabaseBackup(std::istream& in, BackupTableListener* listener) {
  ChunkedInput input(in);
  return Decode([&](BackupSax* sax) { return nlohmann::json::sax_parse(input.begin(), input.end(), sax); }, listener);
}

BackupScan ScanGameDatabaseBackup(std::istream& in) {
  BackupScan scan;
  ScanListener listener(&scan);
  scan.head = DecodeGameDatabaseBackup(in, &listener);
  return scan;
}

}  // namespace database
