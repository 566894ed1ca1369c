#pragma once
#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "http/router.h"

// The access checks in front of the route groups.
namespace http::middleware {

// What the checks need of a user record.
struct AuthUser {
  uint64_t ID = 0;
  std::string Username;
  std::string Role;
  int64_t Status = 0;  // 1 active
  uint64_t DatabaseID = 0;
  // The whole row when the backend read one (the database backend: a model::User), so that a handler of the
  // same request needs no second read.
  std::any record{};
};

inline constexpr int64_t kGameDBEnabled = 1;

// What the checks need of a registry record.
struct GameDBRef {
  uint64_t ID = 0;
  std::string Name;  // logical name
  int64_t Status = kGameDBEnabled;
};

// The system database, the registry and the pool as the checks see them.
class AccessBackend {
 public:
  virtual ~AccessBackend() = default;
  // False while the system database is not open.
  virtual bool SystemDBReady() = 0;
  // No value when the user does not exist; an error when the lookup itself failed.
  virtual common::Result<std::optional<AuthUser>> FindUser(uint64_t id) = 0;
  virtual common::Result<GameDBRef> GetGameDatabaseByID(uint64_t id) = 0;
  // Opens a game database by logical name; the handle is the pool's std::shared_ptr, read back with GetDB<T>.
  virtual common::Result<std::any> GetGameDB(const std::string& name) = 0;
  // Closes and forgets the pooled connection of that logical name, if there is one.
  virtual void DropGameDB(const std::string& name) = 0;
  // Id of the first record of the registry listing (page 1, size 1) for this user; no value when it is empty.
  virtual common::Result<std::optional<uint64_t>> NewestGameDatabaseID(uint64_t user_id, bool is_admin) = 0;
};

// Until one is set, every check that needs the system database answers 503.
void SetAccessBackend(std::shared_ptr<AccessBackend> backend);
std::shared_ptr<AccessBackend> GetAccessBackend();

inline constexpr int64_t kUserActive = 1;
inline constexpr const char* kRoleAdmin = "admin";

// Steps of AuthRequired up to the user record: the session's user, existing and active. On refusal the reply is
// written, the chain stopped and no value returned. Handlers that guard themselves call it too.
std::optional<AuthUser> SignedInUser(Context& c);

void AuthRequired(Context& c);
void AdminRequired(Context& c);
void DBRequired(Context& c);
// DBRequired's refusal: the reason the database could not be bound, or kNoGameDatabase; the chain stops.
void RefuseWithoutGameDB(Context& c);
void ShareDBRequired(Context& c);

// The id built from the ASCII digits of a share link's db_id; no value when it overflows.
std::optional<uint64_t> ShareDBID(std::string_view raw);

}  // namespace http::middleware
