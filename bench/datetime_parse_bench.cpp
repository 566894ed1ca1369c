// Reading stored date-times: the record layer's ParseDateTimeText against the sscanf and mktime reader it
// replaced (kept below), over 10,000 texts ten minutes apart as a history table holds them, once without an
// offset (MySQL's DATETIME, local time) and once with one (what this system writes to SQLite). Prints the old
// time over the new, per form. Run with TZ unset to time what the service meets.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <unistd.h>

#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;

std::optional<sql::DateTime> OldParseDateTimeText(std::string_view s) {
  int y, mo, da, h, mi, se;
  int n = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%n", &y, &mo, &da, &h, &mi, &se, &n) != 6) {
    return std::nullopt;
  }
  size_t pos = static_cast<size_t>(n);
  int64_t frac_us = 0;
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      if (digits < 6) {
        frac_us = frac_us * 10 + (str[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 6) frac_us *= 10;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = da;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  int64_t secs;
  std::string_view zone = std::string_view(str).substr(std::min(pos, str.size()));
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (zone.empty()) {
    tm.tm_isdst = -1;
    secs = static_cast<int64_t>(std::mktime(&tm));
  } else {
    secs = common::FromUTCTime(tm);
    if (zone != "Z" && zone != "UTC") {
      int oh = 0, om = 0;
      char sign = zone.front();
      std::string z(zone.substr(1));
      if ((sign != '+' && sign != '-') ||
          (std::sscanf(z.c_str(), "%2d:%2d", &oh, &om) < 1 && std::sscanf(z.c_str(), "%2d%2d", &oh, &om) < 1)) {
        return std::nullopt;
      }
      int64_t off = oh * 3600 + om * 60;
      secs -= sign == '-' ? -off : off;
    }
  }
  return sql::DateTime(std::chrono::microseconds(secs * 1'000'000 + frac_us));
}

constexpr int kTexts = 10000;

std::vector<std::string> Texts(bool with_offset) {
  std::vector<std::string> out;
  const auto d = with_offset ? sql::Dialect::kSQLite : sql::Dialect::kMySQL;
  for (int i = 0; i < kTexts; ++i) {
    const auto t =
        sql::DateTime(std::chrono::seconds(1700000000 + int64_t{i} * 600)) + std::chrono::milliseconds(i % 1000);
    out.push_back(orm::DateTimeText(d, t));
  }
  return out;
}

double g_ns[2][2];  // [with offset][new]

template <bool kWithOffset, bool kNew>
void Parse(benchmark::State& state) {
  const std::vector<std::string> texts = Texts(kWithOffset);
  int64_t sum = 0;
  for (auto _ : state) {
    for (const auto& t : texts) {
      const auto v = kNew ? orm::ParseDateTimeText(t) : OldParseDateTimeText(t);
      if (!v) return state.SkipWithError("a text did not parse");
      sum += v->time_since_epoch().count();
    }
  }
  benchmark::DoNotOptimize(sum);
  // Both readers must agree on every text.
  for (const auto& t : texts) {
    if (orm::ParseDateTimeText(t) != OldParseDateTimeText(t)) {
      return state.SkipWithError(("the readers differ on " + t).c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kTexts);
}

// Keeps each run's time per text for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string name = r.benchmark_name();
      const double ns = r.GetAdjustedRealTime() / kTexts;
      g_ns[name.rfind("offset/", 0) == 0][name.find("/new") != std::string::npos] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

BENCHMARK_TEMPLATE(Parse, false, false)->Name("no offset/old");
BENCHMARK_TEMPLATE(Parse, false, true)->Name("no offset/new");
BENCHMARK_TEMPLATE(Parse, true, false)->Name("offset/old");
BENCHMARK_TEMPLATE(Parse, true, true)->Name("offset/new");

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const char* forms[] = {"no offset", "offset"};
  for (int f = 0; f < 2; ++f) {
    if (g_ns[f][0] > 0 && g_ns[f][1] > 0) {
      std::printf("%s: old / new %.1f (old %.0f ns a text, new %.0f ns)\n", forms[f], g_ns[f][0] / g_ns[f][1],
                  g_ns[f][0], g_ns[f][1]);
    }
  }
  return 0;
}
