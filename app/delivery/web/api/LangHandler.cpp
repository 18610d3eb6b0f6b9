// Language and translation handlers.
#include "app/delivery/web/api/LangHandler.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "app/utils/i18n/Translations.hpp"

namespace api {

std::shared_ptr<LangHandler> NewLangHandler(std::shared_ptr<langsService::LangService> srv) {
  return std::make_shared<LangHandler>(std::move(srv));
}

void LangHandler::InitLanguage(http::Group& api) {
  auto self = this;
  api.Get("/langs", [self](http::Ctx& c) { return self->GetLanguages(c); });
  api.Get("/translations", [self](http::Ctx& c) { return self->GetTranslations(c); });
  api.Get("/translations/reload", [self](http::Ctx& c) { return self->ReloadTranslations(c); });
}

uint64_t parseTranslationsLangID(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  if (text[0] == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::numeric_limits<uint64_t>::max();  // beyond the signed range: no such language
  }
  return static_cast<uint64_t>(v);  // negative numbers wrap far beyond any real id
}

errors::Error LangHandler::GetLanguages(http::Ctx& c) const {
  return response::Send(c, srv_->GetActive(i18n::requestLangID(c)));
}

errors::Error LangHandler::GetTranslations(http::Ctx& c) const {
  uint64_t langID = parseTranslationsLangID(c.Query("lang_id", "0"));
  std::string scope = c.Query("scope");
  std::vector<std::string> components;
  if (std::string comp = c.Query("components"); !comp.empty()) components.push_back(std::move(comp));
  uint64_t generation = i18n::TransStore->Generation();
  auto r = srv_->GetTranslations(i18n::requestLangID(c), langID, scope, components);
  if (r.Status != 200) return response::Send(c, r);
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", langID, scope, components.empty() ? "" : components[0], r.Message);
  std::shared_ptr<const std::string> body;
  {
    std::lock_guard lock(answers_.mu);
    if (answers_.generation != generation) {
      answers_.byKey.clear();
      answers_.generation = generation;
    }
    if (auto it = answers_.byKey.find(key); it != answers_.byKey.end()) body = it->second;
  }
  if (!body) {
    // Encoded outside the lock; two requests may both encode the same answer once.
    body = std::make_shared<const std::string>(response::Encode(r));
    std::lock_guard lock(answers_.mu);
    if (answers_.generation == generation) {
      if (answers_.byKey.size() >= SharedAnswers::kMaxEntries) answers_.byKey.clear();
      answers_.byKey.emplace(std::move(key), body);
    }
  }
  return c.SendShared(std::move(body), "application/json; charset=utf-8");
}

errors::Error LangHandler::ReloadTranslations(http::Ctx& c) const {
  return response::Send(c, srv_->ReloadTranslationsResponse(i18n::requestLangID(c)));
}

}  // namespace api
