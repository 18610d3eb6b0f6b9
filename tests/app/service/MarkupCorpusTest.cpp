// Replays the merge's fuzz corpus: seeds and every input the fuzzer found failing.
#include "fuzz/MarkupChecks.hpp"
#include "support/Corpus.hpp"

namespace {

TEST(MarkupCorpus, EveryInputPassesTheChecks) {
  testsupport::ReplayCorpus("tests/app/service/corpus",
                            [](const std::string& in) { return fuzzcheck::CheckMarkupInput(in); });
}

}  // namespace
