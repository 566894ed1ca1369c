#include "model/json_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// Stored JSON written by older versions or by hand: a field of the wrong kind keeps its default.
TEST(ReadField, KeepsTheOldValueUnlessTheKindFits) {
  const ordered_json j = ordered_json::parse(
      R"({"s":"text","n":7,"f":7.9,"neg":-2.5,"b":true,"a":["x","y"],"null":null,"str_n":"7","num_s":5,"num_b":1})");
  struct IntCase {
    const char* key;
    int64_t want;
  };
  for (const IntCase& c : std::vector<IntCase>{{"n", 7}, {"f", 7}, {"neg", -2}, {"str_n", -1}, {"null", -1},
                                               {"missing", -1}, {"b", -1}, {"a", -1}}) {
    int64_t v = -1;
    model::ReadField(j, c.key, v);
    EXPECT_EQ(v, c.want) << c.key;
  }
  std::string s = "old";
  model::ReadField(j, "num_s", s);
  EXPECT_EQ(s, "old");
  model::ReadField(j, "s", s);
  EXPECT_EQ(s, "text");

  bool b = false;
  model::ReadField(j, "num_b", b);
  EXPECT_FALSE(b);
  model::ReadField(j, "b", b);
  EXPECT_TRUE(b);

  std::vector<std::string> a = {"old"};
  model::ReadField(j, "s", a);
  EXPECT_EQ(a, std::vector<std::string>{"old"});
  model::ReadField(j, "a", a);
  EXPECT_EQ(a, (std::vector<std::string>{"x", "y"}));
}

}  // namespace
