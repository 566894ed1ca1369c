#include "http/pipeline.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"

namespace http {
namespace {

constexpr const char* kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr const char* kAllowHeaders = "Origin,Content-Type,Authorization,X-Session-ID";
constexpr const char* kExposeHeaders = "Content-Length,X-Session-ID,X-User-Role";
constexpr const char* kMaxAge = "43200";  // 12 hours
constexpr int kPreflightStatus = 204;
constexpr int kInternalError = 500;
constexpr int kFirstErrorStatus = 400;

void Recovered(Context& c, const char* what) {
  std::fprintf(stderr, "[Recovery] panic recovered: %s\n", what);
  std::fflush(stderr);
  if (!c.Written()) c.AbortWithStatus(kInternalError);
  c.Abort();
}

constexpr std::string_view kSecretKeyParts[] = {"session_id", "token", "password", "flow_id"};

// A query key naming a secret: its decoded (else raw), lower-cased text holds one of the parts.
bool IsSecretKey(std::string_view key) {
  const std::string name = common::ToLower(PercentDecode(key, true).value_or(std::string(key)));
  return std::ranges::any_of(kSecretKeyParts,
                             [&](std::string_view part) { return name.find(part) != std::string::npos; });
}

}  // namespace

void Recovery(Context& c) {
  try {
    c.Next();
  } catch (const std::exception& e) {
    Recovered(c, e.what());
  } catch (...) {
    Recovered(c, "unknown exception");
  }
}

std::string MaskQuery(std::string_view raw) {
  std::string out;
  while (true) {
    // Browsers and old servers take ";" as a separator too, so a secret after one is masked as well.
    size_t sep = raw.find_first_of("&;");
    std::string_view pair = raw.substr(0, sep);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    if (eq != std::string_view::npos && IsSecretKey(key)) {
      out.append(key).append("=***");
    } else {
      out.append(pair);
    }
    if (sep == std::string_view::npos) break;
    out += raw[sep];
    raw.remove_prefix(sep + 1);
  }
  return out;
}

void RequestErrorLogger(Context& c) {
  const auto start = std::chrono::steady_clock::now();
  c.Next();
  const int status = c.StatusCode();
  if (status < kFirstErrorStatus || c.FullPath().empty()) return;
  const auto latency = std::chrono::steady_clock::now() - start;
  LOGF("[HTTP] status={} method={} path={} full_path={} ip={} latency={} query={}", status, c.Method(), c.Path(),
       c.FullPath(), c.ClientIP(), common::FormatDuration(latency), MaskQuery(c.RawQuery()));
}

void CORS(Context& c) {
  const std::string origin = c.Header("Origin");
  if (origin.empty()) return;  // not a cross-origin request
  c.SetHeader("Access-Control-Allow-Origin", origin);
  c.SetHeader("Access-Control-Allow-Credentials", "true");
  if (c.Method() == "OPTIONS") {
    c.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
    c.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
    c.SetHeader("Access-Control-Max-Age", kMaxAge);
    c.SetHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    c.AbortWithStatus(kPreflightStatus);
    return;
  }
  c.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
  c.SetHeader("Vary", "Origin");
}

}  // namespace http
