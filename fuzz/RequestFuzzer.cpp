// libFuzzer target: a request's values (path, query, headers, cookies, content type) and the
// request-language hints, from a method, target, header lines and body given as one input.
#include "fuzz/RequestChecks.hpp"
#include "fuzz/RunCheck.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fuzzcheck::RunCheck(data, size, fuzzcheck::CheckRequestInput, "request");
}
