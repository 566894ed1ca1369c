#include <fmt/format.h>

#include "common/log.h"
#include "common/number.h"
#include "common/position.h"
#include "global/global.h"
#include "http/handle/routes.h"
#include "http/handle/switches.h"
#include "http/multipart.h"
#include "http/response.h"

// Switching on the capture of each kind of game data; the switches hold for every game database.
namespace http::handle::enable {
namespace {
void EnableGetReport(Context& c);
void EnableGetBattleData(Context& c);
void EnableGetLeaderboard(Context& c);
void EnableGetChatMessage(Context& c);
void EnableGetManifesto(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin_db.POST("enable/getReport", EnableGetReport);
  g.admin_db.Any("enable/getBattleReport", EnableGetBattleData);
  g.admin_db.Any("enable/getLeaderboard", EnableGetLeaderboard);
  g.admin_db.Any("enable/getChatMessage", EnableGetChatMessage);
  g.admin_db.Any("enable/getManifesto", EnableGetManifesto);
}

namespace {

void Fail(Context& c, const char* message) { Response{400, message, nullptr}.Error(c); }

// A bound of the siege-report window: empty is none (0), anything else must be a whole number.
std::optional<int64_t> TimeBound(const std::string& raw) {
  if (raw.empty()) return 0;
  return common::ReadInt64(raw);
}

void EnableGetReport(Context& c) {
  const std::string pos = PostFormValue(c, "pos").value_or("");
  const std::string start_time = PostFormValue(c, "start_time").value_or("");
  const std::string end_time = PostFormValue(c, "end_time").value_or("");
  common::ConsoleLine(
      fmt::format("EnableGetReport 收到的参数 - pos: {}, start_time: {}, end_time: {}", pos, start_time, end_time));
  const auto position = common::parseTaskPosInput(pos);
  if (!position) return Fail(c, "坐标格式错误");
  const auto start = TimeBound(start_time);
  if (!start) return Fail(c, "开始时间格式错误");
  const auto end = TimeBound(end_time);
  if (!end) return Fail(c, "结束时间格式错误");
  common::ConsoleLine(fmt::format("EnableGetReport 设置 NeededReportPos: {}, ReportStartTime: {}, ReportEndTime: {}",
                                  *position, *start, *end));
  global::ExVar.SetReport(
      {.NeedGetReport = true, .NeededReportPos = *position, .ReportStartTime = *start, .ReportEndTime = *end});
  Response{200, "", nullptr}.Success(c);
}

void EnableGetBattleData(Context& c) {
  // The detailed reports come with the siege reports, so those are switched on too; their filter stays.
  if (!global::ExVar.NeedGetReport()) {
    global::ExVar.SetNeedGetReport(true);
    LOGF("已同时开启考勤战报抓取（详细战报依赖）");
  }
  SetCaptureSwitch(c, global::ExVar.NeedGetBattleData, true, "已开启详细战报数据抓取", "");
}

void EnableGetLeaderboard(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetLeaderboard, true, "已开启排行数据抓取 (cmd 700/514/6314)", "");
}
void EnableGetChatMessage(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetChatMessage, true, nullptr, "已开启聊天消息抓取 (cmd 724)");
}
void EnableGetManifesto(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetManifesto, true, nullptr, "已开启檄文抓取 (cmd 3788)");
}

}  // namespace
}  // namespace http::handle::enable
