// Language and translation handlers.
#include "app/delivery/web/api/LangHandler.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/utils/i18n/Translations.hpp"
#include "http/ID.hpp"

namespace api {

// The handler shares the given service, and the caller owns the handler: the routes made by
// InitLanguage do not keep it alive.
std::shared_ptr<LangHandler> NewLangHandler(std::shared_ptr<langsService::LangService> srv) {
  return std::make_shared<LangHandler>(std::move(srv));
}

void LangHandler::InitLanguage(http::Group& api) {
  // The routes hold a plain pointer, so this handler must live as long as they can be called.
  auto self = this;
  api.Get("/langs", [self](http::Ctx& c) { return self->GetLanguages(c); });
  api.Get("/translations", [self](http::Ctx& c) { return self->GetTranslations(c); });
  api.Get("/translations/reload", [self](http::Ctx& c) { return self->ReloadTranslations(c); });
}

uint64_t parseTranslationsLangID(std::string_view text) {
  http::ID id = http::ParseID(text);
  // Overflow is kept apart from malformed text because 0 selects all languages: a number too large
  // to hold must match nothing, not everything.
  if (id.kind == http::ID::Kind::OutOfRange) return std::numeric_limits<uint64_t>::max();  // no such language
  return id.asUnsigned();  // 0 when malformed; negative numbers wrap far beyond any real id
}

errors::Error LangHandler::GetLanguages(http::Ctx& c) const {
  return response::Send(c, srv_->GetActive(i18n::requestLangID(c)));
}

errors::Error LangHandler::GetTranslations(http::Ctx& c) const {
  uint64_t langID = parseTranslationsLangID(c.Query("lang_id", "0"));
  std::string scope = c.Query("scope");
  std::vector<std::string> components;
  // The value is taken as one component, without splitting; an absent or empty one leaves the list
  // empty.
  if (std::string comp = c.Query("components"); !comp.empty()) components.push_back(std::move(comp));
  // Read before the texts are fetched. If a reload falls in between, the answer is filed under the
  // older generation and dropped by the next request; read afterwards, old texts could pass as
  // new.
  uint64_t generation = i18n::TransStore->Generation();
  auto r = srv_->GetTranslations(i18n::requestLangID(c), langID, scope, components);
  if (r.Status != 200) return response::Send(c, r);
  // The message is part of the key because it is part of the body and depends on the request's
  // language. The separator keeps scope "ab" with component "c" apart from scope "a" with "bc".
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
    // Stored only if no other request has moved the cache to another generation during the
    // encoding; the body is sent either way.
    if (answers_.generation == generation) {
      // A full cache is emptied whole, so the 33rd entry becomes the first of a new set. Requests
      // still sending a dropped body hold their own reference to it.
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
