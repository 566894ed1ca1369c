#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Map positions: the number x·10000 + y and the three texts battle reports store (comma "x,y", run-together "xy",
// padded "x%04d"). Pure text and integer work; an unreadable text gives no value, never an error.
namespace common {

struct XY {
  int64_t x = 0;
  int64_t y = 0;
  bool operator==(const XY&) const = default;
};

// Place name of a battle report to the coordinates of its comma-form rows.
using PlaceLookup = std::unordered_map<std::string, XY>;

// The ASCII digits of a text, in order.
std::string DigitString(std::string_view text);
// The maximal runs of ASCII digits, in order.
std::vector<std::string> digitGroups(std::string_view input);

// x·10000 + y; no value when it overflows.
std::optional<int64_t> PositionNumber(XY p);
std::string CommaForm(XY p);
std::string RunTogetherForm(XY p);
std::string PaddedForm(XY p);

// A stored position text back into (x, y); lookup (may be null) is consulted by the place name first
// for run-together texts, which can split in more than one way.
std::optional<XY> parseWidToXY(std::string_view wid, const PlaceLookup* lookup, std::string_view wid_name);
// Free text typed by a user: two digit groups are x and y, a single one is read as a position text.
std::optional<XY> parseCoordinateInput(std::string_view input);
// A positive number is a position number as it is; coordinate text gives x·10000 + y.
std::optional<int64_t> parseTaskPosInput(std::string_view pos);
// The text itself, then its comma, run-together and padded forms, without repeats.
std::vector<std::string> buildWidVariants(std::string_view wid);

// The comma form a comma-less stored text is rewritten to when no place name tells: the last four digits as y,
// else the middle splits, each part in 1..2000. No value when nothing fits.
std::optional<std::string> MigrationSplit(std::string_view digits);

}  // namespace common
