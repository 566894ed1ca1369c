// The shared frame transaction of a MySQL handle: the frames queued while one batch runs share the next
// transaction, each in a savepoint of its own, and learn their outcome once it has committed. Every statement is a
// round trip to the server: rows that can wait share statements across frames.
#include <mysql.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>

#include <algorithm>
#include <optional>
#include <string_view>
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
// The bytes of handed-over frames one group of the writer carries at most.
constexpr size_t kMySQLGroupMaxBytes = size_t{16} << 20;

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

// The executor a frame of a batch runs on. The frame's savepoint is set just before its first statement, so a
// frame that only leaves rows for later (Executor::WriteLater) costs no round trip of its own. Rows left for
// later wait in order until a statement or the commit needs them, then go one statement per kind for all the
// frames that left them. Without deferral they are written at once, each frame's failures its own.
class BatchExecutor : public Executor {
 public:
  BatchExecutor(TxExecutor& tx, soci::session& s, bool defer, bool* gone) : tx_(tx), s_(s), defer_(defer), gone_(gone) {}
  Dialect dialect() const override { return Dialect::kMySQL; }
  bool InTransaction() const override { return true; }
  common::Status Transaction(const std::function<common::Status(Executor&)>& fn) override { return fn(*this); }
  common::Status WithSession(const std::function<common::Status(soci::session&)>& fn) override {
    if (auto st = Prepare(); !st) return st;
    return tx_.WithSession(fn);
  }
  common::Status WriteLater(LaterRows later) override {
    if (!defer_) return Executor::WriteLater(std::move(later));
    pending_.push_back({frame_, std::move(later)});
    return common::Ok();
  }

  GroupState* SharedState() override { return defer_ ? &state_ : nullptr; }

  void StartFrame(size_t frame) {
    frame_ = frame;
    savepoint_ = false;
  }
  bool SentStatements() const { return savepoint_; }
  // A frame that failed leaves none of its rows: those still waiting are dropped, the others rolled back.
  common::Status EndFrame(const common::Status& outcome) {
    if (outcome) return common::Ok();
    std::erase_if(pending_, [this](const Pending& p) { return p.frame == frame_; });
    if (!savepoint_) return common::Ok();
    return Statement(s_, "ROLLBACK TO SAVEPOINT frame", gone_);
  }
  // Every row still waiting, before the commit.
  common::Status Flush() { return FlushUpTo(pending_.size()); }
  // Rows left for later failed: which frame's row it was is unknown.
  const std::optional<common::Error>& WriteFailed() const { return write_failed_; }

 private:
  struct Pending {
    size_t frame;
    LaterRows later;
  };

  // Before the frame's first statement: the rows of the frames before it, its savepoint, then its own rows.
  common::Status Prepare() {
    // Once the server rolled the transaction back, a savepoint or row would go in on its own outside it.
    if (tx_.RolledBack()) return common::Fail(*tx_.RolledBack());
    if (!savepoint_) {
      auto own = std::find_if(pending_.begin(), pending_.end(), [this](const Pending& p) { return p.frame == frame_; });
      if (auto st = FlushUpTo(static_cast<size_t>(own - pending_.begin())); !st) return st;
      if (auto st = Statement(s_, "SAVEPOINT frame", gone_); !st) return st;
      savepoint_ = true;
    }
    return Flush();
  }

  // The table a kind writes: its second word ("insert battle_report"), or the kind itself.
  static std::string_view TableOf(std::string_view kind) {
    const size_t space = kind.find(' ');
    if (space == std::string_view::npos) return kind;
    const size_t end = kind.find(' ', space + 1);
    return kind.substr(space + 1, end == std::string_view::npos ? std::string_view::npos : end - space - 1);
  }

  // Writes of one table keep their order; writes of different tables do not meet, so a kind's rows go together
  // past other tables' rows: one statement per kind and table rather than per frame.
  common::Status FlushUpTo(size_t end) {
    struct Run {
      const Executor::LaterRows* first;
      std::vector<void*> rows;
    };
    std::vector<Run> runs;
    for (size_t k = 0; k < end; ++k) {
      const auto& later = pending_[k].later;
      const std::string_view table = TableOf(later.kind);
      auto last = std::find_if(runs.rbegin(), runs.rend(), [&](const Run& r) { return TableOf(r.first->kind) == table; });
      if (last == runs.rend() || last->first->kind != later.kind) {
        runs.push_back({&later, {}});
        last = runs.rbegin();
      }
      for (const auto& r : later.rows) last->rows.push_back(r.get());
    }
    for (const auto& run : runs) {
      if (auto st = run.first->write(tx_, run.rows); !st) {
        write_failed_ = st.error();
        return st;
      }
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(end));
    return common::Ok();
  }

