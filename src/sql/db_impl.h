#pragma once
// Internal to the database handle: its state, session pool, write turn and the helpers its files share.
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

namespace sql::detail {

inline constexpr auto kRecheckIdleAfter = std::chrono::seconds(10);
inline constexpr auto kAcquireWait = std::chrono::hours(1);
inline constexpr auto kRecentlyGood = std::chrono::seconds(1);
// As long as the sessions' busy time-out: a writer of this handle that waits longer fails as the engine would.
inline constexpr auto kWriteTurnWait = std::chrono::seconds(5);

common::Error ClosedError();

// The driver's own words. SOCI's full text appends the statement and every bound value, which may be megabytes
// of a user's data; that part stays out of every error we hand on.
std::string DriverText(const std::exception& e);

// MySQL errors carry their number, as callers recognise some by it ("Error 1049: Unknown database ...").
std::string MySQLErrorText(const soci::mysql_soci_error& e);

// The connector's and the server's numbers for a connection that is gone: server gone away, lost during
// a query, lost during the handshake, connection killed, the server's idle time-out.
bool IsLostConnectionNumber(unsigned int err_num);

struct PooledSession {
  std::unique_ptr<soci::session> session;
  std::chrono::steady_clock::time_point last_used;
};

sqlite3* NativeSQLite(soci::session& s);

}  // namespace sql::detail

namespace sql {

struct DB::Impl : std::enable_shared_from_this<DB::Impl> {
  Dialect dialect = Dialect::kSQLite;
  std::string connect_string;  // holds the password on MySQL: never logged
  std::string describe;
  OpenOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<detail::PooledSession> idle;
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
    FrameUndo undo = FrameUndo::kWhole;
    std::chrono::steady_clock::time_point deadline;
    common::Status result = common::Ok();
    std::atomic<bool> done{false};  // result is set
    bool asleep = false;            // waits on cv, to be woken when done
    std::condition_variable cv;     // done, or this frame is first in the queue and nobody runs it
  };
  std::mutex queue_mu;
  std::deque<QueuedFrame*> queued;  // guarded by queue_mu, as is running
  bool running = false;             // a frame takes or holds the turn to run the queue

  // Jobs handed to the writer (DB::HandOff). The writer thread runs them in groups; the finisher thread runs their
  // `done` in order once their group has ended. Guarded by hand_mu.
  struct Finished {
    std::function<void(const common::Status&)> done;
    common::Status outcome = common::Ok();
    size_t bytes = 0;
  };
  std::mutex hand_mu;
  std::condition_variable work_cv;    // the writer: jobs to run, or a stop
  std::condition_variable finish_cv;  // the finisher: jobs finished, or the writer gone
  std::condition_variable room_cv;    // submitters and drainers: jobs ended, or a stop
  std::deque<FrameJob> jobs;         // waiting for the writer
  std::deque<Finished> finished;     // waiting for the finisher
  uint64_t handed = 0;               // jobs handed over so far
  uint64_t ended = 0;                // of them, those whose `done` has run
  uint64_t follow_ups = 0;           // of them, those handed over by the writer's or the finisher's thread
  size_t held_bytes = 0;             // of jobs handed over and not yet ended
  bool hand_stop = false;
  bool writer_done = false;          // the writer has left and its last group ended: nothing more will finish
  std::thread writer, finisher;
  // SQLite: the jobs run in the open shared transaction, finished when it ends. Guarded by write_mu.
  std::vector<Finished> group_finished;
  void StartHandOffLocked();
  void WriterLoop();
  void FinisherLoop();
  void RunSQLiteJobs();
  void RunMySQLJobs();
  void Finish(std::vector<Finished> done);
  void DrainHandOff();
  void StopHandOff();

  void CommitGroupLocked();
  void FlushLoop();
  void StopGroup();
  common::Status OpenGroupLocked();
  // The group's session back to the pool, its transaction ended: `outcome` tells the jobs that ran in it.
  void EndGroupLocked(const common::Status& outcome);
  // *job, when given, is finished with the group the frame joined, or left for the caller when it joined none.
  common::Status RunFrameLocked(const std::function<common::Status(Executor&)>& fn, FrameUndo undo,
                                Finished* job = nullptr);
  void RunQueue(QueuedFrame& own);
  // Queues the frame and waits until it is done; run_queue runs when no other frame does.
  void AwaitOutcome(QueuedFrame& frame, const std::function<void()>& run_queue);
  // MySQL: frames queue as on SQLite; the one that finds no batch running runs all queued in one transaction.
  common::Status MySQLGroupTransaction(const std::function<common::Status(Executor&)>& fn);
  void RunMySQLQueue();
  std::vector<common::Status> RunMySQLBatch(const std::vector<QueuedFrame*>& batch);
  common::Status RunMySQLBatchOnce(const std::vector<QueuedFrame*>& batch, std::vector<common::Status>* results,
                                   bool* retry);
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

