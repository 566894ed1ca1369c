#include "common/position.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/number.h"
#include "common/strings.h"

namespace common {
namespace {

constexpr int64_t kRowFactor = 10000;
constexpr size_t kLastDigits = 4;  // y of the padded form
constexpr int64_t kPlausibleMin = 1;
constexpr int64_t kPlausibleMax = 2000;

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }
bool Plausible(int64_t v) { return v >= kPlausibleMin && v <= kPlausibleMax; }

// The digits split after the first s; no value when a part does not fit 64 bits.
std::optional<XY> SplitAt(std::string_view digits, size_t s) {
  auto x = ReadInt64(digits.substr(0, s));
  auto y = ReadInt64(digits.substr(s));
  if (!x || !y) return std::nullopt;
  return XY{*x, *y};
}

std::optional<XY> CommaPair(std::string_view wid) {
  const size_t comma = wid.find(',');
  auto x = ReadInt64(TrimSpace(wid.substr(0, comma)));
  auto y = ReadInt64(TrimSpace(wid.substr(comma + 1)));
  if (!x || !y) return std::nullopt;
  return XY{*x, *y};
}

std::optional<XY> LastFour(std::string_view digits) {
  auto p = SplitAt(digits, digits.size() - kLastDigits);
  if (p && Plausible(p->x) && Plausible(p->y)) return p;
  return std::nullopt;
}

int Score(XY p) {
  const auto in = [](int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi ? 1 : 0; };
  return in(p.x, 100, 1500) + in(p.y, 100, 1500) + in(p.x, 200, 1200) + in(p.y, 200, 1200);
}

std::optional<XY> BestScored(std::string_view digits) {
  std::optional<XY> best;
  int best_score = 0;
  for (size_t s = 1; s < digits.size(); ++s) {
    auto p = SplitAt(digits, s);
    if (!p || p->y == 0) continue;
    if (const int score = Score(*p); score > best_score) {
      best_score = score;
      best = p;
    }
  }
  return best;
}

// The three splits around the middle, in order, as the first that passes keep.
template <typename Keep>
std::optional<XY> MiddleSplit(std::string_view digits, Keep keep) {
  const size_t half = digits.size() / 2;
  for (size_t s : {half - 1, half, half + 1}) {
    if (s == 0 || s >= digits.size()) continue;
    // A part too large for 64 bits is no position rather than a clamped one.
    if (auto p = SplitAt(digits, s); p && keep(*p)) return p;
  }
  return std::nullopt;
}

}  // namespace

std::string DigitString(std::string_view text) {
  std::string out;
  for (char ch : text)
    if (IsDigit(ch)) out.push_back(ch);
  return out;
}

std::vector<std::string> digitGroups(std::string_view input) {
  std::vector<std::string> groups;
  std::string run;
  for (char ch : input) {
    if (IsDigit(ch)) {
      run.push_back(ch);
    } else if (!run.empty()) {
      groups.push_back(std::move(run));
      run.clear();
    }
  }
  if (!run.empty()) groups.push_back(std::move(run));
  return groups;
}

std::optional<int64_t> PositionNumber(XY p) {
  int64_t scaled = 0, pos = 0;
  if (__builtin_mul_overflow(p.x, kRowFactor, &scaled) || __builtin_add_overflow(scaled, p.y, &pos)) {
    return std::nullopt;
  }
  return pos;
}

std::string CommaForm(XY p) { return fmt::format("{},{}", p.x, p.y); }
std::string RunTogetherForm(XY p) { return fmt::format("{}{}", p.x, p.y); }
std::string PaddedForm(XY p) { return fmt::format("{}{:04d}", p.x, p.y); }

std::optional<XY> parseWidToXY(std::string_view wid, const PlaceLookup* lookup, std::string_view wid_name) {
  if (wid.empty()) return std::nullopt;
  if (wid.find(',') != std::string_view::npos) return CommaPair(wid);
  const std::string digits = DigitString(wid);
  if (digits.size() <= kLastDigits) return std::nullopt;
  if (lookup && !wid_name.empty() && wid_name != "-") {
    if (auto it = lookup->find(std::string(wid_name)); it != lookup->end() && it->second.x > 0 && it->second.y > 0) {
      return it->second;
    }
  }
  if (auto p = LastFour(digits)) return p;
  if (auto p = BestScored(digits)) return p;
  return MiddleSplit(digits, [](XY p) { return p.x > 0 && p.y > 0; });
}

std::optional<XY> parseCoordinateInput(std::string_view input) {
  const auto groups = digitGroups(input);
  if (groups.size() >= 2) {
    auto x = ReadInt64(groups[0]);
    auto y = ReadInt64(groups[1]);
    if (x && y && *x > 0 && *y > 0) return XY{*x, *y};
    return std::nullopt;
  }
  if (groups.size() == 1) return parseWidToXY(groups[0], nullptr, "");
  return std::nullopt;
}

std::optional<int64_t> parseTaskPosInput(std::string_view pos) {
  const std::string text = TrimSpace(pos);
  if (text.empty()) return std::nullopt;
  if (auto n = ReadInt64(text); n && *n > 0) return n;
  if (auto p = parseCoordinateInput(text)) return PositionNumber(*p);
  return std::nullopt;
}

std::vector<std::string> buildWidVariants(std::string_view wid) {
  const std::string text = TrimSpace(wid);
  if (text.empty()) return {};
  std::vector<std::string> out{text};
  if (auto p = parseCoordinateInput(text)) {
    for (std::string form : {CommaForm(*p), RunTogetherForm(*p), PaddedForm(*p)}) {
      form = TrimSpace(form);
      if (!form.empty() && std::find(out.begin(), out.end(), form) == out.end()) out.push_back(std::move(form));
    }
  }
  return out;
}

std::optional<std::string> MigrationSplit(std::string_view digits) {
  if (digits.size() <= kLastDigits) return std::nullopt;
  auto p = LastFour(digits);
  if (!p) p = MiddleSplit(digits, [](XY q) { return Plausible(q.x) && Plausible(q.y); });
  if (!p) return std::nullopt;
  return CommaForm(*p);
}

}  // namespace common
