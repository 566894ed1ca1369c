#include "sql/db.h"

#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/timeutil.h"
#include "sql/scan.h"
#include "sql/soci_bind.h"

namespace sql {

namespace detail {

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

namespace {

// A bound on the statements one session keeps: texts differ only by table and row count.
constexpr size_t kMaxCachedStatements = 64;

// The caches of pooled SQLite sessions; an entry goes before its session is freed.
struct CacheRegistry {
  std::mutex mu;
  std::unordered_map<const soci::session*, std::unique_ptr<StatementCache>> by_session;
};

CacheRegistry& Caches() {
  static auto* registry = new CacheRegistry;  // never freed: sessions may be released during exit
  return *registry;
}

}  // namespace

PreparedStatement* StatementCache::Find(const std::string& sql) {
  auto it = kept_.find(sql);
  return it == kept_.end() ? nullptr : &it->second;
}

PreparedStatement& StatementCache::Keep(const std::string& sql, PreparedStatement p) {
  if (kept_.size() >= kMaxCachedStatements) kept_.clear();
  return kept_.insert_or_assign(sql, std::move(p)).first->second;
}

StatementCache* CachedStatements(soci::session& s) {
  if (!NativeSQLiteHandle(s)) return nullptr;
  auto& reg = Caches();
  std::lock_guard lock(reg.mu);
  auto& cache = reg.by_session[&s];
  if (!cache) cache = std::make_unique<StatementCache>();
  return cache.get();
}

// Finalises the statements kept on a session that is about to be freed.
void ForgetStatements(const soci::session* s) {
  std::unique_ptr<StatementCache> gone;
  auto& reg = Caches();
  std::lock_guard lock(reg.mu);
  auto it = reg.by_session.find(s);
  if (it == reg.by_session.end()) return;
  gone = std::move(it->second);
  reg.by_session.erase(it);
}

__attribute__((no_sanitize("vptr"))) uint64_t MySQLInsertId(soci::session& s) {
  if (!s.get_backend() || s.get_backend_name() != "mysql") return 0;
  auto* be = static_cast<soci::mysql_session_backend*>(s.get_backend());
  return be->conn_ ? mysql_insert_id(be->conn_) : 0;
}

}  // namespace detail

namespace {

constexpr auto kRecheckIdleAfter = std::chrono::seconds(10);

common::Error ClosedError() { return common::Error("database is closed"); }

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

// The connector's and the server's numbers for a connection that is gone: server gone away, lost during
// a query, lost during the handshake, connection killed, the server's idle time-out.
bool IsLostConnection(unsigned int err_num) {
  for (unsigned int n : {2006u, 2013u, 2055u, 1927u, 4031u}) {
    if (err_num == n) return true;
  }
  return false;
}

struct PooledSession {
  std::unique_ptr<soci::session> session;
  std::chrono::steady_clock::time_point last_used;
};

sqlite3* NativeSQLite(soci::session& s) { return detail::NativeSQLiteHandle(s); }

}  // namespace

bool IsLockContention(const common::Error& err) {
  const std::string& m = err.message();
  for (std::string_view needle : {"database is locked", "database table is locked", "Error 1205:", "Error 1213:"}) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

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

struct DB::Impl : std::enable_shared_from_this<DB::Impl> {
  Dialect dialect = Dialect::kSQLite;
  std::string connect_string;  // holds the password on MySQL: never logged
  std::string describe;
  OpenOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<PooledSession> idle;
  size_t open_count = 0;
  // Borrowers blocked in Acquire. A release signals only when someone waits: signalling a condition variable
  // takes its internal lock, which busy workers otherwise queue on for every returned session.
  size_t waiting = 0;
  bool closed = false;
  // SQLite: writers through this handle take turns here; the engine's busy handler would let them sleep
  // while the lock is free.
  std::timed_mutex write_mu;
  // SQLite: the write transaction that frames of GroupTransaction share, on its own session; guarded by
  // write_mu. It commits at kGroupMaxFrames frames, or once kGroupMaxAge old when no frame waits to join it
  // (a burst fills it instead of paying a disk sync every few frames); a flusher commits one left idle.
  std::unique_ptr<soci::session> group;
  // The frame's savepoint statements on the group's session, prepared once per group: a frame runs three.
  std::array<sqlite3_stmt*, 3> savepoints{};
  size_t group_frames = 0;
  std::atomic<bool> group_open{false};
  std::atomic<int> frames_waiting{0};  // frames of GroupTransaction waiting for the write turn
  std::atomic<int64_t> group_opened_ns{0};
  std::mutex flush_mu;
  std::condition_variable flush_cv;
  bool flush_stop = false;
  std::thread flusher;

  // Frames waiting for the write turn. The frame that takes the turn runs those queued behind it too, so the
  // turn passes from frame to frame without waking a thread for each; the others only wait for their outcome.
  struct QueuedFrame {
    const std::function<common::Status(Executor&)>* fn = nullptr;
    std::chrono::steady_clock::time_point deadline;
    common::Status result = common::Ok();
    std::atomic<bool> done{false};  // result is set
    bool asleep = false;            // waits on cv, to be woken when done
    std::condition_variable cv;     // done, or this frame is first in the queue and nobody runs it
  };
  std::mutex queue_mu;
  std::deque<QueuedFrame*> queued;  // guarded by queue_mu, as is running
  bool running = false;             // a frame takes or holds the turn to run the queue

  void CommitGroupLocked();
  void FlushLoop();
  void StopGroup();
  common::Status OpenGroupLocked();
  void EndGroupLocked();  // the group's session back to the pool, its transaction ended
  common::Status RunFrameLocked(const std::function<common::Status(Executor&)>& fn);
  void RunQueue(QueuedFrame& own);
  // MySQL: idle sessions released before this time are checked before use (the server dropped one).
  std::chrono::steady_clock::time_point recheck_released_before{};
  // When a session last came back whole, in steady-clock ticks: an SQLite ping soon after needs no statement.
  std::atomic<int64_t> last_good_return{0};

  // SQLite: the file as first opened, so that its deletion or replacement under us is noticed.
  bool watch_file = false;
  std::string file_path;  // absolute, as SQLite resolved it at open: a later change of folder doesn't move it
  dev_t file_dev = 0;
  ino_t file_ino = 0;
  std::atomic<bool> file_lost{false};

  void RememberFile() {
    std::error_code ec;
    file_path = std::filesystem::absolute(describe, ec).string();
    struct stat st {};
    if (ec || ::stat(file_path.c_str(), &st) != 0) return;
    watch_file = true;
    file_dev = st.st_dev;
    file_ino = st.st_ino;
  }

  // One stat per call: writes into a file that no longer has a name would be lost at the next start.
  common::Status CheckFile() {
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
    return common::Fail("database file was deleted or replaced while open: " + describe);
  }

  void RecheckIdleSessions() {
    std::lock_guard lock(mu);
    recheck_released_before = std::chrono::steady_clock::now();
  }

  common::Result<std::unique_ptr<soci::session>> NewSession() {
    auto s = std::make_unique<soci::session>();
    try {
      if (dialect == Dialect::kSQLite) {
        s->open(detail::SQLiteFactory(), connect_string);
      } else {
        s->open(*soci::factory_mysql(), connect_string);
      }
    } catch (const soci::mysql_soci_error& e) {
      return common::Fail(MySQLErrorText(e));
    } catch (const std::exception& e) {
      return common::Fail(DriverText(e));
    }
    for (const auto& stmt : opts.session_init) {
      try {
        *s << stmt;
      } catch (const std::exception& e) {
        if (opts.on_init_error) opts.on_init_error(stmt, common::Error(DriverText(e)));
      }
    }
    return s;
  }

  // Borrows a session, opening one when none is idle and the pool has room; *reused tells which.
  common::Result<std::unique_ptr<soci::session>> Acquire(std::chrono::milliseconds wait_limit, bool* reused = nullptr) {
    if (reused) *reused = false;
    std::unique_lock lock(mu);
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (true) {
      if (closed) return common::Fail(ClosedError());
      if (!idle.empty()) {
        PooledSession ps = std::move(idle.back());
        idle.pop_back();
        const bool recheck = ps.last_used <= recheck_released_before ||
                             std::chrono::steady_clock::now() - ps.last_used > kRecheckIdleAfter;
        lock.unlock();
        if (dialect == Dialect::kMySQL && recheck) {
          // A server restart leaves idle sessions dead; notice it before handing one out.
          bool alive = false;
          try {
            alive = ps.session->is_connected();
            if (!alive) {
              ps.session->reconnect();
              alive = ps.session->is_connected();
            }
          } catch (const std::exception&) {
            alive = false;
          }
          if (!alive) {
            ps.session.reset();
            lock.lock();
            --open_count;
            cv.notify_one();
            continue;
          }
        }
        if (reused) *reused = true;
        return std::move(ps.session);
      }
      if (open_count < opts.max_sessions) {
        ++open_count;
        lock.unlock();
        auto s = NewSession();
        if (!s) {
          lock.lock();
          --open_count;
          cv.notify_one();
          return common::Fail(s.error());
        }
        return s;
      }
      ++waiting;
      const auto woke = cv.wait_until(lock, deadline);
      --waiting;
      if (woke == std::cv_status::timeout && idle.empty() && !closed && open_count >= opts.max_sessions) {
        return common::Fail("timed out waiting for a database session");
      }
    }
  }

  void Release(std::unique_ptr<soci::session> s, bool broken) {
    std::unique_lock lock(mu);
    const bool wake = waiting > 0;
    if (closed || broken) {
      --open_count;
      lock.unlock();
      detail::ForgetStatements(s.get());
      s.reset();
    } else {
      const auto now = std::chrono::steady_clock::now();
      idle.push_back({std::move(s), now});
      lock.unlock();
      last_good_return.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (wake) cv.notify_one();
  }

  void Close() {
    StopGroup();
    std::vector<PooledSession> to_free;
    {
      std::lock_guard lock(mu);
      closed = true;
      to_free.swap(idle);
      open_count -= to_free.size();
    }
    cv.notify_all();
    for (const auto& ps : to_free) detail::ForgetStatements(ps.session.get());
    to_free.clear();
  }
};

namespace {

constexpr auto kAcquireWait = std::chrono::hours(1);
constexpr auto kRecentlyGood = std::chrono::seconds(1);
// As long as the sessions' busy time-out: a writer of this handle that waits longer fails as the engine would.
constexpr auto kWriteTurnWait = std::chrono::seconds(5);
// How long a frame queued for the write turn checks for its outcome before it sleeps.
constexpr auto kFrameSpin = std::chrono::microseconds(500);

// The handle whose write turn this thread holds: it would wait on itself for another.
thread_local const DB::Impl* t_turn_holder = nullptr;

// The write turn of an SQLite handle, held while one writer runs; MySQL takes none. Unless told otherwise,
// a shared frame transaction still open is committed first, so that this writer's work follows it.
class WriteTurn {
 public:
  explicit WriteTurn(DB::Impl& impl, bool commit_group = true) : impl_(impl) {
    if (impl.dialect != Dialect::kSQLite || t_turn_holder == &impl) return;
    if (!impl.write_mu.try_lock_for(kWriteTurnWait)) return;
    held_ = true;
    t_turn_holder = &impl;
    if (commit_group) impl.CommitGroupLocked();
  }
  ~WriteTurn() {
    if (!held_) return;
    t_turn_holder = nullptr;
    impl_.write_mu.unlock();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
  bool Failed() const { return impl_.dialect == Dialect::kSQLite && !held_; }

 private:
  DB::Impl& impl_;
  bool held_ = false;
};

common::Error WriteTurnError() { return common::Error("database is locked: another writer of this handle held it"); }

// A borrowed session that goes back to its pool, or is dropped when it broke.
class Lease {
 public:
  Lease(std::shared_ptr<DB::Impl> impl, std::unique_ptr<soci::session> s) : impl_(std::move(impl)), s_(std::move(s)) {}
  ~Lease() {
    if (s_) impl_->Release(std::move(s_), broken_);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  soci::session& operator*() { return *s_; }
  void Drop() { broken_ = true; }
  void CheckAfterError() {
    if (impl_->dialect != Dialect::kMySQL) return;
    try {
      broken_ = !s_->is_connected();
    } catch (...) {
      broken_ = true;
    }
  }

 private:
  std::shared_ptr<DB::Impl> impl_;
  std::unique_ptr<soci::session> s_;
  bool broken_ = false;
};

// *lost_connection: the error says the MySQL connection is gone.
common::Status RunGuarded(soci::session& s, const std::function<common::Status(soci::session&)>& fn,
                          bool* lost_connection = nullptr) {
  if (lost_connection) *lost_connection = false;
  try {
    return fn(s);
  } catch (const soci::mysql_soci_error& e) {
    if (lost_connection) *lost_connection = IsLostConnection(e.err_num_);
    return common::Fail(MySQLErrorText(e));
  } catch (const std::exception& e) {
    return common::Fail(DriverText(e));
  } catch (...) {
    return common::Fail("unknown database error");
  }
}

// Statements of an open transaction all run on its one session.
class TxExecutor : public Executor {
 public:
  TxExecutor(soci::session& s, Dialect d) : s_(s), d_(d) {}
  Dialect dialect() const override { return d_; }
  bool InTransaction() const override { return true; }
  common::Status Transaction(const std::function<common::Status(Executor&)>& fn) override { return fn(*this); }
  common::Status WithSession(const std::function<common::Status(soci::session&)>& fn) override {
    return RunGuarded(s_, fn);
  }

 private:
  soci::session& s_;
  Dialect d_;
};

// fn's outcome, an exception included.
common::Status RunCaught(const std::function<common::Status(Executor&)>& fn, Executor& tx) {
  try {
    return fn(tx);
  } catch (const std::exception& e) {
    return common::Fail(DriverText(e));
  } catch (...) {
    return common::Fail("unknown error in transaction");
  }
}

// --- raw statements ---

common::Error SQLiteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return common::Error(msg ? msg : sqlite3_errstr(rc));
}

// Each row as it is read; with one, out holds only the row at hand.
using RowFn = std::function<void(const std::vector<Value>&)>;

// Hands the row just read to each, if any, and lets it go.
void Deliver(Rows& out, const RowFn* each) {
  if (!each) return;
  (*each)(out.rows.back());
  out.rows.pop_back();
}

// Raw statements on SQLite go through sqlite3 itself, so cells keep their stored types.
common::Status SQLiteRun(soci::session& s, std::string_view sql, const std::vector<Value>& args, Rows* out,
                         int64_t* changed, const RowFn* each) {
  sqlite3* db = NativeSQLite(s);
  if (!db) return common::Fail("sqlite session is not open");
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return common::Fail(SQLiteError(db, rc));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return common::Fail("one statement per call");
  }
  if (!st) {
    if (changed) *changed = 0;
    return common::Ok();
  }
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st)) {
    return common::Fail(
        fmt::format("statement expects {} parameters, got {}", sqlite3_bind_parameter_count(st), args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Value& v = args[i];
    switch (v.kind()) {
      case Value::Kind::kNull:
        rc = sqlite3_bind_null(st, idx);
        break;
      case Value::Kind::kInt:
        rc = sqlite3_bind_int64(st, idx, v.int_value());
        break;
      case Value::Kind::kReal:
        rc = sqlite3_bind_double(st, idx, v.real_value());
        break;
      case Value::Kind::kText:
        rc = sqlite3_bind_text64(st, idx, v.text_value().data(), v.text_value().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
    }
    if (rc != SQLITE_OK) return common::Fail(SQLiteError(db, rc));
  }
  int ncol = sqlite3_column_count(st);
  if (out) {
    out->columns.clear();
    for (int c = 0; c < ncol; ++c) out->columns.emplace_back(sqlite3_column_name(st, c));
  }
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (!out) continue;
    auto& row = out->rows.emplace_back();
    row.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(st, c));
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
          int n = sqlite3_column_bytes(st, c);
          row.emplace_back(std::string(p ? p : "", static_cast<size_t>(n)));
          break;
        }
        default:
          row.emplace_back();
          break;
      }
    }
    Deliver(*out, each);
  }
  if (rc != SQLITE_DONE) return common::Fail(SQLiteError(db, rc));
  if (changed) *changed = sqlite3_changes64(db);
  return common::Ok();
}

