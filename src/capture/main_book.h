#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "database/registry.h"
#include "model/game_database.h"
#include "sql/db.h"

// Binding a game client's traffic to a game database from its main book (command 3686).
namespace capture {

// The facts of one main book. A field, once it holds a non-empty value, is never overwritten.
struct mainBookMeta {
  std::string RoleName;
  std::string Server;
  nlohmann::json ServerRaw;  // the raw "server" value, kept only for a log line
  std::string Season;
  std::string State;
  std::string AllianceName;
  std::string AllianceID;
};

// Text of a JSON value: null empty, strings trimmed, integral numbers in plain decimal, containers in the
// generic "map[k:v ...]" / "[a b ...]" rendering.
std::string asString(const nlohmann::json& v);
// The generic rendering of any value, untrimmed; null shows as "<nil>".
std::string renderValue(const nlohmann::json& v);
// The value text at obj.keys[0].keys[1]...; empty when a step is missing or not an object.
std::string mapPathString(const nlohmann::json& obj, const std::vector<std::string>& keys);
// The first candidate that, trimmed, is neither empty nor "<nil>".
std::string firstNonEmptyString(const std::vector<std::string>& candidates);
bool looksLikeSeason(std::string_view s);
std::string normalizeSeasonLabel(std::string_view s);

mainBookMeta extractMainBookMeta(const nlohmann::json& data);
// Fills still-empty alliance, season and state fields from keys found up to five levels down.
void deepFillMainBookMeta(const nlohmann::json& v, mainBookMeta& meta, int depth);
std::string buildMainBookDatabaseName(const mainBookMeta& meta);
std::string buildMainBookDisplayName(const mainBookMeta& meta);

// The registry and pool calls a binding makes; the defaults are the database:: functions.
struct BindingBackend {
  std::function<common::Result<database::BoundGameDB>(const std::string& ip)> get_game_db_by_bind_ip;
  std::function<common::Result<model::GameDatabase>(std::string name, std::string display_name, std::string server,
                                                    std::string state, std::string alliance_name, std::string season,
                                                    uint64_t owner_id)>
      create_game_database;
  std::function<common::Status(uint64_t id, const std::string& display_name, const std::string& server,
                               const std::string& state, const std::string& alliance_name, const std::string& season)>
      upsert_game_database_meta;
  std::function<common::Result<sql::DBPtr>(const std::string& db_name)> get_game_db;
};

// Serialises all bindings of the process. A binding records the local address in the address map and makes
// the database the fallback (model::Conn) for frames from addresses with no binding.
class MainBookBinder {
 public:
  explicit MainBookBinder(BindingBackend backend) : backend_(std::move(backend)) {}

  void bindGameDatabaseFromMainBook(const std::string& data, const std::string& src_ip, const std::string& dst_ip,
                                    const std::string& device_name);
  bool DatabaseSelected();

 private:
  void bindLocked(const mainBookMeta& meta, const std::string& src_ip, const std::string& dst_ip,
                  const std::string& device_name);

  BindingBackend backend_;
  std::mutex dbSelectMutex;
  bool databaseSelected = false;
};

}  // namespace capture
