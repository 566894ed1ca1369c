#include "http/handle/routes.h"
#include "http/handle/task.h"
#include "http/middleware/db_access.h"

// Read-only views of a game database for share links, opened by the link's db_id without sign-in.
namespace http::handle::share {

void RegisterRoutes(const route::Groups& g) {
  g.share.GET("share/taskList", middleware::WithGameDB(task::GetTaskList));
  g.share.GET("share/task/:tid", middleware::WithGameDB(task::GetTask));
  g.share.GET("share/reportNum/:tid", middleware::WithGameDB(task::GetReportNumByTaskId));
  g.share.GET("share/taskReportList/:tid", middleware::WithGameDB(task::GetTaskReportList));
  g.share.GET("share/teamGroups", middleware::WithGameDB(team::GetTeamGroup));
}

}  // namespace http::handle::share
