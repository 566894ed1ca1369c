#include "common/number.h"
#include "common/strings.h"
#include "http/handle/routes.h"
#include "http/multipart.h"
#include "http/params.h"
#include "http/response.h"
#include "service/background.h"
#include "service/settings.h"

// The retention clean-up: its settings, a run on demand, and when it last ran.
namespace http::handle::cleanup {
namespace {
void GetCleanupConfig(Context& c);
void SaveCleanupConfig(Context& c);
void ExecuteCleanup(Context& c);
void GetLastCleanupTimestamp(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin.GET("admin/cleanup/config", GetCleanupConfig);
  g.admin.POST("admin/cleanup/config", SaveCleanupConfig);
  g.admin.POST("admin/cleanup/execute", ExecuteCleanup);
  g.open.GET("cleanup/timestamp", GetLastCleanupTimestamp);
}

namespace {

using nlohmann::ordered_json;

constexpr const char* kBadType = "不支持的清理类型，请使用 7/30/60/auto/all_reports";

void GetCleanupConfig(Context& c) { Response{200, "", service::GetCleanupConfig().ToJSON()}.Success(c); }

// The days of a save: the first non-blank of the form and query fields, 7 when none is or it is no integer.
int64_t DaysOfSave(Context& c) {
  const std::string text =
      firstNonEmpty(PostFormValue(c, "retention_days").value_or(""), PostFormValue(c, "days").value_or(""),
                    c.Query("retention_days"), c.Query("days"));
  return common::ReadInt64(common::TrimSpace(text)).value_or(7);
}

// The switch of a save: the form field when sent (even blank), else the query's, else on.
bool SwitchOfSave(Context& c) {
  if (auto v = PostFormValue(c, "auto_enabled")) return service::ParseCleanupSwitch(*v);
  if (auto v = c.GetQuery("auto_enabled")) return service::ParseCleanupSwitch(*v);
  return true;
}

void SaveCleanupConfig(Context& c) {
  auto cfg = service::SaveCleanupConfig(DaysOfSave(c), SwitchOfSave(c));
  if (!cfg) return Response{500, "保存清理配置失败: " + cfg.error().message(), nullptr}.Error(c);
  Response{200, "清理配置已保存", cfg->ToJSON()}.Success(c);
}

// The type of a run: the form field, "auto" when absent; the query only when the field was sent blank.
std::string TypeOfRun(Context& c) {
  std::string type = common::TrimSpace(PostFormValue(c, "type").value_or("auto"));
  if (type.empty()) type = common::TrimSpace(c.GetQuery("type").value_or("auto"));
  return type;
}

void ExecuteCleanup(Context& c) {
  const std::string type = TypeOfRun(c);
  const std::string lower = common::ToLower(type);
  service::CleanupService svc;
  service::CleanupResult result;
  std::string message;
  if (lower == "all" || lower == "all_reports") {
    result = svc.ExecuteCleanupAllReports();
    message = "所有战报清理完成";
  } else if (lower == "auto" || lower.empty()) {
    result = svc.ExecuteCleanupByDays(service::GetCleanupConfig().RetentionDays);
    message = "按当前配置清理完成";
  } else if (auto days = common::ReadInt64(type)) {
    result = svc.ExecuteCleanupByDays(*days);
    message = "按保留天数清理完成";
  } else {
    return Response{400, kBadType, nullptr}.Error(c);
  }
  ordered_json data{{"result", result.ToJSON()}, {"config", service::GetCleanupConfig().ToJSON()}};
  Response{200, message, std::move(data)}.Success(c);
}

void GetLastCleanupTimestamp(Context& c) {
  const auto cfg = service::GetCleanupConfig();
  ordered_json data{{"timestamp", cfg.LastCleanupAt},
                    {"retention_days", cfg.RetentionDays},
                    {"auto_enabled", cfg.AutoEnabled},
                    {"last_cleanup_at", cfg.LastCleanupAt}};
  Response{200, "", std::move(data)}.Success(c);
}

}  // namespace
}  // namespace http::handle::cleanup
