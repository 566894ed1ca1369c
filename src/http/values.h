#pragma once
// Query and form values: decoded key/value pairs, and percent-decoding.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// Decoded key/value pairs of a query or a url-encoded form; a key keeps all its values in order.
class Values {
 public:
  // Pairs split at "&", "+" is a blank, a pair holding ";" or a bad escape is dropped.
  static Values Parse(std::string_view raw);
  std::optional<std::string> Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  // Invalid UTF-8 in a key or value is replaced by U+FFFD, so no route stores or echoes broken text.
  void Add(std::string_view key, std::string_view value);
  bool Empty() const { return map_.empty(); }
  // Every key with its values, keys in sorted order.
  const std::map<std::string, std::vector<std::string>, std::less<>>& Items() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Percent-decoding; "+" turns into a blank only when plus_is_space. Fails on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace http
