// Replays the body-reader fuzz corpus: seeds and every input the fuzzer found failing.
#include "fuzz/BodyChecks.hpp"
#include "support/Corpus.hpp"

namespace {

TEST(BodyCorpus, EveryInputPassesTheChecks) {
  testsupport::ReplayCorpus("tests/lib/http/body-corpus",
                            [](const std::string& in) { return fuzzcheck::CheckBodyInput(in); });
}

}  // namespace
