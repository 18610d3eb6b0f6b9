// The body of every fuzz target: one input through one check; a broken property aborts, which
// libFuzzer reports with the input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzcheck {

inline int RunCheck(const uint8_t* data, size_t size, std::string (*check)(std::string_view), const char* what) {
  std::string problem = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!problem.empty()) {
    std::fprintf(stderr, "%s check failed: %s\n", what, problem.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace fuzzcheck
