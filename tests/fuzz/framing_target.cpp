#include <Poco/Net/HTTPRequest.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>

#include "fixtures/byte_source.h"
#include "fuzz/targets.h"
#include "http/framing.h"

namespace fuzz {
namespace {

void Check(bool ok, std::source_location at = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "framing check failed at line %u\n", static_cast<unsigned>(at.line()));
  std::abort();
}

uint32_t Next(uint32_t& state) { return fixtures::Bytes::Next(state); }

using fixtures::Bytes;

struct Outcome {
  std::string data;
  std::string error;  // empty when the body came whole
  bool malformed = false;
  size_t consumed = 0;
};

// Two reads of one body agree; a refused one may have handed out more or less of its data before the refusal.
bool Same(const Outcome& a, const Outcome& b) {
  if (a.error != b.error || a.malformed != b.malformed || a.consumed != b.consumed) return false;
  if (a.error.empty()) return a.data == b.data;
  const size_t n = std::min(a.data.size(), b.data.size());
  return a.data.compare(0, n, b.data, 0, n) == 0;
}

// Reads the body into buffers of sizes the seed picks, each exactly as large as asked, so a write past one trips
// the address sanitizer.
Outcome ReadBody(http::BodyFraming framing, std::string_view body, uint8_t seed) {
  Bytes source(body, seed);
  http::BodyReader reader(framing, source);
  Outcome out;
  uint32_t state = seed ^ 0x5a;
  while (true) {
    const size_t n = seed == 0 ? 4096 : 1 + Next(state) % 97;
    const auto buf = std::make_unique<char[]>(n);
    const size_t before = source.At();
    auto got = reader.Read(buf.get(), n);
    if (!got) {
      out.error = got.error().message();
      break;
    }
    Check(*got <= n && *got <= source.At() - before);
    if (*got == 0) break;
    out.data.append(buf.get(), *got);
  }
  out.malformed = reader.Malformed();
  out.consumed = source.At();
  Check(out.data.size() <= out.consumed && out.consumed <= body.size());
  Check(out.error.empty() || !reader.Done());
  // What ended stays ended: a refusal repeats as it was, a whole body reads as empty, and neither takes more bytes.
  char probe[8];
  auto again = reader.Read(probe, sizeof probe);
  Check(source.At() == out.consumed && reader.Malformed() == out.malformed);
  if (out.error.empty()) {
    Check(again && *again == 0 && (reader.Done() || framing.kind != http::BodyFraming::Kind::kChunked));
  } else {
    Check(!again && again.error().message() == out.error);
  }
  return out;
}

// Any bytes sent well-formed, in chunks of sizes the seed picks written in either case, with leading zeros,
// extensions and a trailer, come back whole, and the next request's bytes stay unread.
void CheckEncoded(std::string_view data, uint8_t seed) {
  static constexpr std::string_view kExtensions[] = {"", ";a", " ; a = b ", ";q=\"x\\\";y\"", "\t;a=b;c"};
  uint32_t state = seed;
  std::string wire;
  for (std::string_view rest = data; !rest.empty();) {
    const size_t n = std::min<size_t>(rest.size(), 1 + Next(state) % 300);
    const uint32_t style = Next(state);
    wire += std::string(style % 3, '0') + (style & 8 ? fmt::format("{:X}", n) : fmt::format("{:x}", n));
    wire += std::string(kExtensions[(style >> 4) % std::size(kExtensions)]) + "\r\n";
    wire.append(rest.substr(0, n)).append("\r\n");
    rest.remove_prefix(n);
  }
  wire += seed & 2 ? "0;end\r\nX-Sum: 1\r\nx-more:\t\"2\"\r\n\r\n" : "0\r\n\r\n";
  const size_t size = wire.size();
  wire += "GET / HTTP/1.1\r\n\r\n";
  const Outcome got = ReadBody({http::BodyFraming::Kind::kChunked, 0}, wire, seed | 1);
  Check(got.error.empty() && got.data == data && got.consumed == size);
}

void CheckBody(http::BodyFraming framing, std::string_view body, uint8_t seed) {
  const Outcome whole = ReadBody(framing, body, 0);
  Check(Same(ReadBody(framing, body, seed | 1), whole));
  Check(Same(ReadBody(framing, body, static_cast<uint8_t>(seed + 2) | 1), whole));
  // The source here never fails, so only running out of bytes may end a body that was not refused for its form.
  if (!whole.error.empty() && !whole.malformed) Check(whole.consumed == body.size());
  switch (framing.kind) {
    case http::BodyFraming::Kind::kNone:
      Check(whole.consumed == 0 && whole.error.empty());
      return;
    case http::BodyFraming::Kind::kLength:
      Check(!whole.malformed);
      if (whole.error.empty()) {
        Check(whole.consumed == framing.length && whole.data == body.substr(0, framing.length));
      } else {
        Check(body.size() < framing.length);
      }
      return;
    case http::BodyFraming::Kind::kChunked:
      break;
  }
  if (whole.error.empty()) {
    // The end was found without a byte beyond it, and no shorter run of the same bytes ends: a cut one is a lost
    // connection, not a malformed body.
    const std::string_view used = body.substr(0, whole.consumed);
    Check(Same(ReadBody(framing, used, seed), whole));
    const Outcome cut = ReadBody(framing, used.substr(0, used.size() - 1 - seed % used.size()), seed);
    Check(!cut.error.empty() && !cut.malformed);
    Check(used.ends_with("\r\n\r\n"));  // the last chunk or trailer line, then the blank line
  }
  CheckEncoded(body, seed);
}

// Which framing fields the head names, by the plain reading of its lines: a coding must never give way to a
// length, nor a length be dropped.
void CheckFields(std::string_view head, const std::expected<http::BodyFraming, int>& framing) {
  bool coded = false, sized = false;
  head.remove_prefix(std::min(head.find('\n'), head.size()));  // the request line
  while (!head.empty()) {
    head.remove_prefix(1);
    const std::string_view line = head.substr(0, head.find('\n'));
    head.remove_prefix(line.size());
    std::string name(line.substr(0, line.find(':')));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    coded = coded || name == "transfer-encoding";
    sized = sized || name == "content-length";
  }
  if (!framing) return;
  if (coded) Check(framing->kind == http::BodyFraming::Kind::kChunked && !sized);
  if (sized) Check(framing->kind == http::BodyFraming::Kind::kLength);
  if (!coded && !sized) Check(framing->kind == http::BodyFraming::Kind::kNone);
}

// A carriage return anywhere in the head but right before a line feed refuses it: a peer may take it for a line
// end and so find fields, or a body, that this server would not.
void CheckBareCarriageReturns(std::string_view head, const std::expected<http::BodyFraming, int>& framing) {
  for (size_t at = head.find('\r'); at != std::string_view::npos; at = head.find('\r', at + 1)) {
    if (at + 1 < head.size() && head[at + 1] == '\n') continue;
    Check(!framing && framing.error() == 400);
    return;
  }
}

// A request that the server's own parser reads as HTTP/1.0 may carry no transfer coding.
void CheckVersion(std::string_view head, const std::expected<http::BodyFraming, int>& framing) {
  if (!framing || framing->kind != http::BodyFraming::Kind::kChunked) return;
  std::istringstream in{std::string(head)};
  Poco::Net::HTTPRequest request;
  try {
    request.read(in);
  } catch (const Poco::Exception&) {
    return;
  }
  Check(request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0);
}

}  // namespace

