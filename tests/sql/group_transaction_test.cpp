// Frame transactions of the capture path: on SQLite many share one commit, yet nobody else ever sees a
// frame in part, a failed frame costs only itself, and nothing is lost at close. Frames handed to the handle's
// writer are told their outcome once their group has committed, never before.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/db_backends.h"
#include "fixtures/log_capture.h"
#include "sql/db.h"

namespace {
using namespace std::chrono_literals;

class GroupTransactionTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (x integer primary key)"));
    other_ = Reopen();
    ASSERT_TRUE(other_);
  }
  void TearDown() override {
    if (other_) other_->Close();
    BackendTest::TearDown();
  }
  static int64_t CountOf(sql::DB& db) {
    auto n = db.Raw("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->rows[0][0].AsInt() : -1;
  }
  static std::vector<int64_t> Xs(sql::DB& db) {
    std::vector<int64_t> xs;
    auto rows = db.Raw("SELECT x FROM t ORDER BY x");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& r : rows->rows) xs.push_back(r[0].AsInt());
    }
    return xs;
  }
  // Whether frame n's caller got its own outcome: its failure or exception, else success.
  static bool HasOutcome(const common::Status& st, bool fails, bool throws, int n) {
    const std::string expected = fails ? "frame " + std::to_string(n) : throws ? "thrown by " + std::to_string(n) : "";
    return st ? expected.empty() : st.error().message() == expected;
  }
  // A frame of two rows: x and x + 1.
  common::Status Frame(int x) {
    return db_->GroupTransaction([x](sql::Executor& tx) -> common::Status {
      for (int v : {x, x + 1}) {
        if (auto n = tx.Exec("INSERT INTO t VALUES (?)", {v}); !n) return common::Fail(n.error());
      }
      return common::Ok();
    });
  }

  // Another session updates row 1 of u, then, once the caller holds row 2, row 2: the caller asking for row 1 then
  // loses the deadlock, as the other side has written more. Returns once row 1 is held.
  std::thread HoldRowOne(std::promise<void>& caller_holds_2) {
    auto holds_1 = std::make_shared<std::promise<void>>();  // the holder may still be in set_value as we return
    auto held = holds_1->get_future();
    std::thread holder([this, holds_1, &caller_holds_2] {
      (void)other_->Transaction([&](sql::Executor& tx) -> common::Status {
        for (int x = 0; x < 200; ++x) (void)tx.Exec("INSERT INTO heavy VALUES (?)", {x});
        (void)tx.Exec("UPDATE u SET v = v + 1 WHERE k = 1");
        holds_1->set_value();
        caller_holds_2.get_future().wait();
        std::this_thread::sleep_for(100ms);
        auto n = tx.Exec("UPDATE u SET v = v + 1 WHERE k = 2");
        return n ? common::Ok() : common::Fail(n.error());
      });
    });
    held.wait();
    return holder;
  }

  // Rows of t left for later: a write of several frames' rows in one statement, each call counted in *calls and
  // the most rows of one call in *most.
  static sql::Executor::LaterRows LaterX(std::vector<int> xs, std::atomic<int>* calls, std::atomic<size_t>* most) {
    sql::Executor::LaterRows later{"t", nullptr, {}};
    for (int x : xs) later.rows.push_back(std::make_shared<int>(x));
    later.write = [calls, most](sql::Executor& e, const std::vector<void*>& rows) -> common::Status {
      ++*calls;
      size_t seen = most->load();
      while (rows.size() > seen && !most->compare_exchange_weak(seen, rows.size())) {
      }
      std::string text = "INSERT INTO t VALUES ";
      std::vector<sql::Value> args;
      for (void* r : rows) {
        text += args.empty() ? "(?)" : ", (?)";
        args.emplace_back(*static_cast<int*>(r));
      }
      auto n = e.Exec(text, args);
      return n ? common::Ok() : common::Fail(n.error());
    };
    return later;
  }

  sql::DBPtr other_;
};

