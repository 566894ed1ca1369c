// The shared frame transaction of an SQLite handle: queued frames, each in a savepoint of one write transaction.
#include <soci/soci.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

using detail::ClosedError;
using detail::kAcquireWait;
using detail::kWriteTurnWait;
using detail::NativeSQLite;
using detail::RunCaught;
using detail::RunGuarded;
using detail::SQLiteError;
using detail::t_turn_holder;
using detail::TxExecutor;
using detail::WriteTurnError;

namespace {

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
  // Rows committed into a file deleted under them are gone: the group's frames are told so, not stored.
  auto st = CheckFile();
  if (st) {
    st = RunGuarded(*group, [](soci::session& x) {
      x << "COMMIT";
      return common::Ok();
    });
  }
  if (!st) {
    LOGF("[db] shared commit of {} frames on {} failed, their rows are not stored: {}", group_frames, describe,
         st.error().message());
    auto undone = RunGuarded(*group, [](soci::session& x) {
      if (sqlite3* db = NativeSQLite(x); db && !sqlite3_get_autocommit(db)) x << "ROLLBACK";
      return common::Ok();
    });
    if (!undone)
      LOGF("[db] rollback after the failed shared commit on {} failed: {}", describe, undone.error().message());
  }
  EndGroupLocked(st);
}

void DB::Impl::EndGroupLocked(const common::Status& outcome) {
  if (!group_finished.empty()) {
    std::vector<Finished> done;
    done.swap(group_finished);
    // A frame that failed keeps its own error; the others share the group's.
    if (!outcome) {
      for (auto& f : done) {
        if (f.outcome) f.outcome = outcome;
      }
    }
    Finish(std::move(done));
  }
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

common::Status DB::GroupTransaction(const std::function<common::Status(Executor&)>& fn, FrameUndo undo) {
  if (impl_->dialect != Dialect::kSQLite) return impl_->MySQLGroupTransaction(fn);
  if (auto ok = impl_->CheckFile(); !ok) return ok;
  if (t_turn_holder == impl_.get()) return common::Fail(WriteTurnError());
  Impl::QueuedFrame frame;
  frame.fn = &fn;
  frame.undo = undo;
  frame.deadline = std::chrono::steady_clock::now() + kWriteTurnWait;
  impl_->AwaitOutcome(frame, [&] { impl_->RunQueue(frame); });
  return std::move(frame.result);
}

void DB::Impl::AwaitOutcome(QueuedFrame& frame, const std::function<void()>& run_queue) {
  std::unique_lock lock(queue_mu);
  queued.push_back(&frame);
  ++frames_waiting;
  while (!frame.done.load(std::memory_order_acquire)) {
    if (!running) {
      running = true;
      lock.unlock();
      run_queue();
      lock.lock();
      continue;
    }
    frame.asleep = true;
    frame.cv.wait(lock);
    frame.asleep = false;
  }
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
    common::Status st = RunFrameLocked(*f->fn, f->undo);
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

common::Status DB::Impl::RunFrameLocked(const std::function<common::Status(Executor&)>& fn, FrameUndo undo,
                                        Finished* job) {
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
  const bool own_savepoint = undo == FrameUndo::kWhole;
  if (own_savepoint) {
    if (auto st = run(kBegin); !st) return st;
  }
  TxExecutor tx(sess, dialect);
  common::Status result = RunCaught(fn, tx);
  if (sqlite3_get_autocommit(native)) {
    // The engine rolled the whole shared transaction back (a full disk, an I/O error).
    LOGF("[db] shared transaction of {} frames on {} was rolled back by the database, their rows are not stored",
         group_frames, describe);
    common::Status lost = result ? common::Fail("transaction was rolled back by the database") : result;
    if (job) {
      group_finished.push_back(std::move(*job));
      job->done = nullptr;
    }
    EndGroupLocked(lost);
    return lost;
  }
  if (own_savepoint) {
    common::Status ended = result ? run(kRelease) : run(kRollBack);
    if (!result) ended = run(kRelease);
    if (result && !ended) result = ended;
  }
  ++group_frames;
  if (job) {
    job->outcome = result;
    group_finished.push_back(std::move(*job));
    job->done = nullptr;
  }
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

}  // namespace sql
