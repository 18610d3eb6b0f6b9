// Replays the tokenizer's fuzz corpus: seeds and every input the fuzzer found failing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fuzz/TokenizerChecks.hpp"

namespace {

TEST(TokenizerCorpus, EveryInputPassesTheChecks) {
  const std::filesystem::path dir = std::filesystem::path(TM_SOURCE_DIR) / "tests/lib/xml/corpus";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    EXPECT_EQ(fuzzcheck::CheckTokenizer(data.str()), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0) << "no corpus in " << dir;
}

}  // namespace
