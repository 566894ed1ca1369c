#include "http/multipart.h"

#include <cstring>

#include "common/strings.h"

namespace http {
namespace {

constexpr const char* kFormCacheKey = "http.multipart_form";
constexpr size_t kPreambleKeep = 4096;

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

void SkipBlanks(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

std::string Token(std::string_view s, size_t* i) {
  size_t start = *i;
  while (*i < s.size() && IsTokenChar(s[*i])) ++*i;
  return std::string(s.substr(start, *i - start));
}

// A quoted-string with backslash escapes; no value when it is not closed.
std::optional<std::string> Quoted(std::string_view s, size_t* i) {
  std::string out;
  ++*i;  // opening quote
  while (*i < s.size()) {
    char c = s[(*i)++];
    if (c == '"') return out;
    if (c == '\\' && *i < s.size()) c = s[(*i)++];
    out += c;
  }
  return std::nullopt;
}

// "%XX" escapes of an RFC 2231 value ("charset'lang'text"); the text is taken as UTF-8.
std::string DecodeExtValue(std::string_view v) {
  size_t first = v.find('\'');
  size_t second = first == std::string_view::npos ? first : v.find('\'', first + 1);
  if (second != std::string_view::npos) v = v.substr(second + 1);
  auto decoded = PercentDecode(v, false);
  return decoded ? *decoded : std::string(v);
}

bool StripLineEnd(std::string_view* line) {
  if (line->ends_with("\r\n")) {
    line->remove_suffix(2);
    return true;
  }
  if (line->ends_with("\n")) {
    line->remove_suffix(1);
    return true;
  }
  return false;
}

std::string_view TrimLWSP(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view header) {
  MediaType mt;
  size_t semi = header.find(';');
  mt.value = common::ToLower(common::TrimSpace(header.substr(0, semi)));
  if (mt.value.empty()) return std::nullopt;
  if (semi == std::string_view::npos) return mt;
  std::string_view rest = header.substr(semi);
  size_t i = 0;
  while (i < rest.size()) {
    SkipBlanks(rest, &i);
    if (i >= rest.size()) break;
    if (rest[i] != ';') return std::nullopt;
    ++i;
    SkipBlanks(rest, &i);
    if (i >= rest.size()) break;  // a trailing ";" is tolerated
    std::string key = common::ToLower(Token(rest, &i));
    if (key.empty() || i >= rest.size() || rest[i] != '=') return std::nullopt;
    ++i;
    std::string value;
    if (i < rest.size() && rest[i] == '"') {
      auto q = Quoted(rest, &i);
      if (!q) return std::nullopt;
      value = std::move(*q);
    } else {
      value = Token(rest, &i);
      if (value.empty()) return std::nullopt;
    }
    if (key.ends_with("*")) {
      key.pop_back();
      value = DecodeExtValue(value);
    }
    if (mt.params.contains(key)) return std::nullopt;  // a repeated parameter is ambiguous
    mt.params[key] = std::move(value);
  }
  return mt;
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  auto mt = ParseMediaType(content_type);
  if (!mt || mt->value != "multipart/form-data") return std::nullopt;
  auto it = mt->params.find("boundary");
  if (it == mt->params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

MultipartReader::MultipartReader(std::string boundary, Callbacks cb)
    : boundary_("--" + boundary), delimiter_("\r\n--" + boundary), cb_(std::move(cb)) {}

common::Status MultipartReader::Feed(std::string_view data) {
  if (state_ == State::kDone) return common::Ok();  // the epilogue is ignored
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data);
  return Run();
}

common::Status MultipartReader::Finish() {
  if (state_ == State::kDone) return common::Ok();
  if (state_ == State::kPreamble) return common::Fail("multipart: NextPart: EOF");
  return common::Fail("multipart: NextPart: unexpected EOF");
}

common::Status MultipartReader::Run() {
  bool progressed = true;
  while (progressed && state_ != State::kDone) {
    progressed = false;
    common::Status st;
    switch (state_) {
      case State::kPreamble:
        st = ParsePreamble(&progressed);
        break;
      case State::kHeaders:
        st = ParseHeaders(&progressed);
        break;
      case State::kBody:
        st = ParseBody(&progressed);
        break;
      case State::kDone:
        break;
    }
    if (!st) return st;
  }
  return common::Ok();
}

common::Status MultipartReader::ParsePreamble(bool* progressed) {
  while (true) {
    size_t nl = buf_.find('\n', pos_);
    if (nl == std::string::npos) {
      // A long line without its end can't be the boundary line yet: keep only its tail.
      if (buf_.size() - pos_ > kPreambleKeep + boundary_.size()) pos_ = buf_.size() - boundary_.size() - 4;
      return common::Ok();
    }
    std::string_view line(buf_.data() + pos_, nl + 1 - pos_);
    pos_ = nl + 1;
    *progressed = true;
    const bool crlf = line.ends_with("\r\n");
    StripLineEnd(&line);
    if (!line.starts_with(boundary_)) continue;
    std::string_view rest = line.substr(boundary_.size());
    if (rest.starts_with("--")) {
      state_ = State::kDone;
      return common::Ok();
    }
    if (!TrimLWSP(rest).empty()) continue;
    nl_ = crlf ? "\r\n" : "\n";
    delimiter_ = nl_ + boundary_;
    state_ = State::kHeaders;
    return common::Ok();
  }
}

common::Status MultipartReader::ParseHeaders(bool* progressed) {
  std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
  // The empty line that ends the headers; a part without headers starts with it.
  size_t end = std::string_view::npos;
  size_t body = 0;
  if (avail.starts_with("\r\n")) {
    end = 0, body = 2;
  } else if (avail.starts_with("\n")) {
    end = 0, body = 1;
  } else {
    size_t a = avail.find("\r\n\r\n");
    size_t b = avail.find("\n\n");
    if (a != std::string_view::npos && (b == std::string_view::npos || a < b)) {
      end = a + 2, body = a + 4;
    } else if (b != std::string_view::npos) {
      end = b + 1, body = b + 2;
    }
  }
  if (end == std::string_view::npos) {
    if (avail.size() > kMaxHeaderBytes) return common::Fail("multipart: message too large");
    return common::Ok();
  }
  if (end > kMaxHeaderBytes) return common::Fail("multipart: message too large");
  MultipartPart part;
  std::string_view headers = avail.substr(0, end);
  while (!headers.empty()) {
    size_t nl = headers.find('\n');
    std::string_view line = headers.substr(0, nl == std::string_view::npos ? headers.size() : nl + 1);
    headers.remove_prefix(line.size());
    StripLineEnd(&line);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) continue;  // folded line
      return common::Fail("malformed MIME header line: " + std::string(line));
    }
    std::string key = common::ToLower(common::TrimSpace(line.substr(0, colon)));
    std::string value = common::TrimSpace(line.substr(colon + 1));
    if (key == "content-disposition") {
      auto mt = ParseMediaType(value);
      if (mt && mt->value == "form-data") {
        if (auto it = mt->params.find("name"); it != mt->params.end()) part.name = it->second;
        if (auto it = mt->params.find("filename"); it != mt->params.end() && !it->second.empty()) {
          part.filename = it->second;
        }
      }
    } else if (key == "content-type") {
      part.content_type = value;
    }
  }
  pos_ += body;
  *progressed = true;
  state_ = State::kBody;
  part_start_ = true;
  if (cb_.on_part) return cb_.on_part(part);
  return common::Ok();
}

common::Status MultipartReader::ParseBody(bool* progressed) {
  // The part's data ends at nl + "--boundary" followed by "--" or blanks and a line end. The first part's
  // data may begin right at that delimiter without its line end when it is empty.
  size_t search = pos_;
  while (true) {
    std::string_view avail(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = std::string_view::npos;
    size_t dlen = delimiter_.size();
    if (part_start_ && search == pos_ && avail.starts_with(boundary_)) {
      at = 0;
      dlen = boundary_.size();
    } else {
      size_t found = buf_.find(delimiter_, search);
      if (found != std::string::npos) at = found - pos_;
    }
    if (at == std::string_view::npos) {
      // Keep a tail that may be the start of the delimiter.
      size_t keep = delimiter_.size() - 1;
      if (avail.size() > keep) {
        size_t n = avail.size() - keep;
        return EmitUpTo(n, progressed);
      }
      return common::Ok();
    }
    std::string_view after = avail.substr(at + dlen);
    if (after.size() < 2) return EmitUpTo(at, progressed);
    bool final_part = after.starts_with("--");
    size_t consumed = 0;
    if (!final_part) {
      size_t i = 0;
      while (i < after.size() && (after[i] == ' ' || after[i] == '\t')) ++i;
      if (i == after.size()) return EmitUpTo(at, progressed);  // need more bytes
      std::string_view tail = after.substr(i);
      if (tail.starts_with(nl_)) {
        consumed = i + nl_.size();
      } else if (tail.size() < nl_.size() && std::string_view(nl_).starts_with(tail)) {
        return EmitUpTo(at, progressed);
      } else {
        // "--boundary" followed by something else is data.
        search = pos_ + at + 1;
        continue;
      }
    }
    if (at > 0 && cb_.on_data) {
      if (auto st = cb_.on_data(avail.substr(0, at)); !st) return st;
    }
    pos_ += at + dlen + consumed;
    *progressed = true;
    if (cb_.on_part_end) {
      if (auto st = cb_.on_part_end(); !st) return st;
    }
    state_ = final_part ? State::kDone : State::kHeaders;
    return common::Ok();
  }
}

common::Status MultipartReader::EmitUpTo(size_t n, bool* progressed) {
  if (n == 0) return common::Ok();
  part_start_ = false;
  if (cb_.on_data) {
    if (auto st = cb_.on_data(std::string_view(buf_.data() + pos_, n)); !st) return st;
  }
  pos_ += n;
  *progressed = true;
  return common::Ok();
}

}  // namespace http

namespace http {

const Values& MultipartFormValues(Context& c, size_t max) {
  if (const Values* cached = c.GetAs<Values>(kFormCacheKey)) return *cached;
  Values form;
  auto boundary = MultipartBoundary(c.Header("Content-Type"));
  const std::string& method = c.Method();
  if (boundary && (method == "POST" || method == "PUT" || method == "PATCH")) {
    Values fields;
    std::optional<std::string> field;  // the text field being read; files are skipped
    std::string value;
    MultipartReader reader(*boundary, {
                                          [&](const MultipartPart& p) {
                                            if (!p.filename && !p.name.empty()) field = p.name;
                                            value.clear();
                                            return common::Ok();
                                          },
                                          [&](std::string_view d) {
                                            if (field) value.append(d);
                                            return common::Ok();
                                          },
                                          [&]() {
                                            if (field) fields.Add(*field, value);
                                            field.reset();
                                            return common::Ok();
                                          },
                                      });
    auto st = c.ReadBodyStream(max, [&](std::string_view chunk) { return reader.Feed(chunk); });
    if (st && reader.Finish()) form = std::move(fields);
  }
  c.Set(kFormCacheKey, std::move(form));
  return *c.GetAs<Values>(kFormCacheKey);
}

std::optional<std::string> PostFormValue(Context& c, std::string_view key) {
  if (MultipartBoundary(c.Header("Content-Type"))) return MultipartFormValues(c).Get(key);
  return c.GetPostForm(key);
}

}  // namespace http
