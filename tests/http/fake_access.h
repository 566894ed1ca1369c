#pragma once
// A stand-in for the system database, the registry and the pool behind the access checks.
#include <any>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "http/middleware/auth.h"

namespace testhttp {

using http::middleware::AccessBackend;
using http::middleware::AuthUser;
using http::middleware::GameDBRef;

struct FakeGameDB {
  std::string name;
};

class FakeBackend : public AccessBackend {
 public:
  bool ready = true;
  bool user_lookup_fails = false;
  bool list_fails = false;
  std::map<uint64_t, AuthUser> users;
  std::map<uint64_t, GameDBRef> records;
  std::set<std::string> disabled;
  std::optional<uint64_t> newest;

  bool SystemDBReady() override { return ready; }
  common::Result<std::optional<AuthUser>> FindUser(uint64_t id) override {
    if (user_lookup_fails) return common::Fail("connection refused");
    auto it = users.find(id);
    if (it == users.end()) return std::optional<AuthUser>();
    return std::optional<AuthUser>(it->second);
  }
  common::Result<GameDBRef> GetGameDatabaseByID(uint64_t id) override {
    auto it = records.find(id);
    if (it == records.end()) return common::Fail("record not found", common::ErrorKind::kNotFound);
    return it->second;
  }
  common::Result<std::any> GetGameDB(const std::string& name) override {
    if (disabled.contains(name)) return common::Fail("数据库已禁用");
    return std::any(std::make_shared<FakeGameDB>(FakeGameDB{name}));
  }
  common::Result<std::optional<uint64_t>> NewestGameDatabaseID(uint64_t, bool) override {
    if (list_fails) return common::Fail("list failed");
    return newest;
  }
};

}  // namespace testhttp
