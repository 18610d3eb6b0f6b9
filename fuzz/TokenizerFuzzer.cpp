// libFuzzer target: the strict tokenizer on arbitrary bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/TokenizerChecks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string problem = fuzzcheck::CheckTokenizer(input);
  if (!problem.empty()) {
    std::fprintf(stderr, "tokenizer check failed: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
