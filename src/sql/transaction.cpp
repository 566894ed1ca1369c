// Transactions on a pooled session, and the write turn that the writers of an SQLite handle take.
#include <soci/soci.h>
#include <sqlite3.h>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

using detail::BeginOnPooledSession;
using detail::Lease;
using detail::NativeSQLite;
using detail::RunCaught;
using detail::RunGuarded;
using detail::RunOnPooledSession;
using detail::TxExecutor;
using detail::WriteTurn;
using detail::WriteTurnError;

namespace detail {

thread_local const DB::Impl* t_turn_holder = nullptr;

common::Error WriteTurnError() { return common::Error("database is locked: another writer of this handle held it"); }

common::Result<std::unique_ptr<Lease>> BeginOnPooledSession(const std::shared_ptr<DB::Impl>& impl, bool* retry) {
  const bool sqlite = impl->dialect == Dialect::kSQLite;
  auto begun = RunOnPooledSession(impl, [sqlite](soci::session& x) {
    if (sqlite) {
      x << "BEGIN IMMEDIATE";
    } else {
      x.begin();
    }
    return common::Ok();
  });
  if (!begun) *retry = IsLostConnection(begun.error());
  return begun;
}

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

}  // namespace detail

namespace {

// One try of a transaction. *retry: the connection was lost before the commit was sent, so the server rolled it
// back and fn may run again from its start on a fresh connection.
common::Status TransactionOnce(const std::shared_ptr<DB::Impl>& impl,
                               const std::function<common::Status(Executor&)>& fn, bool* retry) {
  *retry = false;
  const bool sqlite = impl->dialect == Dialect::kSQLite;
  auto begun = BeginOnPooledSession(impl, retry);
  if (!begun) return common::Fail(begun.error());
  Lease& lease = **begun;
  soci::session& sess = *lease;
  TxExecutor tx(sess, impl->dialect);
  common::Status result = RunCaught(fn, tx);
  if (result && tx.RolledBack()) result = common::Fail(*tx.RolledBack());
  if (!sqlite && (tx.LostConnection() || (!result && IsLostConnection(result.error())))) {
    lease.Drop();
    *retry = true;
    return result ? common::Fail(*tx.LostConnection()) : result;
  }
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
    if (!sqlite && IsLostConnection(committed.error())) {
      // The server may have committed before the connection went: running fn again could store it twice.
      detail::CountGivenUpWrite();
      LOGF("[db] commit on {} lost its connection, whether it was stored is unknown, {} given up so far: {}",
           impl->describe, GivenUpWrites(), committed.error().message());
      lease.Drop();
      return committed;
    }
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

}  // namespace

common::Status DB::Transaction(const std::function<common::Status(Executor&)>& fn) {
  if (auto ok = impl_->CheckFile(); !ok) return ok;
  Drain();
  WriteTurn turn(*impl_);
  if (turn.Failed()) return common::Fail(WriteTurnError());
  return detail::RetryWrite(*impl_, [&](bool* retry) { return TransactionOnce(impl_, fn, retry); });
}

}  // namespace sql
