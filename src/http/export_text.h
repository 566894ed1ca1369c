#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// Text forms of exported cells and file names.
namespace http {

// Local "YYYY-MM-DD hh:mm:ss"; empty for ts <= 0; a ts over 10^12 is taken as milliseconds.
std::string formatUnixForExport(int64_t ts);
// "100%" or "0%" without a denominator, else one decimal ("66.7%").
std::string formatPercent(int64_t num, int64_t den);
// "x,y" without leading zeros of y and the county standing there in full-width parentheses; "-" for pos <= 0.
std::string formatExportPos(int64_t pos);
// "x,y" of a position number as the pages show it (y without leading zeros); empty for pos <= 0.
std::string splitPos(int64_t pos);
// A part of a file name: no path or shell characters, no white space, at most 40 characters; may be empty.
std::string sanitizeExportFilePart(std::string_view name);
// A printable-ASCII file name for the plain Content-Disposition form; never empty, ends in ".xlsx" when it has
// no extension.
std::string sanitizeExportASCIIFileName(std::string_view name);
// Local time as 14 digits, year to second.
std::string ExportStamp(int64_t unix_seconds);

}  // namespace http
