// libFuzzer target: reduction and merge on a stored text and an answer split at the first NUL.
#include "fuzz/MarkupChecks.hpp"
#include "fuzz/RunCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzcheck::RunCheck(data, size, fuzzcheck::CheckMarkupInput, "markup");
}
