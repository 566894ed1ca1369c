// Frames handed to a handle's writer: one thread runs them in groups as large as its queue, another tells each
// frame its outcome once its group has ended, in the order they were handed over. The frames' threads go on at
// once; a full queue makes them wait.
#include <algorithm>
#include <exception>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

namespace detail {
thread_local const DB::Impl* t_hand_off_of = nullptr;
}  // namespace detail

using detail::ClosedError;
using detail::kWriteTurnWait;
using detail::t_hand_off_of;
using detail::t_turn_holder;
using detail::WriteTurnError;

namespace {

void JoinOrLeave(std::thread& t) {
  if (!t.joinable()) return;
  // The thread itself let the handle go: it ends on its own once its work is done.
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
    return;
  }
  t.join();
}

}  // namespace

void DB::HandOff(FrameJob job) {
  Impl& impl = *impl_;
  std::unique_lock lock(impl.hand_mu);
  // The writer's and the finisher's own jobs never wait for room: they are what makes it.
  if (t_hand_off_of != &impl) {
    impl.room_cv.wait(lock, [&] {
      const uint64_t held = impl.handed - impl.ended;
      return impl.hand_stop || held == 0 ||
             (held < kHandOffMaxJobs && impl.held_bytes + job.bytes <= kHandOffMaxBytes);
    });
  }
  if (impl.hand_stop) {
    lock.unlock();
    if (job.done) job.done(common::Fail(ClosedError()));
    return;
  }
  // A job with nothing to run is told once the jobs before it have ended.
  if (!job.run) {
    job.run = [](Executor&) { return common::Ok(); };
    job.undo = FrameUndo::kEachStatement;
  }
  impl.StartHandOffLocked();
  ++impl.handed;
  if (t_hand_off_of == &impl) ++impl.follow_ups;
  impl.held_bytes += job.bytes;
  impl.jobs.push_back(std::move(job));
  ++impl.frames_waiting;
  lock.unlock();
  impl.work_cv.notify_one();
}

void DB::Drain() { impl_->DrainHandOff(); }

void DB::Impl::DrainHandOff() {
  if (t_hand_off_of == this || t_turn_holder == this) return;
  std::unique_lock lock(hand_mu);
  // A job's follow-ups (handed over by its `done`) are part of it: wait for those too.
  for (uint64_t seen = ~uint64_t{0}; seen != follow_ups;) {
    seen = follow_ups;
    const uint64_t target = handed;
    room_cv.wait(lock, [&] { return ended >= target; });
  }
}

void DB::Impl::StartHandOffLocked() {
  if (writer.joinable()) return;
  auto self = shared_from_this();
  writer = std::thread([self] { self->WriterLoop(); });
  finisher = std::thread([self] { self->FinisherLoop(); });
}

void DB::Impl::WriterLoop() {
  t_hand_off_of = this;
  for (;;) {
    {
      std::unique_lock lock(hand_mu);
      work_cv.wait(lock, [&] { return !jobs.empty() || hand_stop; });
      if (jobs.empty()) return;
    }
    if (dialect == Dialect::kSQLite) {
      RunSQLiteJobs();
    } else {
      RunMySQLJobs();
    }
  }
}

void DB::Impl::RunSQLiteJobs() {
  const bool turn = write_mu.try_lock_for(kWriteTurnWait);
  // At most a group's worth per turn: other writers of the handle wait for it too. Taken at once: the callers
  // queue on the same lock.
  std::vector<FrameJob> batch;
  {
    std::lock_guard lock(hand_mu);
    const auto n = static_cast<std::ptrdiff_t>(std::min(jobs.size(), turn ? kGroupMaxFrames : size_t{1}));
    batch.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.begin() + n));
    jobs.erase(jobs.begin(), jobs.begin() + n);
  }
  if (turn) t_turn_holder = this;
  // The file is looked at once per turn; a deletion while the turn runs fails the group at its commit.
  const common::Status ready = turn ? CheckFile() : common::Fail(WriteTurnError());
  for (FrameJob& job : batch) {
    --frames_waiting;
    Finished f{std::move(job.done), common::Ok(), job.bytes};
    common::Status st = ready;
    if (st) st = RunFrameLocked(job.run, job.undo, &f);
    if (f.done) {
      f.outcome = std::move(st);
      std::vector<Finished> one;
      one.push_back(std::move(f));
      Finish(std::move(one));
    }
  }
  if (!turn) return;
  t_turn_holder = nullptr;
  write_mu.unlock();
}

void DB::Impl::Finish(std::vector<Finished> done) {
  {
    std::lock_guard lock(hand_mu);
    for (auto& f : done) finished.push_back(std::move(f));
  }
  finish_cv.notify_one();
}

void DB::Impl::FinisherLoop() {
  t_hand_off_of = this;
  std::unique_lock lock(hand_mu);
  for (;;) {
    finish_cv.wait(lock, [&] { return !finished.empty() || writer_done; });
    if (finished.empty()) return;
    std::deque<Finished> batch;
    batch.swap(finished);
    lock.unlock();
    size_t bytes = 0;
    for (auto& f : batch) {
      bytes += f.bytes;
      if (!f.done) continue;
      try {
        f.done(f.outcome);
      } catch (const std::exception& e) {
        LOGF("[db] a stored frame's follow-up on {} failed: {}", describe, e.what());
      } catch (...) {
        LOGF("[db] a stored frame's follow-up on {} failed", describe);
      }
    }
    const size_t n = batch.size();
    batch.clear();  // outside the lock: a job may hold the last holder of a handle
    lock.lock();
    ended += n;
    held_bytes -= bytes;
    room_cv.notify_all();
  }
}

void DB::Impl::StopHandOff() {
  // What the queued jobs hand over when they are told (a list's snapshot) is stored too.
  DrainHandOff();
  {
    std::lock_guard lock(hand_mu);
    if (hand_stop) return;
    hand_stop = true;
  }
  work_cv.notify_all();
  room_cv.notify_all();
  JoinOrLeave(writer);
  // The last jobs' group ends here, so that each is told.
  if (dialect == Dialect::kSQLite && t_turn_holder != this && write_mu.try_lock_for(kWriteTurnWait)) {
    t_turn_holder = this;
    CommitGroupLocked();
    t_turn_holder = nullptr;
    write_mu.unlock();
  }
  {
    std::lock_guard lock(hand_mu);
    writer_done = true;
  }
  finish_cv.notify_all();
  JoinOrLeave(finisher);
}

}  // namespace sql
