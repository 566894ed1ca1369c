#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/value.h"

namespace soci {
class session;
}

namespace sql {

enum class Dialect { kSQLite, kMySQL };

std::string_view DialectName(Dialect d);  // "sqlite" or "mysql"

// Quotes an identifier for SQL text; backquotes work on both engines.
std::string QuoteIdent(std::string_view name);
// "?, ?, ?" for n parameters.
std::string Placeholders(size_t n);

// A place where statements run: a database handle (each call borrows a pooled session) or an open
// transaction (every call runs on the transaction's session). All errors come back as common::Error;
// no library exception leaves these calls.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;
  bool IsSQLite() const { return dialect() == Dialect::kSQLite; }
  bool IsMySQL() const { return dialect() == Dialect::kMySQL; }
  virtual bool InTransaction() const = 0;

  // Runs one statement with bound '?' parameters; returns the number of rows it changed.
  common::Result<int64_t> Exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs one query with bound '?' parameters and reads every row.
  common::Result<Rows> Raw(std::string_view sql, const std::vector<Value>& args = {});

  // Runs fn in one transaction: committed when fn succeeds, rolled back when it fails or throws.
  // SQLite transactions start with BEGIN IMMEDIATE. Inside a transaction fn runs in place.
  // Run every statement of fn on the executor it is given: on SQLite another session would wait
  // for the transaction's write lock.
  virtual common::Status Transaction(const std::function<common::Status(Executor&)>& fn) = 0;

  // Runs fn with a session of this executor; library exceptions are turned into errors here.
  // Used by the record layer; other code uses the calls above.
  virtual common::Status WithSession(const std::function<common::Status(soci::session&)>& fn) = 0;
  // The same for a statement that writes: on SQLite the handle's writers take turns in the process
  // instead of sleeping in the engine's busy handler.
  virtual common::Status WithWriteSession(const std::function<common::Status(soci::session&)>& fn) {
    return WithSession(fn);
  }

  // Rows whose write may wait for the next statement: `write` stores them, given pointers to them. Writes of the
  // same `kind` that wait side by side go in one call. Here they are written at once; a MySQL frame group keeps
  // them until its next statement or its commit, so that the rows of many frames share a statement.
  struct LaterRows {
    std::string kind;
    std::function<common::Status(Executor&, const std::vector<void*>&)> write;
    std::vector<std::shared_ptr<void>> rows;
  };
  virtual common::Status WriteLater(LaterRows later);

  // What the frames of one run of a group whose rows wait (a MySQL frame group) keep for each other, by name: a
  // frame may read there what the frames before it wrote instead of asking the server. None elsewhere.
  using GroupState = std::map<std::string, std::shared_ptr<void>, std::less<>>;
  virtual GroupState* SharedState() { return nullptr; }
};

// MySQL errors read "Error <number>: <server text>" (e.g. "Error 1049: Unknown database 'x'").

// Whether the error says another writer held the lock (SQLite busy or locked, a MySQL lock wait
// time-out or deadlock): the same work may succeed when tried again.
bool IsLockContention(const common::Error& err);

// Whether the error says the SQLite file was deleted or replaced under the open handle: the handle refuses
// everything until that file is back, and a new handle on the name would open some other file.
bool IsFileLost(const common::Error& err);

// Whether the error says the MySQL connection is gone or could not be made (server gone away, lost, refused,
// killed): the server rolled back whatever transaction it had, and the work may be tried on a fresh connection.
bool IsLostConnection(const common::Error& err);

// How long a MySQL write that lost its connection keeps being retried on a fresh one before it is given up.
inline constexpr std::chrono::seconds kWriteRetryFor{30};
// MySQL writes given up in this process after kWriteRetryFor, or whose commit lost its connection.
uint64_t GivenUpWrites();

// Connection settings of a MySQL server. Every value is quoted for the connector, so blanks,
// quotes, ';' and '=' in any of them reach the server unchanged.
struct MySQLParams {
  std::string host;
  int64_t port = 3306;
  std::string user;
  std::string password;
  std::string database;       // empty: a server-level connection without a schema
  int connect_timeout_s = 0;  // 0: the connector's default
  // A statement that gets no byte from the server, or can send none, for this long fails and its connection
  // is dropped, so that a server gone silent (host gone, no reset) can't hold it for ever. Far above what a
  // long migration statement or a large import waits for an answer. 0: no time-out.
  int io_timeout_s = 600;
};

