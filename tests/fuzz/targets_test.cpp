#include "fuzz/targets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"

namespace {

using Target = int (*)(const uint8_t*, size_t);

std::vector<std::string> Seeds(const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(std::string(SOURCE_ROOT) + "/tests/fuzz/corpus/" + name)) {
    std::ifstream in(e.path(), std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Each seed as it is, then cut, with bytes flipped, dropped and repeated: a crash or a broken invariant aborts.
void RunSeedsAndMutations(Target target, const std::string& corpus) {
  const auto seeds = Seeds(corpus);
  ASSERT_FALSE(seeds.empty()) << corpus;
  std::mt19937 rng(20261216);
  auto run = [&](const std::string& in) { target(reinterpret_cast<const uint8_t*>(in.data()), in.size()); };
  for (const auto& seed : seeds) {
    run(seed);
    for (int i = 0; i < 400; ++i) {
      std::string in = seed;
      for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0 && !in.empty(); --edits) {
        const size_t at = rng() % in.size();
        switch (rng() % 4) {
          case 0:
            in[at] = static_cast<char>(in[at] ^ (1 << (rng() % 8)));
            break;
          case 1:
            in.erase(at, 1 + rng() % 8);
            break;
          case 2:
            in.insert(at, in.substr(at, 1 + rng() % 16));
            break;
          default:
            in.resize(at);
        }
      }
      run(in);
    }
  }
}

TEST(FuzzTarget, BackupFileSeedsAndMutations) {
  fixtures::QuietLog quiet;
  RunSeedsAndMutations(fuzz::BackupFileInput, "backup");
}

TEST(FuzzTarget, MultipartSeedsAndMutations) { RunSeedsAndMutations(fuzz::MultipartInput, "multipart"); }

TEST(FuzzTarget, FramingSeedsAndMutations) { RunSeedsAndMutations(fuzz::FramingInput, "framing"); }

}  // namespace
