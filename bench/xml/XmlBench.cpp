// Throughput of the strict tokenizer against expat on the same generated description (expat
// reads it inside one root element, with the HTML 4.01 entities declared through a foreign
// DTD), and the time of one reduction plus merge of a description.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Description.hpp"
#include "app/service/productDescriptionService/Markup.hpp"
#include "xml/Entities.hpp"
#include "xml/Tokenizer.hpp"

namespace {

// Times two parsers on one large generated text, and the reduction and merge of stored markup on a
// smaller one. The inputs are function-local statics, built on first use and then shared, so a
// filtered run generates just what it needs. Each benchmark fetches its input before the timed
// loop and derives its rate from iterations times input size. Parser results gather in a Counts
// that is handed to DoNotOptimize, which keeps the work from being removed.
constexpr std::size_t kTokenizerInput = 1 << 20;
constexpr std::size_t kMergeInput = 100 << 10;

const std::string& description() {
  static const std::string d = benchdata::ProductDescription(kTokenizerInput);
  return d;
}

// Expat accepts a single root element, while the description is a row of sibling sections. The
// wrapper adds 13 bytes.
const std::string& wrappedDescription() {
  static const std::string d = "<root>" + description() + "</root>";
  return d;
}

// Each table entry becomes a declaration whose value is a decimal character reference: code 233
// gives &#233;.
const std::string& entityDtd() {
  static const std::string dtd = [] {
    std::string s;
    for (const auto& e : xml::HtmlEntities())
      s += "<!ENTITY " + std::string(e.name) + " \"&#" + std::to_string(static_cast<unsigned>(e.code)) +
           ";\">\n";
    return s;
  }();
  return dtd;
}

// bytes is text length plus one per attribute, not input size. Expat may split one text run over
// several callbacks, so the two parsers' token counts can differ.
struct Counts {
  std::size_t tokens = 0;
  std::size_t bytes = 0;
};

void BM_Tokenizer(benchmark::State& state) {
  const std::string& input = description();
  for (auto _ : state) {
    xml::Tokenizer t(input);
    xml::Token tok;
    Counts c;
    xml::Status s;
    while ((s = t.Next(tok)) == xml::Status::Token) {
      ++c.tokens;
      c.bytes += tok.data.size() + tok.attrs.size();
    }
    // The inner loop stops on failure as well as at the end, so End is what proves that the whole
    // input was read.
    if (s != xml::Status::End) state.SkipWithError("the description is not well-formed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["input"] = static_cast<double>(input.size());
}

void XMLCALL onStart(void* user, const XML_Char*, const XML_Char** attrs) {
  auto* c = static_cast<Counts*>(user);
  ++c->tokens;
  // attrs alternates names and values and ends with a null pointer, hence the step of two.
  for (; *attrs; attrs += 2) ++c->bytes;
}
void XMLCALL onEnd(void* user, const XML_Char*) { ++static_cast<Counts*>(user)->tokens; }
void XMLCALL onText(void* user, const XML_Char*, int len) {
  auto* c = static_cast<Counts*>(user);
  ++c->tokens;
  c->bytes += static_cast<std::size_t>(len);
}
// Expat calls this for the foreign DTD. The child parser needs the context passed on unchanged and
// must be freed here; returning XML_STATUS_ERROR makes the outer parse fail too.
int XMLCALL onExternalDtd(XML_Parser parser, const XML_Char* context, const XML_Char*, const XML_Char*,
                          const XML_Char*) {
  XML_Parser dtd = XML_ExternalEntityParserCreate(parser, context, nullptr);
  if (dtd == nullptr) return XML_STATUS_ERROR;
  const std::string& text = entityDtd();
  auto ok = XML_Parse(dtd, text.data(), static_cast<int>(text.size()), 1);
  XML_ParserFree(dtd);
  return ok == XML_STATUS_OK ? XML_STATUS_OK : XML_STATUS_ERROR;
}

void BM_Expat(benchmark::State& state) {
  const std::string& input = wrappedDescription();
  for (auto _ : state) {
    Counts c;
    // A parser is finished after its final buffer, so each iteration creates and frees its own,
    // and that cost is part of the measurement.
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &c);
    XML_SetElementHandler(p, onStart, onEnd);
    XML_SetCharacterDataHandler(p, onText);
    XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_ALWAYS);
    // Makes expat ask for an external DTD although the input has no DOCTYPE. It needs parameter
    // entity parsing switched on and must come before XML_Parse; without it, names such as &nbsp;
    // would be undefined entities.
    XML_UseForeignDTD(p, XML_TRUE);
    XML_SetExternalEntityRefHandler(p, onExternalDtd);
    if (XML_Parse(p, input.data(), static_cast<int>(input.size()), 1) != XML_STATUS_OK) {
      std::string msg = "expat: ";
      msg += XML_ErrorString(XML_GetErrorCode(p));
      state.SkipWithError(msg.c_str());
    }
    XML_ParserFree(p);
    benchmark::DoNotOptimize(c);
  }
  // Counted as the description's bytes, so that both rates compare the same work.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * description().size()));
}

const std::string& mergeInput() {
  static const std::string d = benchdata::ProductDescription(kMergeInput, 7);
  return d;
}

void BM_CleanForPromptAndResolveResponse(benchmark::State& state) {
  const std::string& stored = mergeInput();
  for (auto _ : state) {
    // The reduced text itself plays the answer, wrapped in the element named by the key "k" that
    // resolveResponse is given.
    std::string answer = "<k>" + productDescriptionService::cleanForPrompt(stored) + "</k>";
    auto merged = productDescriptionService::resolveResponse(stored, answer, "k");
    if (!merged) state.SkipWithError("the merge failed");
    benchmark::DoNotOptimize(merged);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.size()));
  state.counters["input"] = static_cast<double>(stored.size());
}

void BM_CleanForPrompt(benchmark::State& state) {
  const std::string& stored = mergeInput();
  for (auto _ : state) benchmark::DoNotOptimize(productDescriptionService::cleanForPrompt(stored));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.size()));
}

void BM_ResolveResponse(benchmark::State& state) {
  const std::string& stored = mergeInput();
  // Built outside the loop so that the merge is timed without the reduction.
  const std::string answer = "<k>" + productDescriptionService::cleanForPrompt(stored) + "</k>";
  for (auto _ : state) benchmark::DoNotOptimize(productDescriptionService::resolveResponse(stored, answer, "k"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stored.size()));
}

}  // namespace

BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Expat)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CleanForPromptAndResolveResponse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CleanForPrompt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveResponse)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
