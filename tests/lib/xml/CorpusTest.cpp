// Replays the tokenizer's fuzz corpus: seeds and every input the fuzzer found failing.
#include "fuzz/TokenizerChecks.hpp"
#include "support/Corpus.hpp"

namespace {

TEST(TokenizerCorpus, EveryInputPassesTheChecks) {
  testsupport::ReplayCorpus("tests/lib/xml/corpus", [](const std::string& in) { return fuzzcheck::CheckTokenizer(in); });
}

}  // namespace