// Frames per shared commit of GroupTransaction, and the longest a frame's rows wait for it.
inline constexpr size_t kGroupMaxFrames = 256;
inline constexpr std::chrono::milliseconds kGroupMaxAge{5};
// Frames per shared transaction of a MySQL handle's writer: each statement is a round trip, shared by its frames.
inline constexpr size_t kMySQLGroupMaxFrames = 1024;
// Jobs handed to a writer and not yet done, and the bytes they hold, past which HandOff waits for room.
inline constexpr size_t kHandOffMaxJobs = 4096;
inline constexpr size_t kHandOffMaxBytes = size_t{64} << 20;

struct OpenOptions {
  size_t max_sessions = 4;  // sessions opened on demand, up to this many at once
  // Statements run on every new session (SQLite pragmas); a failure is reported, never fatal.
  std::vector<std::string> session_init;
  std::function<void(std::string_view statement, const common::Error& err)> on_init_error;
};

// A shared-owned database handle with a small pool of SOCI sessions (one session is not safe
// across threads). Close() marks the handle closed: new work is refused with an error, idle
// sessions are freed at once and busy ones when their work ends; the object itself lives until
// its last holder lets go, so closing a handle that another thread uses never crashes.
class DB : public Executor, public std::enable_shared_from_this<DB> {
 public:
  // Opens (and creates) an SQLite file; the path is passed to SQLite as it is, '=' and blanks included.
  static common::Result<std::shared_ptr<DB>> OpenSQLite(const std::string& path, OpenOptions opts = {});
  // Connects to MySQL with utf8mb4; the first session is opened at once, so a bad login fails here.
  static common::Result<std::shared_ptr<DB>> OpenMySQL(const MySQLParams& params, OpenOptions opts = {});

  ~DB() override;
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  Dialect dialect() const override;
  bool InTransaction() const override { return false; }
  // The SQLite file, or "user@host:port/schema" for MySQL (never the password).
  const std::string& Describe() const;

  // Answers within the time-out or fails; a closed handle fails at once.
  common::Status Ping(std::chrono::milliseconds timeout);
  // Has every idle MySQL session checked (and reconnected) before its next use, after a failed ping.
  void RecheckSessions();
  void Close();
  bool IsClosed() const;

  common::Status Transaction(const std::function<common::Status(Executor&)>& fn) override;
  common::Status WithSession(const std::function<common::Status(soci::session&)>& fn) override;
  common::Status WithWriteSession(const std::function<common::Status(soci::session&)>& fn) override;

  // A transaction for one frame of captured traffic. On SQLite the frames of this handle share one write
  // transaction, each in a savepoint of its own (a failed frame leaves the others), committed every
  // kGroupMaxFrames frames or kGroupMaxAge, whichever comes first, and before any other work of this handle:
  // one disk sync per group instead of per frame. Other sessions see a frame's rows once its group commits.
  // On MySQL the frames that queue while a group runs form the next group, one transaction with a savepoint per
  // frame, and each frame's outcome is told once its group has committed; a group that loses its transaction to a
  // deadlock runs again from its start. Run every statement of fn on the executor it is given.
  // kEachStatement is for a frame whose statements are each whole by themselves and which passes over the ones
  // that fail: on SQLite it takes no savepoint (which costs the engine a copy of every page the frame touches,
  // as much again as the rows), and a frame that fails anyway keeps the statements it ran before.
  enum class FrameUndo { kWhole, kEachStatement };
  common::Status GroupTransaction(const std::function<common::Status(Executor&)>& fn,
                                  FrameUndo undo = FrameUndo::kWhole);

  // A frame's work handed to this handle's writer, which runs it as GroupTransaction would run it, in a group as
  // large as its queue. `run` must hold all it needs (copies, shared pointers): the caller goes on at once. `done`
  // gets the frame's outcome once its group has committed (or failed), on the handle's finishing thread, in the
  // order the jobs were handed over; a job without `run` is told once the jobs before it have ended. `bytes` is
  // what the job holds: a full queue makes HandOff wait.
  struct FrameJob {
    std::function<common::Status(Executor&)> run;
    std::function<void(const common::Status&)> done;
    FrameUndo undo = FrameUndo::kWhole;
    size_t bytes = 0;
  };
  void HandOff(FrameJob job);
  // Returns once every job handed over before has been stored or failed and its `done` has run. Readers and other
  // writers of the handle drain it first, so that they see what was handed over before them.
  void Drain();

  struct Impl;

 private:
  explicit DB(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

using DBPtr = std::shared_ptr<DB>;

// Named as in the object-mapper API the callers were first written against; the callers and their log lines keep
// those names. Pings with a two-second deadline; an absent handle is an error.
common::Status pingGormDB(const DBPtr& db);
// Closes a handle; an absent one is ignored.
void closeGormDB(const DBPtr& db);

}  // namespace sql
