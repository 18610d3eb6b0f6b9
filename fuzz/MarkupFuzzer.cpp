// libFuzzer target: reduction and merge on a stored text and an answer split at the first NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/MarkupChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string problem = fuzzcheck::CheckMarkupInput(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "markup check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
