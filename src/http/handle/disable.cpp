#include "global/global.h"
#include "http/handle/routes.h"
#include "http/handle/switches.h"
#include "http/response.h"

// Switching off the capture of each kind of game data, for every game database at once.
namespace http::handle::disable {
namespace {
void DisableGetReport(Context& c);
void DisableGetBattleData(Context& c);
void DisableGetLeaderboard(Context& c);
void DisableGetChatMessage(Context& c);
void DisableGetManifesto(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin_db.Any("disable/getReport", DisableGetReport);
  g.admin_db.Any("disable/getBattleReport", DisableGetBattleData);
  g.admin_db.Any("disable/getLeaderboard", DisableGetLeaderboard);
  g.admin_db.Any("disable/getChatMessage", DisableGetChatMessage);
  g.admin_db.Any("disable/getManifesto", DisableGetManifesto);
}

namespace {

// The filter goes with the switch: the next switch-on starts from every position and no window.
void DisableGetReport(Context& c) {
  global::ExVar.SetReport({});
  Response{200, "", nullptr}.Success(c);
}

void DisableGetBattleData(Context& c) { SetCaptureSwitch(c, global::ExVar.NeedGetBattleData, false, nullptr, ""); }
void DisableGetLeaderboard(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetLeaderboard, false, "已关闭排行数据抓取", "");
}
void DisableGetChatMessage(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetChatMessage, false, nullptr, "已关闭聊天消息抓取");
}
void DisableGetManifesto(Context& c) {
  SetCaptureSwitch(c, global::ExVar.NeedGetManifesto, false, nullptr, "已关闭檄文抓取");
}

}  // namespace
}  // namespace http::handle::disable
