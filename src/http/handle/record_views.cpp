#include "http/handle/record_views.h"

#include <fmt/format.h>

#include "common/log.h"
#include "http/middleware/session.h"

namespace http::handle::record_views {

using nlohmann::ordered_json;

uint64_t UserID(const Context& c) {
  const uint64_t* id = c.GetAs<uint64_t>(middleware::kCtxUserID);
  return id ? *id : 0;
}

uint64_t DatabaseID(const Context& c) {
  const uint64_t* id = c.GetAs<uint64_t>(middleware::kCtxDBID);
  return id ? *id : 0;
}

void LogListCall(const Context& c, const std::string& tag) {
  LOGF("{} 开始统计: path={} user_id={} db_id={}", tag, c.Path(), UserID(c), DatabaseID(c));
}

namespace {

// Logs and answers a failed statistics query; true when it failed.
template <typename T>
bool Failed(Context& c, const common::Result<T>& r, const StatsQueries& s, const char* what, const char* answer) {
  if (r) return false;
  LOGF("{} {}统计失败: user_id={} db_id={} err={}", s.tag, what, UserID(c), DatabaseID(c), r.error().message());
  Response{500, answer, r.error().message()}.Error(c);
  return true;
}

}  // namespace

void AnswerStats(Context& c, sql::DB& db, const StatsQueries& s) {
  auto alliances = s.alliance(db);
  if (Failed(c, alliances, s, "同盟", s.fail_alliance)) return;
  auto second = s.second(db);
  if (Failed(c, second, s, s.second_what, s.fail_second)) return;
  auto total = s.total(db);
  if (Failed(c, total, s, "总数", s.fail_total)) return;
  LOGF("{} 统计完成: user_id={} db_id={} total={} alliances={} {}={}", s.tag, UserID(c), DatabaseID(c), *total,
       alliances->size(), s.second_name, second->size());
  Response{200,
           "",
           {{"total_messages", *total},
            {"alliance_stats", std::move(*alliances)},
            {s.second_key, std::move(*second)},
            {"capture_enabled", s.capture_enabled->load()}}}
      .Success(c);
}

void AnswerDelete(Context& c, sql::DB& db, common::Result<int64_t> (*del)(sql::Executor&, const std::string&)) {
  auto deleted = del(db, c.Query("before_time"));
  if (!deleted) return ReplyError(c, 500, "删除失败: " + deleted.error().message());
  Response{200, "删除成功", *deleted}.Success(c);
}

}  // namespace http::handle::record_views
