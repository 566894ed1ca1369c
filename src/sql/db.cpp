// The database handle: opening, naming and closing it, the file it watches, the driver's error texts.
#include "sql/db.h"

#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/log.h"
#include "sql/db_impl.h"
#include "sql/soci_bind.h"

namespace sql {

namespace detail {

common::Error ClosedError() { return common::Error("database is closed"); }

// The driver's own words. SOCI's full text appends the statement and every bound value, which may be megabytes
// of a user's data; that part stays out of every error we hand on.
std::string DriverText(const std::exception& e) {
  if (const auto* soci_error = dynamic_cast<const soci::soci_error*>(&e)) return soci_error->get_error_message();
  return e.what();
}

// MySQL errors carry their number, as callers recognise some by it ("Error 1049: Unknown database ...").
std::string MySQLErrorText(const soci::mysql_soci_error& e) {
  return e.err_num_ ? fmt::format("Error {}: {}", e.err_num_, DriverText(e)) : DriverText(e);
}

sqlite3* NativeSQLite(soci::session& s) { return detail::NativeSQLiteHandle(s); }

}  // namespace detail

namespace {

constexpr std::string_view kFileLost = "database file was deleted or replaced while open: ";

// A quoted value of the MySQL connector's connection text: backslash and quote escaped.
std::string QuoteConnValue(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

bool IsLockContention(const common::Error& err) {
  const std::string& m = err.message();
  for (std::string_view needle : {"database is locked", "database table is locked", "Error 1205:", "Error 1213:"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool IsFileLost(const common::Error& err) { return err.message().starts_with(kFileLost); }

std::string_view DialectName(Dialect d) { return d == Dialect::kSQLite ? "sqlite" : "mysql"; }

std::string QuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  out += '`';
  return out;
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

void DB::Impl::RememberFile() {
  std::error_code ec;
  file_path = std::filesystem::absolute(describe, ec).string();
  struct stat st {};
  if (ec || ::stat(file_path.c_str(), &st) != 0) return;
  watch_file = true;
  file_dev = st.st_dev;
  file_ino = st.st_ino;
}

common::Status DB::Impl::CheckFile() {
  if (!watch_file) return common::Ok();
  struct stat st {};
  if (::stat(file_path.c_str(), &st) == 0) {
    if (st.st_dev == file_dev && st.st_ino == file_ino) {
      if (file_lost.load(std::memory_order_relaxed)) file_lost.store(false);
      return common::Ok();
    }
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return common::Ok();  // can't tell; the statement will say what is wrong
  }
  if (!file_lost.exchange(true)) {
    LOGF(
        "[sqlite] database file {} was deleted or replaced while open; statements on it are refused until that "
        "file is back under its name",
        describe);
  }
  return common::Fail(std::string(kFileLost) + describe);
}

DB::DB(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() { impl_->Close(); }

common::Result<DBPtr> DB::OpenSQLite(const std::string& path, OpenOptions opts) {
  if (path.empty()) return common::Fail("SQLite database path is empty");
  // SQLite counts every allocation under one process-wide mutex unless told not to; the counts are never read
  // here, and that mutex serialises every session's statements. Only possible before the library starts.
  static const int no_memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)no_memstatus;
  // The connector reads its text as key=value pairs; a double-quoted value keeps blanks and '='.
  if (path.find('"') != std::string::npos || path.find('\0') != std::string::npos) {
    return common::Fail("SQLite database path must not contain double quotes or NUL: " + path);
  }
  auto impl = std::make_shared<Impl>();
  impl->dialect = Dialect::kSQLite;
  impl->connect_string = "db=\"" + path + "\"";
  impl->describe = path;
  // Every session of an in-memory database would see a database of its own.
  if (opts.max_sessions == 0 || path == ":memory:") opts.max_sessions = 1;
  impl->opts = std::move(opts);
  auto first = impl->NewSession();
  if (!first) return common::Fail(first.error());
  ++impl->open_count;
  impl->Release(std::move(*first), false);
  if (path != ":memory:") impl->RememberFile();
  return DBPtr(new DB(std::move(impl)));
}

common::Result<DBPtr> DB::OpenMySQL(const MySQLParams& p, OpenOptions opts) {
  for (const std::string* v : {&p.host, &p.user, &p.password, &p.database}) {
    if (v->find('\0') != std::string::npos) return common::Fail("MySQL connection settings must not contain NUL");
  }
  std::string cs = "host=" + QuoteConnValue(p.host) + " port=" + std::to_string(p.port) +
                   " user=" + QuoteConnValue(p.user) + " password=" + QuoteConnValue(p.password) + " charset=utf8mb4";
  if (!p.database.empty()) cs += " db=" + QuoteConnValue(p.database);
  if (p.connect_timeout_s > 0) cs += " connect_timeout=" + std::to_string(p.connect_timeout_s);
  if (p.io_timeout_s > 0) {
    cs += " read_timeout=" + std::to_string(p.io_timeout_s) + " write_timeout=" + std::to_string(p.io_timeout_s);
  }
  auto impl = std::make_shared<Impl>();
  impl->dialect = Dialect::kMySQL;
  impl->connect_string = std::move(cs);
  impl->describe = fmt::format("{}@{}:{}/{}", p.user, p.host, p.port, p.database);
  if (opts.max_sessions == 0) opts.max_sessions = 1;
  impl->opts = std::move(opts);
  auto first = impl->NewSession();
  if (!first) return common::Fail(first.error());
  ++impl->open_count;
  impl->Release(std::move(*first), false);
  return DBPtr(new DB(std::move(impl)));
}

Dialect DB::dialect() const { return impl_->dialect; }
const std::string& DB::Describe() const { return impl_->describe; }

bool DB::IsClosed() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

void DB::Close() { impl_->Close(); }

void closeGormDB(const DBPtr& db) {
  if (db) db->Close();
}

}  // namespace sql