TEST_P(GroupTransactionTest, ReadersOfTheHandleSeeEveryFrameAndOthersSeeThemSoon) {
  for (int f = 0; f < 10; ++f) ASSERT_TRUE(Frame(f * 2));
  EXPECT_EQ(CountOf(*db_), 20) << "a reader of the writing handle sees its frames at once";
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (CountOf(*other_) != 20 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(CountOf(*other_), 20) << "a group is committed once it aged, with no further frame";
}

// Another session sees whole frames only: with two rows a frame, never an odd count.
TEST_P(GroupTransactionTest, OtherSessionsNeverSeeAFrameInPart) {
  constexpr int kThreads = 4;
  constexpr int kFramesEach = 150;
  std::atomic<bool> done{false};
  std::vector<int64_t> odd;
  std::thread watcher([&] {
    while (!done.load()) {
      const int64_t n = CountOf(*other_);
      if (n % 2 != 0) odd.push_back(n);
    }
  });
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  std::atomic<int> failed{0};
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < kFramesEach; ++f) {
        if (!Frame((w * kFramesEach + f) * 2)) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  watcher.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_TRUE(odd.empty()) << "saw " << odd.size() << " counts mid-frame, first " << odd.front();
  db_->Close();
  EXPECT_EQ(CountOf(*other_), kThreads * kFramesEach * 2) << "closing commits what is pending";
}

// A frame that fails leaves no row and takes none of the frames around it; a failed statement inside a frame
// (a duplicate key) costs only itself.
TEST_P(GroupTransactionTest, FailedFrameRollsBackOnlyItself) {
  ASSERT_TRUE(Frame(0));
  auto failed = db_->GroupTransaction([](sql::Executor& tx) -> common::Status {
    EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (10)"));
    return common::Fail("the frame gave up");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the frame gave up");
  ASSERT_TRUE(db_->GroupTransaction([](sql::Executor& tx) -> common::Status {
    EXPECT_FALSE(tx.Exec("INSERT INTO t VALUES (0)")) << "a duplicate";
    return tx.Exec("INSERT INTO t VALUES (20)") ? common::Ok() : common::Fail("insert after a duplicate");
  }));
  auto rows = db_->Raw("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  std::vector<int64_t> xs;
  for (const auto& r : rows->rows) xs.push_back(r[0].AsInt());
  EXPECT_EQ(xs, (std::vector<int64_t>{0, 1, 20}));
}

// A frame whose statements each stand alone runs in the shared transaction without a savepoint of its own: a
// duplicate it passes over costs only that row, its rows commit with the group, and should it fail anyway the
// rows it wrote stay (nothing it stored is undone), while the frames around it keep theirs.
TEST_P(GroupTransactionTest, FrameOfStatementsEachWholeTakesNoSavepoint) {
  if (IsMySQL()) GTEST_SKIP() << "MySQL frames keep their savepoints";
  using Undo = sql::DB::FrameUndo;
  ASSERT_TRUE(Frame(0));
  ASSERT_TRUE(db_->GroupTransaction(
      [](sql::Executor& tx) -> common::Status {
        EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (10)"));
        EXPECT_FALSE(tx.Exec("INSERT INTO t VALUES (0)")) << "a duplicate";
        EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (11)"));
        return common::Ok();
      },
      Undo::kEachStatement));
  auto failed = db_->GroupTransaction(
      [](sql::Executor& tx) -> common::Status {
        EXPECT_TRUE(tx.Exec("INSERT INTO t VALUES (20)"));
        return common::Fail("the frame gave up");
      },
      Undo::kEachStatement);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the frame gave up");
  ASSERT_TRUE(Frame(30));
  db_->Close();
  auto again = Reopen();
  ASSERT_TRUE(again);
  auto rows = again->Raw("SELECT x FROM t ORDER BY x");
  ASSERT_TRUE(rows);
  std::vector<int64_t> xs;
  for (const auto& r : rows->rows) xs.push_back(r[0].AsInt());
  EXPECT_EQ(xs, (std::vector<int64_t>{0, 1, 10, 11, 20, 30, 31}));
  again->Close();
}

// Frames of many threads queue for the write turn and one thread may run those of others: each caller still
// gets its own frame's outcome, a failed or throwing frame leaves no row, and the rows of the others all stay.
TEST_P(GroupTransactionTest, QueuedFramesOfManyThreadsEachGetTheirOwnOutcome) {
  constexpr int kThreads = 6;
  constexpr int kFramesEach = 120;
  enum class Kind { kOk, kFails, kThrows, kDuplicate };
  auto kind_of = [](int x) {
    return std::array{Kind::kOk, Kind::kFails, Kind::kOk, Kind::kThrows, Kind::kDuplicate}[x % 5];
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < kFramesEach; ++f) {
        const int x = (w * kFramesEach + f) * 2;
        const Kind kind = kind_of(x / 2);
        auto st = db_->GroupTransaction([&](sql::Executor& tx) -> common::Status {
          if (auto n = tx.Exec("INSERT INTO t VALUES (?)", {x}); !n) return common::Fail(n.error());
          if (kind == Kind::kFails) return common::Fail("frame " + std::to_string(x));
          if (kind == Kind::kThrows) throw std::runtime_error("thrown by " + std::to_string(x));
          // A duplicate of its own first row: the statement fails, the frame goes on and keeps that row.
          if (kind == Kind::kDuplicate && tx.Exec("INSERT INTO t VALUES (?)", {x})) {
            return common::Fail("duplicate accepted");
          }
          return common::Ok();
        });
        if (!HasOutcome(st, kind == Kind::kFails, kind == Kind::kThrows, x)) ++wrong;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "callers that got another frame's outcome";
  std::vector<int64_t> got = Xs(*db_), want;
  for (int i = 0; i < kThreads * kFramesEach; ++i) {
    if (kind_of(i) == Kind::kOk || kind_of(i) == Kind::kDuplicate) want.push_back(int64_t{i} * 2);
  }
  EXPECT_EQ(got, want);
}

// Rows left for later by the frames of many threads: each caller still gets its own frame's outcome, a failed frame
// leaves none of its rows, a statement of a frame sees the rows left before it, and on MySQL the rows of several
// frames go in one statement.
TEST_P(GroupTransactionTest, RowsLeftForLaterKeepEachFramesOwnOutcome) {
  constexpr int kThreads = 6;
  constexpr int kFramesEach = 100;
  enum class Kind { kLater, kFails, kLaterThenStatement, kThrows };
  auto kind_of = [](int i) { return std::array{Kind::kLater, Kind::kFails, Kind::kLaterThenStatement, Kind::kThrows}[i % 4]; };
  std::atomic<int> wrong{0}, calls{0};
  std::atomic<size_t> most{0};
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&, w] {
      for (int f = 0; f < kFramesEach; ++f) {
        const int i = w * kFramesEach + f;
        const Kind kind = kind_of(i);
        auto st = db_->GroupTransaction([&](sql::Executor& tx) -> common::Status {
          if (auto left = tx.WriteLater(LaterX({i * 2, i * 2 + 1}, &calls, &most)); !left) return left;
          if (kind == Kind::kFails) return common::Fail("frame " + std::to_string(i));
          if (kind == Kind::kThrows) throw std::runtime_error("thrown by " + std::to_string(i));
          if (kind == Kind::kLaterThenStatement) {
            auto n = tx.Raw("SELECT COUNT(*) FROM t WHERE x IN (?, ?)", {i * 2, i * 2 + 1});
            if (!n) return common::Fail(n.error());
            if (n->rows[0][0].AsInt() != 2) return common::Fail("its own rows unseen");
          }
          return common::Ok();
        });
        if (!HasOutcome(st, kind == Kind::kFails, kind == Kind::kThrows, i)) ++wrong;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrong.load(), 0) << "callers that got another frame's outcome";
  std::vector<int64_t> got = Xs(*db_), want;
  for (int i = 0; i < kThreads * kFramesEach; ++i) {
    if (kind_of(i) == Kind::kLater || kind_of(i) == Kind::kLaterThenStatement) {
      want.push_back(int64_t{i} * 2);
      want.push_back(int64_t{i} * 2 + 1);
    }
  }
  EXPECT_EQ(got, want);
  if (IsMySQL()) {
    EXPECT_GT(most.load(), 2u) << "no statement carried the rows of two frames";
  }
}

// A row left for later that fails (a duplicate key) fails the statement it shares with other frames' rows: the
// group runs again with every row written at once, so the frame that left it is told of it and the others are
// stored.
TEST_P(GroupTransactionTest, AFailedRowLeftForLaterCostsOnlyItsFrame) {
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (5)"));
  std::atomic<int> calls{0};
  std::atomic<size_t> most{0};
  std::promise<void> first_runs;
  auto first_running = first_runs.get_future();
  // The first frame holds its group while the others queue, so that they share the next one.
  std::thread first([&] {
    EXPECT_TRUE(db_->GroupTransaction([&](sql::Executor& tx) -> common::Status {
      first_runs.set_value();
      std::this_thread::sleep_for(300ms);
      return tx.WriteLater(LaterX({1}, &calls, &most));
    }));
  });
  first_running.wait();
  std::atomic<int> duplicate_seen{0};
  std::vector<std::thread> queued;
  for (int x : {2, 5, 8}) {
    queued.emplace_back([&, x] {
      auto st = db_->GroupTransaction([&](sql::Executor& tx) -> common::Status {
        if (auto left = tx.WriteLater(LaterX({x}, &calls, &most)); !left) {
          if (x != 5) return left;
          ++duplicate_seen;  // passed over, as a parser passes over a failed row
        }
        return tx.WriteLater(LaterX({x + 100}, &calls, &most));
      });
      EXPECT_TRUE(st) << x << ": " << st.error().message();
    });
  }
  first.join();
  for (auto& t : queued) t.join();
  EXPECT_EQ(Xs(*db_), (std::vector<int64_t>{1, 2, 5, 8, 102, 105, 108}));
  EXPECT_EQ(duplicate_seen.load(), 1) << "the frame that left the duplicate is told of it, once";
}

// Other work of the handle follows the frames written before it: a delete removes them, and its own
// transaction commits at once.
TEST_P(GroupTransactionTest, OtherWritersOfTheHandleComeAfterPendingFrames) {
  for (int f = 0; f < 5; ++f) ASSERT_TRUE(Frame(f * 2));
  auto deleted = db_->Exec("DELETE FROM t WHERE x < 4");
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 4);
  ASSERT_TRUE(db_->Transaction([](sql::Executor& tx) -> common::Status {
    return tx.Exec("INSERT INTO t VALUES (100)") ? common::Ok() : common::Fail("insert");
  }));
  EXPECT_EQ(CountOf(*other_), 7) << "the frames and the transaction are committed";
}

// A frame that passes over a statement which lost a deadlock (the server then rolled the whole transaction back
// and the rest of the frame ran outside it) is never reported as stored: its batch runs again from its start, and
// the frame's rows are stored once.
TEST_P(GroupTransactionTest, FrameThatLostItsTransactionToADeadlockIsRunAgain) {
  if (!IsMySQL()) GTEST_SKIP() << "an SQLite group holds the write lock from its start";
  ASSERT_TRUE(db_->Exec("CREATE TABLE u (k integer primary key, v integer)"));
  ASSERT_TRUE(db_->Exec("CREATE TABLE heavy (x integer primary key)"));
  ASSERT_TRUE(db_->Exec("INSERT INTO u VALUES (1, 0), (2, 0)"));
  std::promise<void> frame_holds_2;
  std::atomic<int> runs{0};
  std::thread holder = HoldRowOne(frame_holds_2);
  fixtures::LogCapture log;
  auto st = db_->GroupTransaction([&](sql::Executor& tx) -> common::Status {
    if (auto n = tx.Exec("INSERT INTO t VALUES (7)"); !n) return common::Fail(n.error());
    if (auto n = tx.Exec("UPDATE u SET v = v + 1 WHERE k = 2"); !n) return common::Fail(n.error());
    if (runs++ == 0) frame_holds_2.set_value();
    (void)tx.Exec("UPDATE u SET v = v + 1 WHERE k = 1");  // passed over, as a parser passes over a failed row
    return common::Ok();
  });
  holder.join();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(runs.load(), 2) << "the batch ran again once";
  EXPECT_EQ(log.Count("lost a lock, running it again"), 1u) << ::testing::PrintToString(log.Lines());
  auto rows = other_->Raw("SELECT (SELECT COUNT(*) FROM t WHERE x = 7), (SELECT SUM(v) FROM u)");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows[0][0].AsInt(), 1) << "the frame's row is stored once";
  EXPECT_EQ(rows->rows[0][1].AsInt(), 4) << "each side's two updates, once each";
}

// Statements a transaction runs after passing over a lost deadlock never run on their own outside it: a batch of
// frames run again stores them once, and a transaction that ends so fails and stores none of them.
TEST_P(GroupTransactionTest, StatementsAfterAPassedOverDeadlockAreNotStoredOutsideTheTransaction) {
  if (!IsMySQL()) GTEST_SKIP() << "an SQLite transaction holds the write lock from its start";
  for (bool grouped : {true, false}) {
    SCOPED_TRACE(grouped ? "frames of a batch" : "a transaction");
    ASSERT_TRUE(db_->Exec("DROP TABLE IF EXISTS u, heavy, unkeyed"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE u (k integer primary key, v integer)"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE heavy (x integer primary key)"));
    ASSERT_TRUE(db_->Exec("CREATE TABLE unkeyed (x integer)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO u VALUES (1, 0), (2, 0)"));
    std::promise<void> frame_holds_2;
    std::atomic<int> runs{0};
    std::thread holder = HoldRowOne(frame_holds_2);
    auto body = [&](sql::Executor& tx) -> common::Status {
      if (auto n = tx.Exec("UPDATE u SET v = v + 1 WHERE k = 2"); !n) return common::Fail(n.error());
      if (runs++ == 0) frame_holds_2.set_value();
      (void)tx.Exec("UPDATE u SET v = v + 1 WHERE k = 1");  // passed over, as a parser passes over a failed row
      (void)tx.Exec("INSERT INTO unkeyed VALUES (8)");
      return common::Ok();
    };
    auto st = grouped ? db_->GroupTransaction(body) : db_->Transaction(body);
    holder.join();
    auto rows = other_->Raw("SELECT (SELECT COUNT(*) FROM unkeyed), (SELECT SUM(v) FROM u)");
    ASSERT_TRUE(rows) << rows.error().message();
    if (grouped) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(runs.load(), 2);
      EXPECT_EQ(rows->rows[0][0].AsInt(), 1) << "the row after the deadlock is stored once";
      EXPECT_EQ(rows->rows[0][1].AsInt(), 4);
    } else {
      EXPECT_FALSE(st) << "a transaction the server rolled back is not reported as done";
      EXPECT_EQ(rows->rows[0][0].AsInt(), 0) << "nothing of it is stored";
      EXPECT_EQ(rows->rows[0][1].AsInt(), 2) << "only the holder's updates";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupTransactionTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

// --- frames handed to the handle's writer ----------------------------------------------------------------

class HandOffTest : public GroupTransactionTest {
 protected:
  // Through another handle: only what was committed.
  int64_t Committed(const std::string& where = "1 = 1") {
    auto n = other_->Raw("SELECT COUNT(*) FROM t WHERE " + where);
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->rows[0][0].AsInt() : -1;
  }
  static common::Status Insert(sql::Executor& tx, int x) {
    auto n = tx.Exec("INSERT INTO t VALUES (?)", {x});
    return n ? common::Ok() : common::Fail(n.error());
  }
  // Hands over a job that inserts x once Open is called, and returns once the writer runs it: the jobs handed
  // over meanwhile queue behind it.
  void HoldTheWriter(int x) {
    std::promise<void> running;
    db_->HandOff({.run =
                      [this, x, &running](sql::Executor& tx) {
                        running.set_value();
                        gate_.wait();
                        return Insert(tx, x);
                      },
                  .done = nullptr});
    running.get_future().wait();
  }
  void Open() { go_.set_value(); }

 private:
  std::promise<void> go_;
  std::shared_future<void> gate_ = go_.get_future().share();
};

// Frames that succeed, fail after a row, throw, or repeat a key, handed over from several threads: each is told
// its own outcome, once, in the order it was handed over; at that time its rows are committed (another handle sees
// them); a failed frame leaves none of its rows and the others keep theirs.
TEST_P(HandOffTest, EachFrameIsToldItsOwnOutcomeOnlyOnceItsRowsAreCommitted) {
  enum class Kind { kOk, kFails, kThrows, kDuplicate };
  constexpr int kThreads = 4, kPerThread = 60;
  const auto kind_of = [](int x) {
    return x % 11 == 3 ? Kind::kFails : x % 13 == 5 ? Kind::kThrows : x % 17 == 7 ? Kind::kDuplicate : Kind::kOk;
  };
  struct Told {
    int calls = 0;
    bool ok = false;
    std::string error;
    int64_t visible = -1;  // rows of the frame that another handle saw when it was told
  };
  std::vector<Told> told(kThreads * kPerThread);
  std::mutex order_mu;
  std::vector<std::vector<int>> order(kThreads);  // per thread, the frames in the order they were told
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int x = t * kPerThread + i;
        const Kind kind = kind_of(x);
        db_->HandOff({.run =
                          [x, kind](sql::Executor& tx) -> common::Status {
                            if (auto st = Insert(tx, 1000 + x); !st) return st;
                            if (kind == Kind::kFails) return common::Fail("frame " + std::to_string(x));
                            if (kind == Kind::kThrows) throw std::runtime_error("thrown by " + std::to_string(x));
                            if (kind == Kind::kDuplicate) return Insert(tx, 1000 + x);
                            return Insert(tx, 5000 + x);
                          },
                      .done =
                          [&, x, t](const common::Status& st) {
                            Told& me = told[static_cast<size_t>(x)];
                            ++me.calls;
                            me.ok = st.has_value();
                            if (!st) me.error = st.error().message();
                            me.visible = Committed("x IN (" + std::to_string(1000 + x) + ", " +
                                                   std::to_string(5000 + x) + ")");
                            std::lock_guard lock(order_mu);
                            order[static_cast<size_t>(t)].push_back(x);
                          }});
      }
    });
  }
  for (auto& th : threads) th.join();
  db_->Drain();
  int64_t stored = 0;
  for (int x = 0; x < kThreads * kPerThread; ++x) {
    SCOPED_TRACE(x);
    const Told& me = told[static_cast<size_t>(x)];
    ASSERT_EQ(me.calls, 1);
    switch (kind_of(x)) {
      case Kind::kOk:
        EXPECT_TRUE(me.ok) << me.error;
        EXPECT_EQ(me.visible, 2) << "told before its rows were committed";
        stored += 2;
        break;
      case Kind::kFails:
        EXPECT_EQ(me.error, "frame " + std::to_string(x));
        EXPECT_EQ(me.visible, 0);
        break;
      case Kind::kThrows:
        EXPECT_EQ(me.error, "thrown by " + std::to_string(x));
        EXPECT_EQ(me.visible, 0);
        break;
      case Kind::kDuplicate:
        EXPECT_FALSE(me.ok);
        EXPECT_EQ(me.visible, 0) << "a failed frame kept its first row";
        break;
    }
  }
  EXPECT_EQ(Committed(), stored);
  for (int t = 0; t < kThreads; ++t) {
    std::vector<int> expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(t * kPerThread + i);
    EXPECT_EQ(order[static_cast<size_t>(t)], expected) << "told out of the order handed over";
  }
}

// Handed-over jobs past the queue's bound make the caller wait until the writer has made room; none is dropped.
TEST_P(HandOffTest, AFullQueueMakesTheCallerWait) {
  HoldTheWriter(1);
  // The writer is held: one job of the whole bound in bytes fills the queue.
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 2); }, .done = nullptr, .bytes = sql::kHandOffMaxBytes});
  std::atomic<bool> returned{false};
  std::thread late([&] {
    db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 3); }, .done = nullptr, .bytes = 1});
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(returned.load()) << "a job was queued past the bound";
  Open();
  late.join();
  db_->Drain();
  EXPECT_EQ(Committed(), 3) << "a job was dropped";
}

