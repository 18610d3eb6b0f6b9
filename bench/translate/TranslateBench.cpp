// The translation's own steps on a 100 KiB description, the model's time left out: the prompt
// built and reduced, the model's answer read, and every field merged back into its stored text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/service/productDescriptionService/Markup.hpp"
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"
#include "bench/xml/Description.hpp"
#include "openai/Responses.hpp"

namespace {

namespace pds = productDescriptionService;

constexpr std::size_t kDescriptionBytes = 100 * 1024;

// Ties a stored field to its tag through a member pointer, so Merge can treat all fields in one
// loop. markup tells stored HTML, merged as it is, from plain text, which must be escaped first.
struct Field {
  std::string model::ProductDescription::*member;
  std::string_view tag;
  bool markup;
};
// The service's fields and the tags wrapping them in the prompt and the answer.
constexpr Field kFields[] = {
    {&model::ProductDescription::Description, "translation_of_product_description", true},
    {&model::ProductDescription::DescriptionShort, "translation_of_product_short_description", true},
    {&model::ProductDescription::MetaDescription, "translation_of_product_meta_description", false},
    {&model::ProductDescription::MetaTitle, "translation_of_product_meta_title", false},
    {&model::ProductDescription::Name, "translation_of_product_name", false},
    {&model::ProductDescription::AvailableNow, "translation_of_display_text_available_now", false},
    {&model::ProductDescription::AvailableLater, "translation_of_display_text_available_later", false},
    {&model::ProductDescription::Usage, "translation_of_product_usage", true},
};

// One description of the benchmark size, with short values in the other fields so that each entry
// of kFields has something to merge. The ampersands, bare in plain fields and as an entity in the
// HTML, exercise the escaping.
model::ProductDescription Source() {
  model::ProductDescription p;
  p.ProductID = p.ShopID = p.LangID = 1;
  p.Description = benchdata::ProductDescription(kDescriptionBytes);
  p.DescriptionShort = "<p>A <strong>sturdy</strong> knife &amp; fork set.</p>";
  p.MetaDescription = "Sturdy knife & fork set";
  p.MetaTitle = "Knife & fork set";
  p.Name = "Knife & fork set";
  p.AvailableNow = "In stock";
  p.AvailableLater = "Ships in 3 days";
  p.Usage = "<p>Wash by hand.</p>";
  return p;
}

// The answer as the model stand-in of run.sh gives it: the reduced prompt back as output text.
std::string AnswerJson(const std::string& prompt) {
  // Escapes the quote, the backslash and three whitespace controls. Other control characters pass
  // through unchanged, so the prompt must not contain them if the result is to be valid JSON.
  std::string escaped;
  for (char c : prompt) {
    switch (c) {
      case '"': escaped += "\\\""; break;
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\r': escaped += "\\r"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  return R"({"id":"resp_bench","status":"completed","output":[{"type":"message","content":[{"type":"output_text","text":")" +
         escaped + "\"}]}]}";
}

// The reduced prompt also serves as the model's answer, because it carries the same tags around
// each field. The answer is therefore the untranslated text, whatever the target language.
std::string Prompt(const model::ProductDescription& p) { return pds::cleanForPrompt(pds::buildPrompt(p, "pl")); }

// Starts from a copy, so the ids carry over and only the fields in kFields are replaced. Each
// field's part of the answer is found by its tag and resolved against the stored text.
model::ProductDescription Merge(const model::ProductDescription& source, const std::string& answer) {
  model::ProductDescription out = source;
  for (const Field& f : kFields) {
    const std::string& stored = source.*f.member;
    auto merged = pds::resolveResponse(f.markup ? stored : pds::escapePlainText(stored), answer, f.tag);
    // Aborts instead of skipping, so a failed merge cannot pass for a fast one.
    if (!merged) std::abort();
    if (f.markup) {
      out.*f.member = std::move(*merged);
    } else {
      // Undoes the escaping applied before the merge, so the field is plain text again as it was
      // stored.
      auto plain = pds::unescapePlainText(*merged);
      if (!plain) std::abort();
      out.*f.member = std::move(*plain);
    }
  }
  return out;
}

// The source is built outside the loop, which keeps generating the description out of the timing.
void BM_Prompt(benchmark::State& state) {
  const auto source = Source();
  for (auto _ : state) benchmark::DoNotOptimize(Prompt(source));
}

void BM_ParseAnswer(benchmark::State& state) {
  const std::string json = AnswerJson(Prompt(Source()));
  for (auto _ : state) benchmark::DoNotOptimize(openai::ParseResponse(json));
}

void BM_Merge(benchmark::State& state) {
  const auto source = Source();
  // Uses the answer text directly, leaving the JSON parsing to BM_ParseAnswer.
  const std::string answer = Prompt(source);
  for (auto _ : state) benchmark::DoNotOptimize(Merge(source, answer));
}

// The three together, as one translation runs them.
void BM_Translation(benchmark::State& state) {
  const auto source = Source();
  // Prepared once, since in a real run the answer comes from the model; the loop still builds its
  // own prompt to time that step.
  const std::string json = AnswerJson(Prompt(source));
  for (auto _ : state) {
    benchmark::DoNotOptimize(Prompt(source));
    auto answer = openai::ParseResponse(json);
    if (!answer) std::abort();
    benchmark::DoNotOptimize(Merge(source, answer->outputText));
  }
  // Throughput counts the bytes of the main description alone, not the other fields or the prompt
  // around them.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(source.Description.size()));
}

BENCHMARK(BM_Prompt)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAnswer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Merge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Translation)->Unit(benchmark::kMicrosecond);

}  // namespace

// With --description it prints the generated description (run.sh stores it) instead.
int main(int argc, char** argv) {
  // Handled before the benchmark library sees the arguments, as it would report this option as
  // unrecognised. A short write gives exit status 1.
  if (argc == 2 && std::string_view(argv[1]) == "--description") {
    const std::string text = Source().Description;
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
