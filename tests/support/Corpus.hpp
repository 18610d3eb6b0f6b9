// Replays a committed fuzz corpus: every regular file of a folder of the checkout through a check
// that returns "" for a good input or says what is wrong.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace testsupport {

inline void ReplayCorpus(const std::string& relativeDir, const std::function<std::string(const std::string&)>& check) {
  const std::filesystem::path dir = std::filesystem::path(TM_SOURCE_DIR) / relativeDir;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    EXPECT_EQ(check(data.str()), "") << entry.path().filename();
    ++files;
  }
  EXPECT_GT(files, 0) << "no corpus in " << dir;
}

}  // namespace testsupport