// Closing the handle with jobs queued behind a running one: each is stored and told so before Close returns; a job
// handed over after Close is told it was not stored.
// The file deleted while a group runs: none of the group's frames is told stored, those before the deletion
// included (their rows would go with the file), and the frames after it are refused.
TEST_P(HandOffTest, FramesOfAGroupWhoseFileWasDeletedAreNotToldStored) {
  if (IsMySQL()) GTEST_SKIP() << "a database file";
  HoldTheWriter(0);
  std::vector<std::string> told(4);
  const auto tell = [&](size_t i) {
    return [&, i](const common::Status& st) { told[i] = st ? "stored" : st.error().message(); };
  };
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 1); }, .done = tell(0)});
  db_->HandOff({.run =
                    [this](sql::Executor& tx) {
                      auto st = Insert(tx, 2);
                      std::filesystem::remove(sqlite_path_);
                      return st;
                    },
                .done = tell(1)});
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 3); }, .done = tell(2)});
  Open();
  db_->Drain();
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 4); }, .done = tell(3)});
  db_->Drain();
  for (size_t i = 0; i < told.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(told[i].starts_with("database file was deleted or replaced while open")) << told[i];
  }
}

TEST_P(HandOffTest, ClosingTheHandleStoresEveryJobQueued) {
  constexpr int kQueued = 50;
  HoldTheWriter(0);
  std::atomic<int> told_ok{0}, told_failed{0};
  const auto done = [&](const common::Status& st) { ++(st ? told_ok : told_failed); };
  for (int x = 1; x <= kQueued; ++x) {
    db_->HandOff({.run = [x](sql::Executor& tx) { return Insert(tx, x); }, .done = done});
  }
  // One of them hands a follow-up over when it is told: that one is stored too.
  std::string follow_up = "not told";
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 500); },
                .done = [&, db = db_](const common::Status&) {
                  db->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 501); },
                               .done = [&](const common::Status& st) { follow_up = st ? "stored" : st.error().message(); }});
                }});
  std::thread closer([&] { db_->Close(); });
  std::this_thread::sleep_for(100ms);
  Open();
  closer.join();
  EXPECT_EQ(told_ok.load(), kQueued);
  EXPECT_EQ(told_failed.load(), 0);
  EXPECT_EQ(follow_up, "stored");
  EXPECT_EQ(Committed(), kQueued + 3);

  std::string late_error;
  db_->HandOff({.run = [](sql::Executor& tx) { return Insert(tx, 999); },
                .done = [&](const common::Status& st) { late_error = st ? "stored" : st.error().message(); }});
  EXPECT_EQ(late_error, "database is closed");
  EXPECT_EQ(Committed("x = 999"), 0);
}

