// The statements kept prepared on pooled SQLite sessions.
#include "sql/statement_cache.h"

#include <mutex>

#include "sql/soci_bind.h"

namespace sql::detail {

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

}  // namespace sql::detail