  void RememberFile();
  // One stat per call: writes into a file that no longer has a name would be lost at the next start.
  common::Status CheckFile();

  void RecheckIdleSessions();
  common::Result<std::unique_ptr<soci::session>> NewSession();
  // Borrows a session, opening one when none is idle and the pool has room; *reused tells which.
  common::Result<std::unique_ptr<soci::session>> Acquire(std::chrono::milliseconds wait_limit, bool* reused = nullptr);
  void Release(std::unique_ptr<soci::session> s, bool broken);
  void Close();
};

}  // namespace sql

namespace sql::detail {

// The handle whose write turn this thread holds: it would wait on itself for another.
extern thread_local const DB::Impl* t_turn_holder;
// The handle whose writer or finisher this thread is: it would wait on itself to drain.
extern thread_local const DB::Impl* t_hand_off_of;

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

common::Error WriteTurnError();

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
                          bool* lost_connection = nullptr);

// Runs fn on a pooled session. A session that lay idle may have been dropped by the server (a restart,
// a KILL, a proxy cut) before fn reached it; then nothing ran, so fn goes once more on a checked or new
// session, and the other idle sessions are checked before their next use. *not_run: no session could be had
// (fn never ran).
common::Result<std::unique_ptr<Lease>> RunOnPooledSession(const std::shared_ptr<DB::Impl>& impl,
                                                          const std::function<common::Status(soci::session&)>& fn,
                                                          bool* not_run = nullptr);

// Begins a transaction on a pooled session (BEGIN IMMEDIATE on SQLite, which takes the write lock up front: a
// deferred transaction that upgrades later can fail with busy). *retry: the connection was lost before it began.
common::Result<std::unique_ptr<Lease>> BeginOnPooledSession(const std::shared_ptr<DB::Impl>& impl, bool* retry);

// Runs a MySQL write: an attempt that fails with a lost connection and says it may be repeated (*retry) waits and
// goes again on a fresh connection, with a growing pause, until kWriteRetryFor has passed; then it is given up,
// counted and logged. SQLite runs the attempt once.
common::Status RetryWrite(DB::Impl& impl, const std::function<common::Status(bool* retry)>& attempt);
void CountGivenUpWrite();

// MySQL: whether the server still holds a transaction open on the session, as of its last answer.
bool ServerInTransaction(soci::session& s);
// MySQL, after a statement failed (an error answer leaves the session's state as it was): whether the server still
// holds the transaction open. A lost deadlock rolls all of it back; a lock wait that timed out may, by setting.
bool StillInTransaction(soci::session& s);

// Statements of an open transaction all run on its one session.
class TxExecutor : public Executor {
 public:
  TxExecutor(soci::session& s, Dialect d) : s_(s), d_(d) {}
  Dialect dialect() const override { return d_; }
  bool InTransaction() const override { return true; }
  common::Status Transaction(const std::function<common::Status(Executor&)>& fn) override { return fn(*this); }
  common::Status WithSession(const std::function<common::Status(soci::session&)>& fn) override {
    // Once the server rolled the transaction back, a statement would run and commit on its own outside it.
    if (ended_) return common::Fail(*ended_);
    bool lost = false;
    auto st = RunGuarded(s_, fn, &lost);
    if (lost && !lost_) lost_ = st.error();
    if (!st && !lost && d_ == Dialect::kMySQL && IsLockContention(st.error()) && !StillInTransaction(s_)) {
      ended_ = st.error();
    }
    return st;
  }
  // A statement found the connection gone: the server rolled the transaction back, whatever fn made of it.
  const std::optional<common::Error>& LostConnection() const { return lost_; }
  // A statement lost a deadlock and the server rolled the whole transaction back, whatever fn made of it.
  const std::optional<common::Error>& RolledBack() const { return ended_; }

 private:
  soci::session& s_;
  Dialect d_;
  std::optional<common::Error> lost_;
  std::optional<common::Error> ended_;
};

// fn's outcome, an exception included.
common::Status RunCaught(const std::function<common::Status(Executor&)>& fn, Executor& tx);

common::Error SQLiteError(sqlite3* db, int rc);

}  // namespace sql::detail
