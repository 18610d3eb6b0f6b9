// libFuzzer target: the strict tokenizer on arbitrary bytes.
#include "fuzz/TokenizerChecks.hpp"
#include "fuzz/RunCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzcheck::RunCheck(data, size, fuzzcheck::CheckTokenizer, "tokenizer");
}
