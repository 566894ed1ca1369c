// The statements kept prepared on pooled SQLite sessions.
#include "sql/statement_cache.h"

#include <atomic>
#include <mutex>
#include <string>

#include "sql/soci_bind.h"

namespace sql::detail {

namespace {

// A bound on the statements one session keeps: texts differ only by table and row count.
constexpr size_t kMaxCachedStatements = 64;

// The caches of pooled SQLite sessions; an entry goes before its session is freed.
struct CacheRegistry {
  std::mutex mu;
  std::unordered_map<const soci::session*, std::unique_ptr<StatementCache>> by_session;
  // Counts entries gone, so that a thread's last answer is known stale once its session may have been freed.
  std::atomic<uint64_t> forgotten{0};
};

CacheRegistry& Caches() {
  static auto* registry = new CacheRegistry;  // never freed: sessions may be released during exit
  return *registry;
}

// The last session this thread asked for and its cache: a thread runs one session for many statements.
struct LastAsked {
  const soci::session* session = nullptr;
  uint64_t forgotten = 0;
  StatementCache* cache = nullptr;
};
thread_local LastAsked t_last;

}  // namespace

uint64_t StatementKind(std::string_view shape) {
  static std::mutex mu;
  static auto* kinds = new std::unordered_map<std::string, uint64_t>;  // never freed: used during exit
  std::lock_guard lock(mu);
  return kinds->try_emplace(std::string(shape), kinds->size() + 1).first->second;
}

PreparedStatement* StatementCache::Find(const StatementKey& key) {
  auto it = kept_.find(key);
  return it == kept_.end() ? nullptr : &it->second;
}

PreparedStatement& StatementCache::Keep(const StatementKey& key, PreparedStatement p) {
  if (kept_.size() >= kMaxCachedStatements) kept_.clear();
  return kept_.insert_or_assign(key, std::move(p)).first->second;
}

common::Result<sqlite3_stmt*> StatementCache::Reading(sqlite3* db, const std::string& sql) {
  if (auto it = reading_.find(sql); it != reading_.end()) return it->second.native.get();
  auto st = PrepareOneSQLite(db, sql, SQLITE_PREPARE_PERSISTENT);
  if (!st) return common::Fail(st.error());
  if (!*st) return common::Fail("no statement in the text");
  // Texts that differ by more than their values (paging) must not grow the cache without end.
  if (reading_.size() >= kMaxCachedStatements) reading_.clear();
  sqlite3_stmt* raw = st->get();
  reading_.emplace(sql, PreparedStatement{std::move(*st)});
  return raw;
}

StatementCache* CachedStatements(soci::session& s) {
  auto& reg = Caches();
  // The session is this thread's while it runs, so it cannot be forgotten between the check and the use.
  if (t_last.session == &s && t_last.forgotten == reg.forgotten.load(std::memory_order_acquire)) return t_last.cache;
  if (!NativeSQLiteHandle(s)) return nullptr;
  std::lock_guard lock(reg.mu);
  auto& cache = reg.by_session[&s];
  if (!cache) cache = std::make_unique<StatementCache>();
  t_last = {&s, reg.forgotten.load(std::memory_order_relaxed), cache.get()};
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
  reg.forgotten.fetch_add(1, std::memory_order_release);
}

}  // namespace sql::detail