// Byte 0 seeds how the body is read; the rest is a request head up to its first blank line, then the body.
int FramingInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Blank lines before the request line are skipped, as the head parser does.
  size_t end = input.size();
  const size_t start = std::min(input.find_first_not_of("\r\n"), input.size());
  for (size_t at = input.find('\n', start); at != std::string_view::npos; at = input.find('\n', at + 1)) {
    const std::string_view rest = input.substr(at + 1);
    if (rest.starts_with("\n") || rest.starts_with("\r\n")) {
      end = at + 1 + (rest[0] == '\n' ? 1 : 2);
      break;
    }
  }
  const std::string_view head = input.substr(0, end), body = input.substr(end);
  const auto framing = http::FrameRequest(head);
  // Only the head decides, whatever follows it.
  const auto with_body = http::FrameRequest(input);
  Check(framing.has_value() == with_body.has_value());
  CheckFields(head.substr(start), framing);
  CheckVersion(head, framing);
  CheckBareCarriageReturns(head.substr(start), framing);
  if (!framing) {
    Check((framing.error() == 400 || framing.error() == 501) && with_body.error() == framing.error());
    return 0;
  }
  Check(framing->kind == with_body->kind && framing->length == with_body->length);
  if (framing->kind != http::BodyFraming::Kind::kLength) Check(framing->length == 0);
  CheckBody(*framing, body, data[0]);
  return 0;
}

}  // namespace fuzz
