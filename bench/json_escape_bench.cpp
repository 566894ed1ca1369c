// The reply writer's strings: common::AppendJSON over (a) a daily report's section, JSON text with Chinese names of
// about 300 KB, (b) a stored report column of about 35 KB, (c) mostly-ASCII text, (d) rows of short strings, each against the per-byte writer it replaced,
// kept below, in the same run. Prints the per-byte writer's time as a multiple of ours for each.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace {

using Json = nlohmann::ordered_json;

// The per-byte writer of strings, arrays and objects (the only kinds these inputs hold), as it was.
namespace per_byte {

constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = *p;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

char* WriteEscapedASCII(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char short_form = 0;
  switch (c) {
    case '\b': short_form = 'b'; break;
    case '\t': short_form = 't'; break;
    case '\n': short_form = 'n'; break;
    case '\f': short_form = 'f'; break;
    case '\r': short_form = 'r'; break;
    case '"':
    case '\\': short_form = static_cast<char>(c); break;
    default: break;
  }
  if (short_form != 0) {
    *w++ = '\\';
    *w++ = short_form;
    return w;
  }
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(w, esc, sizeof esc);
  return w + sizeof esc;
}

constexpr size_t kStepBytes = 16 << 10;
constexpr size_t kMaxEscape = 6;

bool AppendValidString(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out += '"';
  bool valid = true;
  while (valid && p < end) {
    const size_t step = std::min(kStepBytes, static_cast<size_t>(end - p));
    const size_t at = out.size();
    out.resize_and_overwrite(at + kMaxEscape * (step + 3), [&](char* buf, size_t) {
      char* w = buf + at;
      const auto* const limit = p + step;
      while (p < limit) {
        const unsigned char c = *p;
        if (c < 0x80) {
          if (kPlainASCII[c]) {
            *w++ = static_cast<char>(c);
          } else {
            w = WriteEscapedASCII(w, c);
          }
          ++p;
          continue;
        }
        const size_t n = SequenceLength(p, end);
        if (n == 0) {
          valid = false;
          break;
        }
        if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", kMaxEscape);
          w += kMaxEscape;
        } else {
          std::memcpy(w, p, n);
          w += n;
        }
        p += n;
      }
      return static_cast<size_t>(w - buf);
    });
  }
  if (!valid) {
    out.resize(mark);
    return false;
  }
  out += '"';
  return true;
}

void AppendJSON(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (!AppendValidString(out, it.key())) std::abort();
        out += ':';
        AppendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      if (!AppendValidString(out, value.get_ref<const std::string&>())) std::abort();
      return;
    default:
      std::abort();
  }
}

}  // namespace per_byte

// A daily report's member section as stored: JSON text of rows with Chinese names and groups, quoted keys, about
// 300 KB.
Json DailyReportText() {
  std::string text = "[";
  for (int i = 0; text.size() < 300 << 10; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"玩家张三)" + std::to_string(i) +
            R"(","group":"一组","power":)" + std::to_string(900000 - i * 7) + R"(,"wu":)" + std::to_string(i % 5000) +
            R"(,"note":"今晚八点集合攻城，带上主力<主城>&分城","changes":["加入同盟","离开同盟"]})";
  }
  text += ']';
  return text;
}

// A stored daily report column as the list route carries it: compact JSON of about 35 KB whose names are Chinese,
// quotes the only bytes to escape (about 6,500 of them, and 4,700 bytes of 0x80 and above), no "<>&".
Json TaskAttendanceText() {
  std::string text = R"({"task_attendance":[)";
  for (int t = 0; text.size() < 35 << 10; ++t) {
    if (t > 0) text += ',';
    const std::string id = std::to_string(100 + t);
    text += R"({"task_id":)" + id + R"(,"task_name":"攻城任务)" + id + R"(","group_stats":[)";
    for (int g = 0; g < 5; ++g) {
      if (g > 0) text += ',';
      text += R"({"group_name":"组)" + std::to_string(g) + R"(","total_members":)" + std::to_string(20 + g) +
              R"(,"attended":)" + std::to_string(10 + (t + g) % 10) + R"(,"leader":"李四)" +
              std::to_string(g) + R"(","absent":["m)" + std::to_string(t) + R"(","甲"]})";
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

// Mostly-ASCII text, the same size: log-like lines with a quote or an angle bracket now and then.
Json MostlyASCIIText() {
  std::string text;
  for (int i = 0; text.size() < 300 << 10; ++i) {
    text += "2024/05/17 21:03:" + std::to_string(i % 60) + " capture.cpp:" + std::to_string(100 + i % 400) +
            " [tcp-stream] device eth0 resynchronised after " + std::to_string(i % 97) +
            " bytes; next frame at offset " + std::to_string(i * 131) + (i % 8 == 0 ? " \"late\" <retry>\n" : "\n");
  }
  return text;
}

// A page of rows as a list route answers it: short strings (5 to 30 bytes) of names, groups, times and tags.
Json ShortStringRows() {
  Json rows = Json::array();
  for (int i = 0; i < 2000; ++i) {
    rows.push_back({{"name", "玩家" + std::to_string(i)},
                    {"group", "组" + std::to_string(i % 5)},
                    {"alliance", "[同盟" + std::to_string(i % 40) + "]"},
                    {"time", "2024-05-17 21:03:" + std::to_string(10 + i % 50)},
                    {"pos", "100," + std::to_string(200 + i % 300)},
                    {"tag", i % 3 ? "attack" : "defend & hold"}});
  }
  return rows;
}

struct Input {
  const char* name;
  Json value;
  double ours = 0, per_byte = 0;
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs = [] {
    std::vector<Input> v;
    v.push_back({"daily report text", DailyReportText()});
    v.push_back({"task attendance", TaskAttendanceText()});
    v.push_back({"mostly ASCII", MostlyASCIIText()});
    v.push_back({"short strings", ShortStringRows()});
    for (const auto& in : v) {
      std::string a, b;
      common::AppendJSON(a, in.value);
      per_byte::AppendJSON(b, in.value);
      if (a != b) {
        std::fprintf(stderr, "%s: the writers' bytes differ\n", in.name);
        std::abort();
      }
    }
    return v;
  }();
  return inputs;
}

// The thread's processor time: the machine is shared, and time spent waiting for a core is not the writer's.
double ThreadSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Appends the input again and again into one string, cleared each time as a reply buffer is; keeps the mean.
void Append(benchmark::State& state, Input* in, bool ours) {
  std::string out;
  const double t0 = ThreadSeconds();
  for (auto _ : state) {
    out.clear();
    if (ours) {
      common::AppendJSON(out, in->value);
    } else {
      per_byte::AppendJSON(out, in->value);
    }
    benchmark::DoNotOptimize(out.data());
  }
  const double secs = ThreadSeconds() - t0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
  if (state.iterations() > 0) (ours ? in->ours : in->per_byte) = secs / static_cast<double>(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (Input& in : Inputs()) {
    benchmark::RegisterBenchmark((std::string("per-byte/") + in.name).c_str(), Append, &in, false)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("ours/") + in.name).c_str(), Append, &in, true)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Input& in : Inputs()) {
    if (in.ours > 0 && in.per_byte > 0) {
      std::printf("%-18s per-byte / ours: %5.2f (ours %8.1f us, per-byte %8.1f us)\n", in.name, in.per_byte / in.ours,
                  in.ours * 1e6, in.per_byte * 1e6);
    }
  }
  return 0;
}
