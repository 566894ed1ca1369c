#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace Poco::Net {
class HTTPClientSession;
}

// The HTTP client of the sign-on service: http or https issuers; https verifies the peer strictly against
// the system's CA store. Every call has an overall time-out and a cap on what it reads of the reply.
namespace service::ssohttp {

inline constexpr std::chrono::seconds kSSOTimeout{15};
inline constexpr size_t kMaxSSOReply = 1 << 20;  // 1 MiB

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
};

struct Reply {
  int status = 0;
  std::string reason;
  std::string body;                       // at most the cap
  std::optional<std::string> read_error;  // the body could not be read to its end or the cap
};

// "application/x-www-form-urlencoded" text of the pairs, in order.
std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form);

// Sends the request and reads the reply within the time-out. An error means no reply arrived (connect,
// send or the reply's head failed).
common::Result<Reply> Do(const Request& req, std::chrono::milliseconds timeout = kSSOTimeout,
                         size_t cap = kMaxSSOReply);

// Ends a running Stream from another thread.
class Canceller {
 public:
  void Cancel();
  bool Cancelled();

 private:
  friend common::Result<int> Stream(const Request&, Canceller&, const std::function<bool(int)>&,
                                    const std::function<bool(std::string_view)>&);
  void Attach(Poco::Net::HTTPClientSession* s);
  std::mutex mu_;
  bool cancelled_ = false;
  Poco::Net::HTTPClientSession* session_ = nullptr;
};

// A long reply read as it arrives: on_head gets the status (false stops before the body), on_chunk each
// piece of the body (false stops). Returns the status, or the error that ended the transfer early.
common::Result<int> Stream(const Request& req, Canceller& cancel, const std::function<bool(int)>& on_head,
                           const std::function<bool(std::string_view)>& on_chunk);

}  // namespace service::ssohttp
