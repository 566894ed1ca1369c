#pragma once
#include <cstddef>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "http/router.h"
#include "sql/orm/for_each.h"
#include "sql/orm/json.h"

namespace http {

// A success envelope whose data object begins with a list of rows, written as the rows come:
// {"code":200,"message":"ok","data":{"list":[rows],<the other keys>}}, byte for byte what Response::Success writes
// for the whole object. A small reply goes out whole; once the rows pass a chunk it goes out as a stream of
// chunks, so memory stays bounded by a chunk whatever the number of rows.
class ListReply {
 public:
  static constexpr size_t kChunkBytes = 64 << 10;

  // data: the data object with "list" as its first key (its value is ignored) and the other keys after it.
  ListReply(Context& c, const nlohmann::ordered_json& data);
  // The same, with one more member after data's own, given as its text: `"key":value`.
  ListReply(Context& c, const nlohmann::ordered_json& data, std::string_view last_member);
  ListReply(const ListReply&) = delete;
  ListReply& operator=(const ListReply&) = delete;

  // Throws when the client went away, which ends the read that feeds the rows.
  void Add(const nlohmann::ordered_json& row);
  // A record as its descriptor's JSON, written straight into the reply.
  void AddRecord(const sql::orm::Table& t, const void* rec);
  template <class R>
  void AddRecord(const R& rec) {
    AddRecord(R::Descriptor(), &rec);
  }
  // Every row is in: ends the reply.
  void Finish();
  // The read failed: an empty list while nothing went out yet; else the connection is cut, so that the client
  // sees the reply incomplete rather than short.
  void Fail();

 private:
  void Flush();
  void BeginRow();
  void EndRow();

  Context& c_;
  std::string head_;  // the envelope up to the list's first row
  std::string tail_;  // from the list's end on
  std::string buf_;
  bool any_ = false;
  size_t sent_ = 0;
  std::ostream* out_ = nullptr;
};

// Writes the records a read hands over as the list of a ListReply: read(fn) calls fn with each record in turn
// and returns how the read ended.
template <class R, class Read>
void ReplyVisited(Context& c, const nlohmann::ordered_json& data, Read&& read) {
  ListReply reply(c, data);
  auto st = read([&](const R& rec) { reply.AddRecord(rec); });
  if (st) {
    reply.Finish();
  } else {
    reply.Fail();
  }
}

// Reads the records of q one at a time and writes them as the list of a ListReply.
template <class R>
void ReplyRecords(Context& c, sql::Executor& db, const sql::orm::Query& q, const nlohmann::ordered_json& data) {
  ReplyVisited<R>(c, data, [&](const auto& fn) { return sql::orm::ForEach<R>(db, R::Descriptor(), q, fn); });
}

}  // namespace http
