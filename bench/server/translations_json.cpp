// Serialisation of the translations document (10,000 rows, TranslationRows.hpp): our writer
// (response::ToJson of the store's i18n::TranslationResponse, as GET /api/v1/translations writes
// it) against boost::json::serialize of the same nested object built beforehand. Only the
// serialisation is timed on both sides.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "TranslationRows.hpp"
#include "app/model/Translation.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/response/Response.hpp"
#include "json/Writer.hpp"

namespace {

// The writer's first reserve in response::Send; the answer grows from there as it does live.
constexpr size_t kSendReserve = 256;

struct Documents {
  std::shared_ptr<const i18n::TranslationResponse> store;
  boost::json::object boost;
};

std::shared_ptr<const i18n::TranslationResponse> buildStore() {
  std::vector<model::Translation> rows;
  for (benchrows::Row& r : benchrows::Generate()) {
    model::Translation t;
    t.LangID = r.langId;
    t.Key = std::move(r.key);
    t.Data = std::move(r.text);
    t.Scope.Name = std::string(benchrows::kScope);
    t.Component.Name = std::string(r.component);
    rows.push_back(std::move(t));
  }
  i18n::TranslationsStore store;
  if (errors::Error err = store.LoadTranslations(rows)) {
    std::fprintf(stderr, "translations_json: loading the store failed: %s\n", err.Message().c_str());
    std::exit(1);
  }
  auto all = store.GetTranslations(0, "", {});
  if (!all) {
    std::fprintf(stderr, "translations_json: reading the store failed: %s\n", all.error().Message().c_str());
    std::exit(1);
  }
  return *all;
}

// The same tree as a Boost.JSON object, members in the order our writer emits them.
boost::json::object toBoost(const i18n::TranslationResponse& t) {
  boost::json::object root;
  for (const auto& [id, scopes] : t) {
    boost::json::object& s = root[std::to_string(id)].emplace_object();
    for (const auto& [scope, comps] : *scopes) {
      boost::json::object& c = s[scope].emplace_object();
      for (const auto& [comp, keys] : *comps) {
        boost::json::object& k = c[comp].emplace_object();
        for (const auto& [key, text] : *keys) k.emplace(key, text);
      }
    }
  }
  return root;
}

const Documents& docs() {
  static const Documents d = [] {
    Documents out;
    out.store = buildStore();
    out.boost = toBoost(*out.store);
    return out;
  }();
  return d;
}

void BM_ToJson(benchmark::State& state) {
  const auto& t = *docs().store;
  size_t bytes = 0;
  for (auto _ : state) {
    json::Writer w(kSendReserve);
    response::ToJson(w, t);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ToJson)->Unit(benchmark::kMicrosecond);

void BM_BoostJsonSerialize(benchmark::State& state) {
  const auto& obj = docs().boost;
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = boost::json::serialize(obj);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoostJsonSerialize)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Both documents are built before any timing starts.
  const Documents& d = docs();
  size_t keys = 0;
  for (const auto& [id, scopes] : *d.store)
    for (const auto& [scope, comps] : *scopes)
      for (const auto& [comp, k] : *comps) keys += k->size();
  std::fprintf(stderr, "translations_json: %zu texts in the document\n", keys);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
