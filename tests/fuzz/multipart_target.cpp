#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/targets.h"
#include "http/multipart.h"

namespace fuzz {
namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// What a parse saw, as one text: each part's headers, its data whole, its end, then the outcome.
std::string Parse(const std::string& boundary, std::string_view body, uint8_t cut_seed) {
  std::string seen;
  http::MultipartReader reader(boundary, {
                                             [&](const http::MultipartPart& p) {
                                               seen += "\x01" + p.name + "\x02" + p.filename.value_or("-") + "\x02" +
                                                       p.content_type + "\x03";
                                               return common::Ok();
                                             },
                                             [&](std::string_view d) {
                                               seen.append(d);
                                               return common::Ok();
                                             },
                                             [&] {
                                               seen += "\x04";
                                               return common::Ok();
                                             },
                                         });
  uint32_t state = cut_seed;
  common::Status st = common::Ok();
  while (st && !body.empty()) {
    size_t n = body.size();
    if (cut_seed != 0) {
      state = state * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state >> 16) % 97);
    }
    st = reader.Feed(body.substr(0, n));
    body.remove_prefix(n);
  }
  if (st) st = reader.Finish();
  seen += st ? "\x05ok" : "\x05" + st.error().message();
  return seen;
}

}  // namespace

int MultipartInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t boundary_len = 1 + data[0] % 12;
  if (size < 2 + boundary_len) return 0;
  const std::string boundary(reinterpret_cast<const char*>(data) + 2, boundary_len);
  const std::string_view body(reinterpret_cast<const char*>(data) + 2 + boundary_len, size - 2 - boundary_len);
  const std::string whole = Parse(boundary, body, 0);
  Check(Parse(boundary, body, data[1] | 1) == whole);
  Check(Parse(boundary, body, static_cast<uint8_t>(data[1] + 1) | 1) == whole);
  return 0;
}

}  // namespace fuzz
