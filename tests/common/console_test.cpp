#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Lines written together come out in their order with nothing of another thread between them, each capped
// as a single console line is.
TEST(ConsoleLines, WrittenTogetherInOrderAndCappedAsSingleLines) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  const std::string overlong(common::kMaxLogMessageBytes + 10, 'x');
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &overlong] {
      const std::string tag = std::string("t").append(std::to_string(t));
      const std::string a = tag + " a", b = tag + " b", c = tag + " c";
      for (int r = 0; r < kRounds; ++r) {
        const std::vector<std::string_view> batch{a, b, c};
        common::ConsoleLines(batch);
        common::ConsoleLine(tag + " single");
      }
      if (t == 0) {
        const std::vector<std::string_view> batch{overlong, "after"};
        common::ConsoleLines(batch);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = SplitLines(::testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRounds * 4 + 2));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].ends_with(" a")) continue;
    const std::string tag = lines[i].substr(0, lines[i].size() - 2);
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i + 1], tag + " b") << "line " << i + 1;
    EXPECT_EQ(lines[i + 2], tag + " c") << "line " << i + 2;
  }
  const auto cut = std::find(lines.begin(), lines.end(), common::CapLogMessage(overlong));
  ASSERT_NE(cut, lines.end()) << "the overlong line, cut";
  ASSERT_NE(cut + 1, lines.end());
  EXPECT_EQ(*(cut + 1), "after");
}

}  // namespace
