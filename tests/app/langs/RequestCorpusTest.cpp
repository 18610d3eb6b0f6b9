// Replays the request-values fuzz corpus: seeds and every input the fuzzer found failing.
#include "fuzz/RequestChecks.hpp"
#include "support/Corpus.hpp"

namespace {

TEST(RequestCorpus, EveryInputPassesTheChecks) {
  testsupport::ReplayCorpus("tests/app/langs/request-corpus",
                            [](const std::string& in) { return fuzzcheck::CheckRequestInput(in); });
}

}  // namespace
