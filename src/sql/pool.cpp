// The handle's pool of sessions: opening, borrowing and returning them, and running work on a pooled one.
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <chrono>
#include <mutex>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"
#include "sql/soci_bind.h"
#include "sql/statement_cache.h"

namespace sql {

using detail::ClosedError;
using detail::DriverText;
using detail::kRecheckIdleAfter;
using detail::MySQLErrorText;
using detail::PooledSession;
using detail::RunOnPooledSession;
using detail::t_turn_holder;
using detail::WriteTurn;
using detail::WriteTurnError;

namespace detail {

// *lost_connection: the error says the MySQL connection is gone.
common::Status RunGuarded(soci::session& s, const std::function<common::Status(soci::session&)>& fn,
                          bool* lost_connection) {
  if (lost_connection) *lost_connection = false;
  try {
    return fn(s);
  } catch (const soci::mysql_soci_error& e) {
    if (lost_connection) *lost_connection = IsLostConnectionNumber(e.err_num_);
    return common::Fail(MySQLErrorText(e));
  } catch (const std::exception& e) {
    return common::Fail(DriverText(e));
  } catch (...) {
    return common::Fail("unknown database error");
  }
}

common::Result<std::unique_ptr<Lease>> RunOnPooledSession(const std::shared_ptr<DB::Impl>& impl,
                                                          const std::function<common::Status(soci::session&)>& fn,
                                                          bool* not_run) {
  if (not_run) *not_run = false;
  for (int attempt = 1;; ++attempt) {
    bool reused = false;
    auto s = impl->Acquire(kAcquireWait, &reused);
    if (!s) {
      if (not_run) *not_run = true;
      return common::Fail(s.error());
    }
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

}  // namespace detail

void DB::Impl::RecheckIdleSessions() {
  std::lock_guard lock(mu);
  recheck_released_before = std::chrono::steady_clock::now();
}

common::Result<std::unique_ptr<soci::session>> DB::Impl::NewSession() {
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

common::Result<std::unique_ptr<soci::session>> DB::Impl::Acquire(std::chrono::milliseconds wait_limit, bool* reused) {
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

void DB::Impl::Release(std::unique_ptr<soci::session> s, bool broken) {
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

void DB::Impl::Close() {
  // Jobs handed over are stored (or fail, each with its outcome) before the handle refuses work.
  StopHandOff();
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

namespace {

common::Status RunOnce(const std::shared_ptr<DB::Impl>& impl, const std::function<common::Status(soci::session&)>& fn,
                       bool* not_run = nullptr) {
  if (auto ok = impl->CheckFile(); !ok) return ok;
  auto lease = RunOnPooledSession(impl, fn, not_run);
  if (!lease) return common::Fail(lease.error());
  return common::Ok();
}

}  // namespace

common::Status DB::WithSession(const std::function<common::Status(soci::session&)>& fn) {
  Drain();
  // A reader of this handle sees every frame written through it before.
  if (impl_->group_open.load() && t_turn_holder != impl_.get()) {
    WriteTurn turn(*impl_);
    return RunOnce(impl_, fn);
  }
  return RunOnce(impl_, fn);
}

common::Status DB::WithWriteSession(const std::function<common::Status(soci::session&)>& fn) {
  Drain();
  WriteTurn turn(*impl_);
  if (turn.Failed()) return common::Fail(WriteTurnError());
  // A statement is repeated only when it never reached a server: one lost on its way back may have run.
  return detail::RetryWrite(*impl_, [&](bool* retry) {
    bool not_run = false;
    auto st = RunOnce(impl_, fn, &not_run);
    *retry = !st && not_run && IsLostConnection(st.error());
    return st;
  });
}

void DB::RecheckSessions() { impl_->RecheckIdleSessions(); }

}  // namespace sql
