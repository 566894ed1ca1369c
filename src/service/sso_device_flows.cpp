#include <chrono>
#include <vector>

#include "common/log.h"
#include "database/system_db.h"
#include "service/sso.h"
#include "sql/orm/orm.h"

namespace service {
namespace orm = sql::orm;

common::Status SaveSSODeviceFlow(sql::Executor& sys, const model::SSODeviceState& flow) {
  model::SSODeviceState row = flow;
  return orm::Insert(sys, row);
}

common::Result<model::SSODeviceState> FindSSODeviceFlow(sql::Executor& sys, const std::string& flow_id) {
  return orm::First<model::SSODeviceState>(sys, orm::Query().Eq("flow_id", flow_id));
}

void DeleteSSODeviceFlow(sql::Executor& sys, const std::string& flow_id) {
  if (auto gone = orm::Delete<model::SSODeviceState>(sys, orm::Query().Eq("flow_id", flow_id)); !gone) {
    LOGF("[sso] device flow not deleted flow_id={}: {}", flow_id, gone.error().message());
  }
}

void PurgeExpiredSSODeviceFlows() {
  auto db = database::SystemDB();
  if (!db) return;
  auto flows = orm::Find<model::SSODeviceState>(*db);
  if (!flows) return;
  const auto now = std::chrono::system_clock::now();
  std::vector<sql::Value> expired;
  for (const auto& f : *flows) {
    if (f.ExpiresAt < now) expired.emplace_back(f.FlowID);
  }
  if (expired.empty()) return;
  if (auto gone = orm::Delete<model::SSODeviceState>(*db, orm::Query().In("flow_id", expired)); !gone) {
    LOGF("[sso] {} expired device flows not deleted: {}", expired.size(), gone.error().message());
  }
}

}  // namespace service
