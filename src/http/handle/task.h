#pragma once
#include "http/router.h"

// Handlers of the attendance tasks that the share links serve as well.
namespace http::handle::task {

void GetTaskList(Context& c);
void GetTask(Context& c);
void GetReportNumByTaskId(Context& c);
void GetTaskReportList(Context& c);

}  // namespace http::handle::task

namespace http::handle::team {

void GetTeamGroup(Context& c);

}  // namespace http::handle::team
