#pragma once
#include <atomic>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "http/router.h"
#include "service/record_page.h"
#include "sql/db.h"

// What the list, statistics and delete routes of captured records share: one page newest first, statistics that
// end at the first failing query, and a delete answering the rows it removed.
namespace http::handle::record_views {

// The signed-in user and the bound game database's id, 0 when not set; for log lines.
uint64_t UserID(const Context& c);
uint64_t DatabaseID(const Context& c);

// One page of records: {list, total, page, page_size}, with the page and size as corrected.
template <class R>
void AnswerPage(Context& c, const service::RecordPage<R>& page, const Paging& p) {
  Response{200, "", {{"list", ToJSON(page.list)}, {"total", page.total}, {"page", p.page}, {"page_size", p.page_size}}}
      .Success(c);
}

// The list routes log every call under their tag.
void LogListCall(const Context& c, const std::string& tag);

struct StatsQueries {
  const char* tag;          // "[ChatStats]"
  const char* second_what;  // what the second statistics count, in the failure log line
  const char* second_key;   // its reply key
  const char* second_name;  // its name in the completion line
  const char* fail_alliance;
  const char* fail_second;
  const char* fail_total;
  common::Result<nlohmann::ordered_json> (*alliance)(sql::Executor&);
  common::Result<nlohmann::ordered_json> (*second)(sql::Executor&);
  common::Result<int64_t> (*total)(sql::Executor&);
  const std::atomic<bool>* capture_enabled;
};
// {total_messages, alliance_stats, <second_key>, capture_enabled}; the first failing query answers 500.
void AnswerStats(Context& c, sql::DB& db, const StatsQueries& queries);

// "删除成功" with the number of rows deleted; a failure, a refused condition included, answers 500.
void AnswerDelete(Context& c, sql::DB& db, common::Result<int64_t> (*del)(sql::Executor&, const std::string&));

}  // namespace http::handle::record_views
