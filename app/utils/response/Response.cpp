// JSON of the item types that have no namespace of their own, and the answer with an envelope.
#include "app/utils/response/Response.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "http/Ctx.hpp"

namespace response {

errors::Error SendJSON(http::Ctx& c, int status, std::string body) {
  c.Status(status);
  return c.SendJSON(std::move(body));
}

void ToJson(json::Writer& w, const std::map<std::string, std::string>& m) {
  w.BeginObject();
  for (const auto& [k, v] : m) w.Field(k, v);
  w.EndObject();
}

void ToJson(json::Writer& w, const i18n::TranslationResponse& t) {
  // Numeric ids sort differently from their decimal text ("10" < "2").
  std::vector<std::pair<std::string, const i18n::ScopeMap*>> langs;
  langs.reserve(t.size());
  for (const auto& [id, scopes] : t) langs.emplace_back(fmt::format("{}", id), scopes.get());
  std::sort(langs.begin(), langs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  w.BeginObject();
  for (const auto& [id, scopes] : langs) {
    w.Key(id).BeginObject();
    for (const auto& [scope, comps] : *scopes) {
      w.Key(scope).BeginObject();
      for (const auto& [comp, keys] : *comps) {
        w.Key(comp);
        if (!keys->json.empty()) {
          w.Raw(keys->json);
          continue;
        }
        w.BeginObject();
        for (const auto& [k, v] : *keys) w.Key(k).String(v);
        w.EndObject();
      }
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
}

}  // namespace response
