#include "http/handle/routes.h"
#include "http/handle/task.h"

// Read-only views of a game database for share links, opened by the link's db_id without sign-in.
namespace http::handle::share {

void RegisterRoutes(const route::Groups& g) {
  g.share.GET("share/taskList", task::GetTaskList);
  g.share.GET("share/task/:tid", task::GetTask);
  g.share.GET("share/reportNum/:tid", task::GetReportNumByTaskId);
  g.share.GET("share/taskReportList/:tid", task::GetTaskReportList);
  g.share.GET("share/teamGroups", team::GetTeamGroup);
}

}  // namespace http::handle::share
