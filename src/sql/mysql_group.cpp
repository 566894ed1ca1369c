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

using detail::Lease;
using detail::RunCaught;
using detail::RunGuarded;
using detail::RunOnPooledSession;
using detail::TxExecutor;

namespace {

// A batch that lost its transaction to a deadlock is run again from its start this many times in all.
constexpr int kBatchAttempts = 3;

common::Status Statement(soci::session& s, const char* text) {
  return RunGuarded(s, [text](soci::session& x) {
    x << text;
    return common::Ok();
  });
}

// The handle whose batch this thread runs: a frame that asks for another would wait on itself.
thread_local const DB::Impl* t_batch_runner = nullptr;

bool ServerInTransaction(soci::session& s) {
  auto* be = static_cast<soci::mysql_session_backend*>(s.get_backend());
  return be && be->conn_ && (be->conn_->server_status & SERVER_STATUS_IN_TRANS);
}

}  // namespace

// The outcome of every frame of the batch, or one failure for all of them (their rows are not stored).
std::vector<common::Status> DB::Impl::RunMySQLBatch(const std::vector<QueuedFrame*>& batch) {
  common::Status outcome = common::Ok();
  for (int attempt = 1; attempt <= kBatchAttempts; ++attempt) {
    auto begun = RunOnPooledSession(shared_from_this(), [](soci::session& x) {
      x.begin();
      return common::Ok();
    });
    if (!begun) return std::vector<common::Status>(batch.size(), common::Fail(begun.error()));
    Lease& lease = **begun;
    soci::session& sess = *lease;
    TxExecutor tx(sess, dialect);
    std::vector<common::Status> results;
    outcome = common::Ok();
    bool lost = false;  // the server ended the transaction under a frame: a deadlock, whatever the frame made of it
    for (QueuedFrame* f : batch) {
      if (auto st = Statement(sess, "SAVEPOINT frame"); !st) {
        outcome = st;
        break;
      }
      common::Status st = RunCaught(*f->fn, tx);
      // A deadlock rolls the whole transaction back and drops its savepoints: this statement then fails too.
      auto ended = Statement(sess, st ? "RELEASE SAVEPOINT frame" : "ROLLBACK TO SAVEPOINT frame");
      if (!ended || !ServerInTransaction(sess)) {
        lost = true;
        outcome = st ? common::Fail("transaction was rolled back by the database") : st;
        break;
      }
      results.push_back(std::move(st));
    }
    if (outcome) {
      auto committed = RunGuarded(sess, [](soci::session& x) {
        x.commit();
        return common::Ok();
      });
      if (committed) return results;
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
  LOGF("[db] shared transaction of {} frames on {} outcome, their rows are not stored: {}", batch.size(), describe,
       outcome.error().message());
  return std::vector<common::Status>(batch.size(), outcome);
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