common::Status SociRun(soci::session& s, std::string_view sql, const std::vector<Value>& args, Rows* out,
                       int64_t* changed, const RowFn* each) {
  detail::Slots slots;
  soci::row row;
  soci::statement st(s);
  detail::BindArgs(st, slots, args);
  if (out) st.exchange(soci::into(row));
  st.alloc();
  st.prepare(detail::ToSociPlaceholders(sql));
  st.define_and_bind();
  bool got = st.execute(out != nullptr);
  if (changed) *changed = st.get_affected_rows();
  if (!out) return common::Ok();
  bool first = true;
  while (got) {
    if (first) {
      out->columns.clear();
      for (size_t c = 0; c < row.size(); ++c) out->columns.push_back(row.get_properties(c).get_name());
      first = false;
    }
    auto& r = out->rows.emplace_back();
    r.reserve(row.size());
    for (size_t c = 0; c < row.size(); ++c) {
      if (row.get_indicator(c) == soci::i_null) {
        r.emplace_back();
        continue;
      }
      switch (row.get_properties(c).get_data_type()) {
        case soci::dt_string:
        case soci::dt_blob:
        case soci::dt_xml:
          r.emplace_back(row.get<std::string>(c));
          break;
        case soci::dt_double:
          r.emplace_back(row.get<double>(c));
          break;
        case soci::dt_integer:
          r.emplace_back(static_cast<int64_t>(row.get<int>(c)));
          break;
        case soci::dt_long_long:
          r.emplace_back(static_cast<int64_t>(row.get<long long>(c)));
          break;
        case soci::dt_unsigned_long_long:
          r.emplace_back(static_cast<int64_t>(row.get<unsigned long long>(c)));
          break;
        case soci::dt_date:
          r.emplace_back(common::FormatDateTime(row.get<std::tm>(c)));
          break;
      }
    }
    Deliver(*out, each);
    got = st.fetch();
  }
  return common::Ok();
}

