// The shared frame transaction of a MySQL handle: the frames queued while one batch runs share the next
// transaction, each in a savepoint of its own, and learn their outcome once it has committed.
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

using detail::BeginOnPooledSession;
using detail::Lease;
using detail::RunCaught;
using detail::RunGuarded;
using detail::ServerInTransaction;
using detail::TxExecutor;

namespace {

// A batch that lost its transaction to a deadlock is run again from its start this many times in all.
constexpr int kBatchAttempts = 3;

// *lost: set when the statement found the connection gone, left as it was otherwise.
common::Status Statement(soci::session& s, const char* text, bool* lost) {
  bool gone = false;
  auto st = RunGuarded(
      s,
      [text](soci::session& x) {
        x << text;
        return common::Ok();
      },
      &gone);
  if (gone) *lost = true;
  return st;
}

// The handle whose batch this thread runs: a frame that asks for another would wait on itself.
thread_local const DB::Impl* t_batch_runner = nullptr;

}  // namespace

namespace detail {

bool ServerInTransaction(soci::session& s) {
  auto* be = static_cast<soci::mysql_session_backend*>(s.get_backend());
  return be && be->conn_ && (be->conn_->server_status & SERVER_STATUS_IN_TRANS);
}

bool StillInTransaction(soci::session& s) {
  auto st = RunGuarded(s, [](soci::session& x) {
    x << "DO 0";
    return common::Ok();
  });
  return st && ServerInTransaction(s);
}

}  // namespace detail

// One try of the batch, a deadlock's reruns included: the outcome of every frame in *results, or one failure for
// all of them (their rows are not stored). *retry: the connection was lost before the commit was sent, so the
// server rolled the batch back and it may run again on a fresh connection.
common::Status DB::Impl::RunMySQLBatchOnce(const std::vector<QueuedFrame*>& batch, std::vector<common::Status>* results,
                                           bool* retry) {
  *retry = false;
  common::Status outcome = common::Ok();
  for (int attempt = 1; attempt <= kBatchAttempts; ++attempt) {
    auto begun = BeginOnPooledSession(shared_from_this(), retry);
    if (!begun) return common::Fail(begun.error());
    Lease& lease = **begun;
    soci::session& sess = *lease;
    TxExecutor tx(sess, dialect);
    results->clear();
    outcome = common::Ok();
    bool lost = false;  // the server ended the transaction under a frame: a deadlock, whatever the frame made of it
    bool gone = false;  // the connection itself went
    for (QueuedFrame* f : batch) {
      if (auto st = Statement(sess, "SAVEPOINT frame", &gone); !st) {
        outcome = st;
        break;
      }
      common::Status st = RunCaught(*f->fn, tx);
      // A deadlock rolls the whole transaction back and drops its savepoints: this statement then fails too.
      auto ended = Statement(sess, st ? "RELEASE SAVEPOINT frame" : "ROLLBACK TO SAVEPOINT frame", &gone);
      if (!ended || !ServerInTransaction(sess)) {
        lost = true;
        outcome = st ? common::Fail("transaction was rolled back by the database") : st;
        break;
      }
      results->push_back(std::move(st));
    }
    if (gone || tx.LostConnection()) {
      lease.Drop();
      *retry = true;
      if (!outcome) return outcome;
      return tx.LostConnection() ? common::Fail(*tx.LostConnection()) : common::Fail("connection lost");
    }
    if (outcome) {
      auto committed = RunGuarded(sess, [](soci::session& x) {
        x.commit();
        return common::Ok();
      });
      if (committed) return common::Ok();
      if (IsLostConnection(committed.error())) {
        // The server may have committed before the connection went: running the batch again could store it twice.
        detail::CountGivenUpWrite();
        LOGF("[db] commit of {} frames on {} lost its connection, whether they were stored is unknown, {} given up "
             "so far: {}",
             batch.size(), describe, GivenUpWrites(), committed.error().message());
        lease.Drop();
        return committed;
      }
      outcome = committed;
    }
    if (!RunGuarded(sess, [](soci::session& x) {
          x.rollback();
          return common::Ok();
        })) {
      lease.CheckAfterError();
    }
    bool dropped = false;
    try {
      dropped = !sess.is_connected();
    } catch (...) {
      dropped = true;
    }
    if (dropped || !(lost || IsLockContention(outcome.error()))) break;
    if (attempt < kBatchAttempts) {
      LOGF("[db] shared transaction of {} frames on {} lost a lock, running it again: {}", batch.size(), describe,
           outcome.error().message());
    }
  }
  return outcome;
}

// The outcome of every frame of the batch, or one failure for all of them (their rows are not stored).
std::vector<common::Status> DB::Impl::RunMySQLBatch(const std::vector<QueuedFrame*>& batch) {
  std::vector<common::Status> results;
  auto st = detail::RetryWrite(*this, [&](bool* retry) { return RunMySQLBatchOnce(batch, &results, retry); });
  if (st) return results;
  LOGF("[db] shared transaction of {} frames on {} failed, their rows are not stored: {}", batch.size(), describe,
       st.error().message());
  return std::vector<common::Status>(batch.size(), st);
}

void DB::Impl::RunMySQLQueue() {
  std::unique_lock lock(queue_mu);
  std::vector<QueuedFrame*> batch;
  while (!queued.empty() && batch.size() < kGroupMaxFrames) {
    batch.push_back(queued.front());
    queued.pop_front();
    --frames_waiting;
  }
  lock.unlock();
  t_batch_runner = this;
  auto results = RunMySQLBatch(batch);
  t_batch_runner = nullptr;
  lock.lock();
  for (size_t i = 0; i < batch.size(); ++i) {
    batch[i]->result = std::move(results[i]);
    batch[i]->done.store(true, std::memory_order_release);
    if (batch[i]->asleep) batch[i]->cv.notify_one();
  }
  running = false;
  if (!queued.empty()) queued.front()->cv.notify_one();
}

common::Status DB::Impl::MySQLGroupTransaction(const std::function<common::Status(Executor&)>& fn) {
  if (t_batch_runner == this) return common::Fail("a frame's transaction runs on the executor it is given");
  QueuedFrame frame;
  frame.fn = &fn;
  AwaitOutcome(frame, [this] { RunMySQLQueue(); });
  return std::move(frame.result);
}

}  // namespace sql
