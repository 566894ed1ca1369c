// Pinging a handle: a local file answers at once, a MySQL server within a deadline on a helper thread.
#include <fmt/format.h>
#include <soci/soci.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

using detail::ClosedError;
using detail::kRecentlyGood;
using detail::Lease;
using detail::RunGuarded;

namespace {

// Ping helpers outlive a timed-out Ping; exit waits a little for them, so none logs or touches the
// client library while static objects are torn down.
class PingHelpers {
 public:
  static PingHelpers& Get() {
    static PingHelpers helpers;
    return helpers;
  }
  // The logger is made first so that it is torn down after the wait below.
  PingHelpers() { (void)common::Logger(); }
  ~PingHelpers() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(3), [this] { return running_ == 0; });
  }
  void Started() {
    std::lock_guard lock(mu_);
    ++running_;
  }
  void Finished() {
    std::lock_guard lock(mu_);
    --running_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

}  // namespace

common::Status DB::Ping(std::chrono::milliseconds timeout) {
  if (IsClosed()) return common::Fail(ClosedError());
  if (impl_->dialect == Dialect::kSQLite) {
    if (auto ok = impl_->CheckFile(); !ok) return ok;
    // A local file can't stop answering; only a full pool can make us wait, and a session that came back
    // within the last second says it doesn't.
    const auto returned = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(impl_->last_good_return.load(std::memory_order_relaxed)));
    if (std::chrono::steady_clock::now() - returned < kRecentlyGood) return common::Ok();
    auto s = impl_->Acquire(timeout);
    if (!s) return common::Fail(s.error());
    Lease lease(impl_, std::move(*s));
    return RunGuarded(*lease, [](soci::session& x) {
      int one = 0;
      x << "SELECT 1", soci::into(one);
      return common::Ok();
    });
  }
  // The query runs on a helper thread so that a server that stopped answering can't hold us past
  // the deadline; the helper keeps the pool alive until it finishes.
  auto done = std::make_shared<std::promise<common::Status>>();
  auto fut = done->get_future();
  auto self = shared_from_this();
  auto& helpers = PingHelpers::Get();
  helpers.Started();
  std::thread([self, done, &helpers]() mutable {
    auto st = self->WithSession([](soci::session& s) {
      int one = 0;
      s << "SELECT 1", soci::into(one);
      return common::Ok();
    });
    done->set_value(std::move(st));
    self.reset();  // a last owner closes the pool here, before exit may go on
    helpers.Finished();
  }).detach();
  if (fut.wait_for(timeout) != std::future_status::ready) {
    return common::Fail(fmt::format("ping timed out after {}ms", timeout.count()));
  }
  return fut.get();
}

common::Status pingGormDB(const DBPtr& db) {
  if (!db) return common::Fail("database is not open");
  return db->Ping(std::chrono::seconds(2));
}

}  // namespace sql