common::Status RunRaw(Executor& ex, std::string_view sql, const std::vector<Value>& args, Rows* out, int64_t* changed,
                      const RowFn* each = nullptr) {
  bool sqlite = ex.IsSQLite();
  auto run = [&](soci::session& s) {
    return sqlite ? SQLiteRun(s, sql, args, out, changed, each) : SociRun(s, sql, args, out, changed, each);
  };
  return out ? ex.WithSession(run) : ex.WithWriteSession(run);
}

}  // namespace

common::Result<int64_t> Executor::Exec(std::string_view sql, const std::vector<Value>& args) {
  int64_t changed = 0;
  auto st = RunRaw(*this, sql, args, nullptr, &changed);
  if (!st) return common::Fail(st.error());
  return changed;
}

common::Result<Rows> Executor::Raw(std::string_view sql, const std::vector<Value>& args) {
  Rows rows;
  auto st = RunRaw(*this, sql, args, &rows, nullptr);
  if (!st) return common::Fail(st.error());
  return rows;
}

common::Status Scan(Executor& ex, std::string_view sql, const std::vector<Value>& args, const RowFn& on_row) {
  Rows one;
  return RunRaw(ex, sql, args, &one, nullptr, &on_row);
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

namespace {

// Runs fn on a pooled session. A session that lay idle may have been dropped by the server (a restart,
// a KILL, a proxy cut) before fn reached it; then nothing ran, so fn goes once more on a checked or new
// session, and the other idle sessions are checked before their next use.
common::Result<std::unique_ptr<Lease>> RunOnPooledSession(const std::shared_ptr<DB::Impl>& impl,
                                                          const std::function<common::Status(soci::session&)>& fn) {
  for (int attempt = 1;; ++attempt) {
    bool reused = false;
    auto s = impl->Acquire(kAcquireWait, &reused);
    if (!s) return common::Fail(s.error());
    auto lease = std::make_unique<Lease>(impl, std::move(*s));
    bool lost = false;
    auto st = RunGuarded(**lease, fn, &lost);
    if (st) return lease;
    if (lost && reused && attempt == 1) {
      lease->Drop();
      impl->RecheckIdleSessions();
      LOGF("[db] pooled session of {} was dropped by the server, retrying on another: {}", impl->describe,
           st.error().message());
      continue;
    }
    lease->CheckAfterError();
    return common::Fail(st.error());
  }
}

}  // namespace

namespace {

common::Status RunOnce(const std::shared_ptr<DB::Impl>& impl, const std::function<common::Status(soci::session&)>& fn) {
  if (auto ok = impl->CheckFile(); !ok) return ok;
  auto lease = RunOnPooledSession(impl, fn);
  if (!lease) return common::Fail(lease.error());
  return common::Ok();
}

int64_t SteadyNowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

bool GroupAged(const DB::Impl& impl) {
  return SteadyNowNs() - impl.group_opened_ns.load() >= std::chrono::nanoseconds(kGroupMaxAge).count();
}

bool GroupDue(const DB::Impl& impl) {
  return impl.group_frames >= kGroupMaxFrames || (impl.frames_waiting.load() == 0 && GroupAged(impl));
}

}  // namespace

void DB::Impl::CommitGroupLocked() {
  if (!group) return;
  auto st = RunGuarded(*group, [](soci::session& x) {
    x << "COMMIT";
    return common::Ok();
  });
  if (!st) {
    LOGF("[db] shared commit of {} frames on {} failed, their rows are not stored: {}", group_frames, describe,
         st.error().message());
    (void)RunGuarded(*group, [](soci::session& x) {
      if (sqlite3* db = NativeSQLite(x); db && !sqlite3_get_autocommit(db)) x << "ROLLBACK";
      return common::Ok();
    });
  }
  EndGroupLocked();
}

void DB::Impl::EndGroupLocked() {
  group_frames = 0;
  group_open.store(false);
  for (sqlite3_stmt*& st : savepoints) {
    sqlite3_finalize(st);
    st = nullptr;
  }
  if (sqlite3* db = NativeSQLite(*group)) sqlite3_exec(db, "PRAGMA temp_store = DEFAULT", nullptr, nullptr, nullptr);
  Release(std::move(group), false);
}

void DB::Impl::FlushLoop() {
  std::unique_lock lock(flush_mu);
  while (!flush_stop) {
    if (!group_open.load()) {
      flush_cv.wait(lock);
      continue;
    }
    const auto due = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(group_opened_ns.load())) +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(kGroupMaxAge);
    if (std::chrono::steady_clock::now() < due) {
      flush_cv.wait_until(lock, due);
      continue;
    }
    lock.unlock();
    bool waited = false;
    if (write_mu.try_lock_for(kGroupMaxAge)) {
      t_turn_holder = this;
      if (GroupDue(*this)) {
        CommitGroupLocked();
      } else {
        waited = true;  // frames are joining: the last of them commits
      }
      t_turn_holder = nullptr;
      write_mu.unlock();
    }
    lock.lock();
    if (waited) flush_cv.wait_for(lock, kGroupMaxAge);
  }
}

