#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/router.h"

// multipart/form-data bodies, parsed as they stream in.
namespace http {

// A header value split into its lowercased main value and its parameters (keys lowercased, quoted values
// unquoted; "filename*" and other RFC 2231 forms are taken as their plain key).
struct MediaType {
  std::string value;
  std::map<std::string, std::string> params;
};
std::optional<MediaType> ParseMediaType(std::string_view header);

// The boundary of a "multipart/form-data" Content-Type; no value for another type or a missing boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

struct MultipartPart {
  std::string name;                     // form field name; empty when the part has none
  std::optional<std::string> filename;  // present (and not empty) for an uploaded file
  std::string content_type;
};

// A push parser: bytes go in as they arrive, the callbacks see each part's headers, its data in pieces and
// its end. Memory stays bounded whatever the size of a part. A failing callback stops the parse.
class MultipartReader {
 public:
  struct Callbacks {
    std::function<common::Status(const MultipartPart&)> on_part;
    std::function<common::Status(std::string_view)> on_data;
    std::function<common::Status()> on_part_end;
  };

  static constexpr size_t kMaxHeaderBytes = 64 << 10;

  MultipartReader(std::string boundary, Callbacks cb);
  common::Status Feed(std::string_view data);
  // After the last byte: fails unless the closing delimiter was seen.
  common::Status Finish();
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kBody, kDone };
  common::Status Run();
  common::Status ParsePreamble(bool* progressed);
  common::Status ParseHeaders(bool* progressed);
  common::Status ParseBody(bool* progressed);
  // Hands the next n bytes of part data on.
  common::Status EmitUpTo(size_t n, bool* progressed);

  std::string boundary_;  // "--" + boundary
  std::string nl_ = "\r\n";
  std::string delimiter_;  // nl + "--" + boundary
  Callbacks cb_;
  State state_ = State::kPreamble;
  std::string buf_;
  size_t pos_ = 0;           // start of unread bytes in buf_
  bool part_start_ = false;  // no data of the current part handed on yet
};

// Text fields of a multipart/form-data body (files are skipped), read once per request and kept on the
// context; empty when the body is no such form or can't be read within max bytes.
const Values& MultipartFormValues(Context& c, size_t max = Context::kMaxFormBody);

// The form fields of a POST, PUT or PATCH body, url-encoded or multipart.
std::optional<std::string> PostFormValue(Context& c, std::string_view key);

}  // namespace http
