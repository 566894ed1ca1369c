#pragma once
#include <string>
#include <string_view>

#include "http/router.h"

// The global layers every request passes, matched or not: crash recovery, the failed-request log, CORS.
namespace http {

// Catches what a later layer or handler throws, writes it to standard error (not the runtime log) and
// answers 500 with an empty body when nothing was written yet.
void Recovery(Context& c);
// Logs "[HTTP] ..." after the chain when a matched route answered 400 or more.
void RequestErrorLogger(Context& c);
// Any origin (named back, not "*"), credentials, preflight answered 204 here.
void CORS(Context& c);

// The raw query with the value of every parameter whose name holds session_id, token, password or flow_id replaced
// by "***", pairs split at "&" and ";": the log is readable by all users.
std::string MaskQuery(std::string_view raw_query);

}  // namespace http