// A read through the handle right after handing jobs over sees all of them, without a Drain of its own.
TEST_P(HandOffTest, AReadThroughTheHandleSeesEveryJobHandedOverBefore) {
  constexpr int kJobs = 300;
  HoldTheWriter(0);
  std::atomic<int> told{0};
  for (int x = 1; x <= kJobs; ++x) {
    db_->HandOff({.run = [x](sql::Executor& tx) { return Insert(tx, x); }, .done = [&](const auto&) { ++told; }});
  }
  std::thread opener([this] {
    std::this_thread::sleep_for(100ms);
    Open();
  });
  auto n = db_->Raw("SELECT COUNT(*) FROM t");
  opener.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->rows[0][0].AsInt(), kJobs + 1);
  EXPECT_EQ(told.load(), kJobs) << "read before every job was told";
}

// The connection killed while a group of handed-over frames runs: the group runs again on a fresh connection and
// every frame is stored once and told so.
TEST_P(HandOffTest, AConnectionKilledMidGroupRunsTheGroupAgain) {
  if (!IsMySQL()) GTEST_SKIP() << "an SQLite handle has no connection to lose";
  constexpr int kJobs = 20;
  HoldTheWriter(0);
  std::atomic<int> runs_of_killer{0}, told_ok{0};
  for (int x = 1; x <= kJobs; ++x) {
    db_->HandOff({.run =
                      [&, x](sql::Executor& tx) {
                        auto st = Insert(tx, x);
                        if (x == kJobs / 2 && runs_of_killer++ == 0) {
                          EXPECT_GE(testdb::KillConnectionsOf(schema_), 1);
                        }
                        return st;
                      },
                  .done = [&](const common::Status& st) { told_ok += st ? 1 : 0; }});
  }
  Open();
  db_->Drain();
  EXPECT_GE(runs_of_killer.load(), 2) << "the group did not run again";
  EXPECT_EQ(told_ok.load(), kJobs);
  EXPECT_EQ(Committed(), kJobs + 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, HandOffTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);


}  // namespace
