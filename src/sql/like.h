#pragma once
#include <string>
#include <string_view>

// Contains-filters with LIKE that mean the same on every engine.
namespace sql {

// "<column> LIKE ? ESCAPE '!'": one escape character on every engine (MySQL escapes with a backslash unless told
// otherwise, SQLite with nothing), so a backslash in the text is a plain character on both.
inline std::string Like(std::string_view column) { return std::string(column) + " LIKE ? ESCAPE '!'"; }

// "%text%" for Like: the escape character doubled; % and _ in the text stay wildcards.
inline std::string LikeContains(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    if (c == '!') out += '!';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace sql
