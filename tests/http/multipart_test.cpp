#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
  std::string name;
  std::optional<std::string> filename;
  std::string data;
  bool ended = false;
};

// Feeds the body in pieces of the given size (0: whole) and records what the callbacks saw.
common::Status Parse(const std::string& boundary, const std::string& body, size_t piece, std::vector<Seen>* out) {
  http::MultipartReader reader(boundary, {
                                             [&](const http::MultipartPart& p) {
                                               out->push_back({p.name, p.filename, "", false});
                                               return common::Ok();
                                             },
                                             [&](std::string_view d) {
                                               out->back().data.append(d);
                                               return common::Ok();
                                             },
                                             [&]() {
                                               out->back().ended = true;
                                               return common::Ok();
                                             },
                                         });
  if (piece == 0) piece = body.size() + 1;
  for (size_t i = 0; i < body.size(); i += piece) {
    if (auto st = reader.Feed(std::string_view(body).substr(i, piece)); !st) return st;
  }
  return reader.Finish();
}

TEST(Multipart, PartsAreTheSameWhateverTheSplit) {
  const std::string data = "line one\r\n--b0undary but not a delimiter\r\n--b0undaryX\r\nend\r";
  const std::string body =
      "preamble text\r\n"
      "--b0undary  \r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
      "hello\r\n"
      "--b0undary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"x.json\"\r\n"
      "Content-Type: application/json\r\n\r\n" +
      data +
      "\r\n--b0undary\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
      "\r\n--b0undary--\r\nepilogue";
  for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{13}}) {
    SCOPED_TRACE(piece);
    std::vector<Seen> seen;
    auto st = Parse("b0undary", body, piece, &seen);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "title");
    EXPECT_FALSE(seen[0].filename);
    EXPECT_EQ(seen[0].data, "hello");
    EXPECT_EQ(seen[1].name, "file");
    EXPECT_EQ(seen[1].filename, "x.json");
    EXPECT_EQ(seen[1].data, data);
    EXPECT_EQ(seen[2].data, "");
    for (const auto& s : seen) EXPECT_TRUE(s.ended);
  }
}

TEST(Multipart, BareLineFeedsAndAnEmptyFirstPart) {
  std::vector<Seen> seen;
  ASSERT_TRUE(Parse("b", "--b\nContent-Disposition: form-data; name=a\n\nv\n--b--\n", 0, &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].name, "a");
  EXPECT_EQ(seen[0].data, "v");
  seen.clear();
  ASSERT_TRUE(Parse("b", "--b\r\n\r\n--b--", 0, &seen));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].data, "");
}

TEST(Multipart, BrokenBodiesFail) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "multipart: NextPart: EOF"},
      {"no boundary at all\r\n", "multipart: NextPart: EOF"},
      {"--b\r\nContent-Disposition: form-data; name=a\r\n\r\nvalue without end", "multipart: NextPart: unexpected EOF"},
      {"--b\r\nContent-Disposition: form-data; name=a\r\n", "multipart: NextPart: unexpected EOF"},
      {"--b\r\nbroken header line\r\n\r\nx\r\n--b--", "malformed MIME header line: broken header line"},
      {"--b\r\nX-Long: " + std::string(http::MultipartReader::kMaxHeaderBytes + 10, 'h'),
       "multipart: message too large"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body.substr(0, 60));
    std::vector<Seen> seen;
    auto st = Parse("b", body, 5, &seen);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), error);
  }
}

TEST(Multipart, ContentTypesAndDispositions) {
  EXPECT_EQ(http::MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(http::MultipartBoundary("Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\""), "a b;c");
  EXPECT_FALSE(http::MultipartBoundary("multipart/form-data"));
  EXPECT_FALSE(http::MultipartBoundary("multipart/form-data; boundary="));
  EXPECT_FALSE(http::MultipartBoundary("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(http::MultipartBoundary("application/json"));
  EXPECT_FALSE(http::MultipartBoundary("multipart/form-data; boundary=\"unclosed"));
  auto d = http::ParseMediaType("form-data; name=\"file\"; filename*=UTF-8''%E5%A4%87%E4%BB%BD.json");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, "form-data");
  EXPECT_EQ(d->params["name"], "file");
  EXPECT_EQ(d->params["filename"], "备份.json");
  auto escaped = http::ParseMediaType(R"(form-data; name="a\"b")");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->params["name"], "a\"b");
}

}  // namespace
