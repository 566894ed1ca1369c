#include <fmt/format.h>

#include <regex>
#include <string>

#include "capture/losses.h"
#include "common/log.h"
#include "common/strings.h"
#include "config/config.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "global/global.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/response.h"
#include "service/capture_store.h"
#include "service/game_db_counts.h"

// The start page: what is being captured and how the selected game database and the system database stand.
namespace http::handle::dashboard {
namespace {
void GetDashboardOverview(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) { g.signed_in.GET("dashboard/overview", GetDashboardOverview); }

namespace {

using nlohmann::ordered_json;

// Errors of the drivers can quote connection settings; the page must never show a password.
std::string Scrubbed(std::string text) {
  static const std::regex kPasswordSetting(R"((password|pwd)\s*=\s*('(\\.|[^'])*'|"(\\.|[^"])*"|\S+))",
                                           std::regex::icase);
  text = std::regex_replace(text, kPasswordSetting, "$1=******");
  const std::string password = config::CurrentDatabaseConfig().Password;
  if (password.empty()) return text;
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 6)) {
    text.replace(at, password.size(), "******");
  }
  return text;
}

ordered_json Controls(const service::CaptureStats& stats) {
  const auto& ex = global::ExVar;
  return {{"battle_report", ex.NeedGetBattleData.load()}, {"siege_report", ex.NeedGetReport()},
          {"leaderboard", ex.NeedGetLeaderboard.load()},  {"chat_message", ex.NeedGetChatMessage.load()},
          {"manifesto", ex.NeedGetManifesto.load()},      {"packet_capture", stats.IsRunning}};
}

int64_t RunningCount(const ordered_json& controls) {
  int64_t n = 0;
  for (const char* key : {"battle_report", "leaderboard", "chat_message", "manifesto", "packet_capture"}) {
    if (controls[key].get<bool>()) ++n;
  }
  return n;
}

ordered_json Counts(const sql::DBPtr& db) {
  const service::GameRecordCounts n = db ? service::CountDashboardRecords(*db) : service::GameRecordCounts{};
  return {{"members", n.members},
          {"tasks", n.tasks},
          {"battle_reports", n.battle_reports},
          {"chat_messages", n.chat_messages},
          {"manifestos", n.manifestos},
          {"union_leaderboard", n.union_leaderboard},
          {"personal_leaderboard", n.personal_leaderboard},
          {"land_records", n.land_records}};
}

void SetConnectErrorOnce(ordered_json& database, const std::string& message) {
  if (database["connect_error"].get<std::string>().empty()) database["connect_error"] = message;
}

// The registry side of the selected database: the number of enabled ones and the selected record's names.
void FillRegistry(ordered_json& database, const database::SystemDBStatus& sys, uint64_t db_id) {
  const sql::DBPtr sys_db = database::SystemDB();
  if (sys_db) {
    if (auto total = service::CountEnabledGameDatabases(*sys_db)) {
      database["total"] = *total;
    } else {
      LOGF("[dashboard] count game databases failed: {}", total.error().message());
      SetConnectErrorOnce(database, "获取数据库列表失败: " + total.error().message());
    }
  } else if (!sys.Ready) {
    SetConnectErrorOnce(database, sys.Message.empty() ? "系统数据库未就绪" : sys.Message);
  }
  if (db_id == 0 || !sys_db) return;
  auto rec = database::GetGameDatabaseRecordByID(db_id);
  if (!rec) {
    LOGF("[dashboard] load selected database meta failed: id={} err={}", db_id, rec.error().message());
    SetConnectErrorOnce(database, fmt::format("当前绑定数据库不存在(ID={})", db_id));
    return;
  }
  const std::string full_name = database::GetFullName(*rec);
  database["name"] = !rec->DisplayName.empty() ? rec->DisplayName : full_name;
  database["server"] = rec->Server;
  database["season"] = rec->Season;
  database["alliance_name"] = rec->AllianceName;
  database["full_name"] = full_name;
}

void GetDashboardOverview(Context& c) {
  const sql::DBPtr db = middleware::GetGameDBFromContext(c);
  const service::CaptureStats stats = service::GetStats();
  const database::SystemDBStatus sys = database::GetSystemDBStatus();
  const std::string* raw_error = c.GetAs<std::string>(middleware::kCtxDBConnectError);
  const uint64_t* raw_id = c.GetAs<uint64_t>(middleware::kCtxDBID);
  const uint64_t db_id = raw_id ? *raw_id : 0;

  const ordered_json controls = Controls(stats);
  ordered_json database = {{"selected", db_id != 0},
                           {"connected", db != nullptr},
                           {"id", db_id},
                           {"name", ""},
                           {"total", 0},
                           {"connect_error", raw_error ? common::TrimSpace(*raw_error) : ""}};
  ordered_json schema = {{"current_version", database::GetGameSchemaStatus(nullptr).CurrentVersion}};
  if (db_id != 0 && db) {
    const database::SchemaStatus st = database::GetGameSchemaStatus(db.get());
    schema = {{"current_version", st.CurrentVersion},
              {"db_version", st.DBVersion},
              {"compatible", st.Compatible},
              {"message", st.Message}};
  }
  FillRegistry(database, sys, db_id);
  database["connect_error"] = Scrubbed(database["connect_error"].get<std::string>());

  ordered_json data;
  data["controls"] = controls;
  const capture::CaptureLosses lost = capture::CurrentLosses();
  data["capture"] = {{"is_running", stats.IsRunning},         {"total_packets", stats.TotalPackets},
                     {"interfaces", stats.Interfaces},        {"kernel_dropped", lost.kernel_dropped},
                     {"dropped_packets", lost.dropped_packets}, {"dropped_frames", lost.dropped_frames}};
  data["counts"] = Counts(db);
  data["database"] = std::move(database);
  data["system_db"] = {
      {"mode", sys.Mode}, {"ready", sys.Ready}, {"driver", sys.Driver}, {"message", Scrubbed(sys.Message)}};
  data["schema"] = std::move(schema);
  data["running_count"] = RunningCount(controls);
  Response{200, "", std::move(data)}.Success(c);
}

}  // namespace
}  // namespace http::handle::dashboard