  TxExecutor& tx_;
  soci::session& s_;
  bool defer_;
  bool* gone_;
  size_t frame_ = 0;
  bool savepoint_ = false;
  std::vector<Pending> pending_;
  std::optional<common::Error> write_failed_;
  GroupState state_;
};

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
  bool defer = true;
  for (int attempt = 1; attempt <= kBatchAttempts;) {
    auto begun = BeginOnPooledSession(shared_from_this(), retry);
    if (!begun) return common::Fail(begun.error());
    Lease& lease = **begun;
    soci::session& sess = *lease;
    TxExecutor tx(sess, dialect);
    bool gone = false;  // the connection itself went
    BatchExecutor frames(tx, sess, defer, &gone);
    results->clear();
    outcome = common::Ok();
    bool lost = false;  // the server ended the transaction under a frame: a deadlock, whatever the frame made of it
    for (size_t i = 0; i < batch.size(); ++i) {
      frames.StartFrame(i);
      common::Status st = RunCaught(*batch[i]->fn, frames);
      if (frames.WriteFailed()) {
        outcome = common::Fail(*frames.WriteFailed());
        break;
      }
      // A deadlock rolls the whole transaction back and drops its savepoints: the rollback to one fails too.
      auto ended = frames.EndFrame(st);
      if (!ended || tx.RolledBack() || (frames.SentStatements() && !ServerInTransaction(sess))) {
        lost = true;
        outcome = st ? common::Fail("transaction was rolled back by the database") : st;
        break;
      }
      results->push_back(std::move(st));
    }
    if (outcome && !lost) outcome = frames.Flush();
    // Rows left for later failed: the batch runs again with every row written at once, so that each frame is told
    // its own failures. A deadlock there is a deadlock.
    bool rewrite = false;
    if (frames.WriteFailed()) {
      lost = lost || tx.RolledBack().has_value();
      rewrite = !lost && defer;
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
    if (dropped) break;
    if (rewrite) {
      defer = false;
      continue;
    }
    if (!(lost || IsLockContention(outcome.error()))) break;
    if (attempt < kBatchAttempts) {
      LOGF("[db] shared transaction of {} frames on {} lost a lock, running it again: {}", batch.size(), describe,
           outcome.error().message());
    }
    ++attempt;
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

void DB::Impl::RunMySQLJobs() {
  // All that waits, up to a group: bounded in frames and in the bytes their rows hold.
  std::vector<FrameJob> taken;
  {
    std::lock_guard lock(hand_mu);
    size_t bytes = 0;
    while (!jobs.empty() && taken.size() < kMySQLGroupMaxFrames &&
           (taken.empty() || bytes + jobs.front().bytes <= kMySQLGroupMaxBytes)) {
      bytes += jobs.front().bytes;
      taken.push_back(std::move(jobs.front()));
      jobs.pop_front();
    }
  }
  frames_waiting -= static_cast<int>(taken.size());
  std::vector<QueuedFrame> frames(taken.size());
  std::vector<QueuedFrame*> batch;
  batch.reserve(taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    frames[i].fn = &taken[i].run;
    batch.push_back(&frames[i]);
  }
  t_batch_runner = this;
  auto results = RunMySQLBatch(batch);
  t_batch_runner = nullptr;
  std::vector<Finished> done;
  done.reserve(taken.size());
  for (size_t i = 0; i < taken.size(); ++i) done.push_back({std::move(taken[i].done), std::move(results[i]), taken[i].bytes});
  Finish(std::move(done));
}

common::Status DB::Impl::MySQLGroupTransaction(const std::function<common::Status(Executor&)>& fn) {
  if (t_batch_runner == this) return common::Fail("a frame's transaction runs on the executor it is given");
  QueuedFrame frame;
  frame.fn = &fn;
  AwaitOutcome(frame, [this] { RunMySQLQueue(); });
  return std::move(frame.result);
}

}  // namespace sql
