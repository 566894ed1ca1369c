#pragma once
#include "http/router.h"

// The /v1 API: six groups told apart by their access checks.
// /v1/<seg>/... lives in handle/<seg>.cpp ('-' as '_'), registered by the RegisterRoutes at its head, but for
// paths that belong to a concern of their own:
//   admin/cleanup/config, admin/cleanup/execute                    cleanup.cpp
//   velk/leaderboard/union, .../personal, .../territory            leaderboard.cpp
//   velk/player/team/get, velk/player/team/getByKey                player.cpp
//   createTask, getTaskList, getTask/:tid, getReportNumByTaskId/:tid, deleteTask/:tid, deleteTaskReport/:tid,
//   getTaskReportList/:tid, statisticsReport/:tid                  task.cpp
//   getTeamUser, getTeamGroup                                      team.cpp
//   getGroupWu                                                     wu.cpp
// Any other path: grep for it quoted, without the /v1/ ("getTaskList").
namespace http::route {

struct Groups {
  RouterGroup& open;   // no sign-in
  RouterGroup& share;  // read-only share links
  RouterGroup& signed_in;
  RouterGroup& signed_in_db;  // signed in with a game database
  RouterGroup& admin;
  RouterGroup& admin_db;  // administrator with a game database
};

void Register(RouterGroup& v1);

}  // namespace http::route