void DB::Impl::StopGroup() {
  {
    std::lock_guard lock(flush_mu);
    flush_stop = true;
  }
  flush_cv.notify_all();
  if (flusher.joinable() && flusher.get_id() != std::this_thread::get_id()) flusher.join();
  if (dialect != Dialect::kSQLite || t_turn_holder == this) return;
  if (!write_mu.try_lock_for(kWriteTurnWait)) return;
  CommitGroupLocked();
  write_mu.unlock();
}

common::Status DB::WithSession(const std::function<common::Status(soci::session&)>& fn) {
  // A reader of this handle sees every frame written through it before.
  if (impl_->group_open.load() && t_turn_holder != impl_.get()) {
    WriteTurn turn(*impl_);
    return RunOnce(impl_, fn);
  }
  return RunOnce(impl_, fn);
}

common::Status DB::WithWriteSession(const std::function<common::Status(soci::session&)>& fn) {
  WriteTurn turn(*impl_);
  if (turn.Failed()) return common::Fail(WriteTurnError());
  return RunOnce(impl_, fn);
}

common::Status DB::GroupTransaction(const std::function<common::Status(Executor&)>& fn) {
  if (impl_->dialect != Dialect::kSQLite) return Transaction(fn);
  if (auto ok = impl_->CheckFile(); !ok) return ok;
  if (t_turn_holder == impl_.get()) return common::Fail(WriteTurnError());
  Impl& im = *impl_;
  Impl::QueuedFrame frame;
  frame.fn = &fn;
  frame.deadline = std::chrono::steady_clock::now() + kWriteTurnWait;
  std::unique_lock lock(im.queue_mu);
  im.queued.push_back(&frame);
  ++im.frames_waiting;
  bool spun = false;
  while (!frame.done.load(std::memory_order_acquire)) {
    if (!im.running) {
      im.running = true;
      lock.unlock();
      im.RunQueue(frame);
      lock.lock();
      continue;
    }
    if (!spun) {
      // A frame a few places back is done within a few frames' time: waking it would cost the turn's holder
      // a system call per frame.
      spun = true;
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kFrameSpin;
      while (!frame.done.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      continue;
    }
    frame.asleep = true;
    frame.cv.wait(lock);
    frame.asleep = false;
  }
  return std::move(frame.result);
}

void DB::Impl::RunQueue(QueuedFrame& own) {
  const bool turn = write_mu.try_lock_until(own.deadline);
  std::unique_lock lock(queue_mu);
  if (!turn) {
    // Only this frame gives up; the next one tries for the turn until its own deadline.
    queued.erase(std::find(queued.begin(), queued.end(), &own));
    --frames_waiting;
    own.result = common::Fail(WriteTurnError());
    own.done.store(true, std::memory_order_release);
    running = false;
    if (!queued.empty()) queued.front()->cv.notify_one();
    return;
  }
  t_turn_holder = this;
  // At most a group's worth per turn: other writers of the handle wait for it too.
  for (size_t ran = 0; !queued.empty() && ran < kGroupMaxFrames; ++ran) {
    QueuedFrame* f = queued.front();
    queued.pop_front();
    --frames_waiting;
    lock.unlock();
    common::Status st = RunFrameLocked(*f->fn);
    lock.lock();
    f->result = std::move(st);
    f->done.store(true, std::memory_order_release);
    if (f->asleep) f->cv.notify_one();
  }
  running = false;
  if (!queued.empty()) queued.front()->cv.notify_one();
  lock.unlock();
  t_turn_holder = nullptr;
  write_mu.unlock();
}

common::Status DB::Impl::RunFrameLocked(const std::function<common::Status(Executor&)>& fn) {
  if (auto st = OpenGroupLocked(); !st) return st;
  soci::session& sess = *group;
  // Savepoints run through the engine itself, each statement prepared once for the group.
  sqlite3* native = NativeSQLite(sess);
  enum Savepoint { kBegin, kRelease, kRollBack };
  auto run = [this, native](Savepoint which) -> common::Status {
    static constexpr const char* kText[] = {"SAVEPOINT frame", "RELEASE frame", "ROLLBACK TO frame"};
    sqlite3_stmt*& st = savepoints[which];
    int rc = st ? SQLITE_OK : sqlite3_prepare_v2(native, kText[which], -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      sqlite3_reset(st);
      if (rc == SQLITE_DONE) return common::Ok();
    }
    return common::Fail(SQLiteError(native, rc));
  };
  if (auto st = run(kBegin); !st) return st;
  TxExecutor tx(sess, dialect);
  common::Status result = RunCaught(fn, tx);
  if (sqlite3_get_autocommit(native)) {
    // The engine rolled the whole shared transaction back (a full disk, an I/O error).
    LOGF("[db] shared transaction of {} frames on {} was rolled back by the database, their rows are not stored",
         group_frames, describe);
    EndGroupLocked();
    return result ? common::Fail("transaction was rolled back by the database") : result;
  }
  common::Status ended = result ? run(kRelease) : run(kRollBack);
  if (!result) ended = run(kRelease);
  if (result && !ended) result = ended;
  ++group_frames;
  if (GroupDue(*this)) CommitGroupLocked();
  return result;
}

common::Status DB::Impl::OpenGroupLocked() {
  if (group) return common::Ok();
  {
    std::lock_guard lock(flush_mu);
    if (flush_stop) return common::Fail(ClosedError());
  }
  auto s = Acquire(kAcquireWait);
  if (!s) return common::Fail(s.error());
  // Each frame's savepoint copies the pages it first touches (one per index of a battle report) into the
  // statement journal; past 64 KiB that journal would move to a temporary file and every later frame of the
  // group would write its pages there. A frame's pages are few: keep them in memory while the group is open.
  auto begun = RunGuarded(**s, [](soci::session& x) {
    if (sqlite3* db = NativeSQLite(x)) sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    x << "BEGIN IMMEDIATE";
    return common::Ok();
  });
  if (!begun) {
    if (sqlite3* db = NativeSQLite(**s)) sqlite3_exec(db, "PRAGMA temp_store = DEFAULT", nullptr, nullptr, nullptr);
    Release(std::move(*s), false);
    return begun;
  }
  group = std::move(*s);
  group_frames = 0;
  group_opened_ns.store(SteadyNowNs());
  {
    std::lock_guard lock(flush_mu);
    group_open.store(true);
    if (!flusher.joinable()) flusher = std::thread([this] { FlushLoop(); });
  }
  flush_cv.notify_one();
  return common::Ok();
}

common::Status DB::Transaction(const std::function<common::Status(Executor&)>& fn) {
  if (auto ok = impl_->CheckFile(); !ok) return ok;
  WriteTurn turn(*impl_);
  if (turn.Failed()) return common::Fail(WriteTurnError());
  const bool sqlite = impl_->dialect == Dialect::kSQLite;
  // Only the start is retried on a dropped session: once a statement of fn ran, a lost connection
  // fails the transaction.
  auto begun = RunOnPooledSession(impl_, [&](soci::session& x) {
    if (sqlite) {
      // Take the write lock up front: a deferred transaction that upgrades later can fail with busy.
      x << "BEGIN IMMEDIATE";
    } else {
      x.begin();
    }
    return common::Ok();
  });
  if (!begun) return common::Fail(begun.error());
  Lease& lease = **begun;
  soci::session& sess = *lease;
  TxExecutor tx(sess, impl_->dialect);
  common::Status result = RunCaught(fn, tx);
  if (result) {
    auto committed = RunGuarded(sess, [&](soci::session& x) {
      if (sqlite) {
        x << "COMMIT";
      } else {
        x.commit();
      }
      return common::Ok();
    });
    if (committed) return result;
    result = committed;
  }
  auto rolled = RunGuarded(sess, [&](soci::session& x) {
    if (sqlite) {
      if (sqlite3* db = NativeSQLite(x); db && !sqlite3_get_autocommit(db)) x << "ROLLBACK";
    } else {
      x.rollback();
    }
    return common::Ok();
  });
  if (!rolled) lease.CheckAfterError();
  return result;
}

namespace {

// Ping helpers outlive a timed-out Ping; exit waits a little for them, so none logs or touches the
// client library while static objects are torn down.
class PingHelpers {
 public:
  static PingHelpers& Get() {
    static PingHelpers helpers;
    return helpers;
  }
  // The logger is made first so that it is torn down after the wait below.
  PingHelpers() { (void)common::Logger(); }
  ~PingHelpers() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [this] { return running_ == 0; });
  }
  void Started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Finished() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

common::Status DB::Ping(std::chrono::milliseconds timeout) {
  if (IsClosed()) return common::Fail(ClosedError());
  if (impl_->dialect == Dialect::kSQLite) {
    if (auto ok = impl_->CheckFile(); !ok) return ok;
    // A local file can't stop answering; only a full pool can make us wait, and a session that came back
    // within the last second says it doesn't.
    const auto returned = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(impl_->last_good_return.load(std::memory_order_relaxed)));
    if (std::chrono::steady_clock::now() - returned < kRecentlyGood) return common::Ok();
    auto s = impl_->Acquire(timeout);
    if (!s) return common::Fail(s.error());
    Lease lease(impl_, std::move(*s));
    return RunGuarded(*lease, [](soci::session& x) {
      int one = 0;
      x << "SELECT 1", soci::into(one);
      return common::Ok();
    });
  }
  // The query runs on a helper thread so that a server that stopped answering can't hold us past
  // the deadline; the helper keeps the pool alive until it finishes.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto fut = done->get_future();
  auto self = shared_from_this();
  auto& helpers = PingHelpers::Get();
  helpers.Started();
  std::thread([self, done, &helpers]() mutable {
    auto st = self->WithSession([](soci::session& s) {
      int one = 0;
      s << "SELECT 1", soci::into(one);
      return common::Ok();
    });
    done->set_value(std::move(st));
    self.reset();  // a last owner closes the pool here, before exit may go on
    helpers.Finished();
  }).detach();
  if (fut.wait_for(timeout) != std::future_status::ready) {
    return common::Fail(fmt::format("ping timed out after {}ms", timeout.count()));
  }
  return fut.get();
}

common::Status pingGormDB(const DBPtr& db) {
  if (!db) return common::Fail("database is not open");
  return db->Ping(std::chrono::seconds(2));
}

void closeGormDB(const DBPtr& db) {
  if (db) db->Close();
}

}  // namespace sql
