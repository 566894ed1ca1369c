#include "http/list_reply.h"

#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <stdexcept>

#include "common/json.h"
#include "common/log.h"
#include "http/response.h"
#include "http/trim_after_reply.h"

namespace http {
namespace {

constexpr int kOK = 200;
constexpr const char* kContentType = "application/json; charset=utf-8";
constexpr size_t kTrimAfterBytes = 4 << 20;
constexpr std::string_view kEmptyList = R"("data":{"list":[])";

}  // namespace

ListReply::ListReply(Context& c, const nlohmann::ordered_json& data) : c_(c) {
  nlohmann::ordered_json empty = data;
  empty["list"] = nlohmann::ordered_json::array();
  const std::string whole = EnvelopeJSON(kOK, "ok", empty);
  const size_t at = whole.find(kEmptyList) + kEmptyList.size() - 1;  // between the brackets
  head_ = whole.substr(0, at);
  tail_ = whole.substr(at);
  buf_ = head_;
}

ListReply::ListReply(Context& c, const nlohmann::ordered_json& data, std::string_view last_member)
    : ListReply(c, data) {
  constexpr std::string_view kEnds = "}}";  // the data object's, then the envelope's
  tail_.insert(tail_.size() - kEnds.size(), "," + std::string(last_member));
}

// Rows go into the buffer itself: a fresh string per large row would take fresh pages from the system each time.
void ListReply::BeginRow() {
  if (out_ && !*out_) throw std::runtime_error("the client went away");
  if (any_) buf_ += ',';
}

void ListReply::EndRow() {
  any_ = true;
  if (buf_.size() >= kChunkBytes) Flush();
}

void ListReply::Add(const nlohmann::ordered_json& row) {
  BeginRow();
  common::AppendJSON(buf_, row);
  EndRow();
}

void ListReply::AddRecord(const sql::orm::Table& t, const void* rec) {
  BeginRow();
  sql::orm::AppendRecordJSON(t, rec, buf_);
  EndRow();
}

void ListReply::Flush() {
  if (!out_) {
    c_.SetHeader("Content-Type", kContentType);
    out_ = &c_.Stream(kOK);
  }
  c_.WriteChunk(kOK, buf_);
  sent_ += buf_.size();
  buf_.clear();
}

void ListReply::Finish() {
  buf_ += tail_;
  if (!out_) {
    c_.Data(kOK, kContentType, std::move(buf_));
    return;
  }
  Flush();
  out_->flush();
  // Trimming walks every arena, which costs more than a modest reply holds.
  if (sent_ >= kTrimAfterBytes) TrimAfterReply();
}

void ListReply::Fail() {
  if (!out_) {
    c_.Data(kOK, kContentType, head_ + tail_);
    return;
  }
  c_.CloseConnection();
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&c_.Request())) {
    try {
      impl->socket().shutdown();
    } catch (const std::exception& e) {
      LOGF("[http] ending a list cut short ({}): {}", c_.Path(), e.what());
    }
  }
  TrimAfterReply();
}

}  // namespace http
