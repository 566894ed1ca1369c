#include "http/handle/logs.h"

#include "common/strings.h"
#include "http/handle/routes.h"
#include "http/response.h"
#include "service/runtime_log.h"

namespace http::handle::logs {
namespace {
// limit (see RuntimeLogLimit) and keyword q.
void GetRuntimeLogs(Context& c);
// Empties the in-memory lines.
void ClearRuntimeLogs(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in.GET("logs", GetRuntimeLogs);
  g.admin.DELETE("logs", ClearRuntimeLogs);
}

namespace {

constexpr int kDefaultLogLimit = 500;
constexpr int kMaxLogLimit = 2000;

void GetRuntimeLogs(Context& c) {
  const int limit = RuntimeLogLimit(c.GetQuery("limit"));
  const std::string keyword = common::TrimSpace(c.Query("q"));
  std::vector<std::string> lines = service::GetRuntimeLogs(limit, keyword);
  nlohmann::ordered_json data;
  data["lines"] = lines;
  data["count"] = lines.size();
  data["stats"] = service::RuntimeLogStats();
  Response{200, "", std::move(data)}.Success(c);
}

void ClearRuntimeLogs(Context& c) {
  service::ClearRuntimeLogs();
  Response{200, "内存日志已清空", service::RuntimeLogStats()}.Success(c);
}

}  // namespace

int RuntimeLogLimit(const std::optional<std::string>& raw) {
  if (!raw) return kDefaultLogLimit;
  int64_t value = 0;
  if (!ParseInt(common::TrimSpace(*raw), value) || value <= 0) return kDefaultLogLimit;
  return value > kMaxLogLimit ? kMaxLogLimit : static_cast<int>(value);
}

}  // namespace http::handle::logs
