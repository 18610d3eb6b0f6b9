// libFuzzer target: the body reader, from a Content-Type header and a body given as one input.
#include "fuzz/BodyChecks.hpp"
#include "fuzz/RunCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzcheck::RunCheck(data, size, fuzzcheck::CheckBodyInput, "body");
}
