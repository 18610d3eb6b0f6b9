// Translation store and lookups.
#include "app/utils/i18n/Translations.hpp"

#include <mutex>

#include "http/Ctx.hpp"
#include "json/Writer.hpp"

namespace i18n {

// Keeps the translations in memory as nested maps, language to scope to component to key, and
// answers lookups from them. LoadTranslations builds a whole new tree and swaps it in under the
// exclusive lock; Get and GetTranslations read under the shared one. Published levels are const
// and held by shared_ptr, so a result can share them and outlive a later load. The free functions
// split a dotted key, undo doubled percent signs and read the request's language.
const errors::Error ErrLangIsoEmpty = errors::New("lang_id_empty");
const errors::Error ErrLangIsoNotFoundInCache = errors::New("lang_id_not_in_cache");
const errors::Error ErrScopeEmpty = errors::New("scope_empty");
const errors::Error ErrScopeNotFoundInCache = errors::New("scope_not_in_cache");
const errors::Error ErrComponentEmpty = errors::New("component_empty");
const errors::Error ErrComponentNotFoundInCache = errors::New("component_not_in_cache");
const errors::Error ErrKeyEmpty = errors::New("key_empty");
const errors::Error ErrKeyNotFoundInCache = errors::New("key_invalid_in_cache");

std::shared_ptr<TranslationsStore> TransStore = newTranslationsStore();

std::shared_ptr<TranslationsStore> newTranslationsStore() { return std::make_shared<TranslationsStore>(); }

// Starts with an empty map, not a null pointer, so a lookup before the first load ends in a
// not-found error.
TranslationsStore::TranslationsStore() : cache_(std::make_shared<const TranslationResponse>()) {}

// Replaces everything: a language, scope or component absent from the list is gone afterwards. An
// empty list empties the store.
errors::Error TranslationsStore::LoadTranslations(const std::vector<model::Translation>& translations) {
  // Build mutable maps first, then freeze them into shared immutable levels; readers wait only
  // for the swap.
  std::map<uint64_t, std::map<std::string, std::map<std::string, KeyMap, std::less<>>, std::less<>>> build;
  for (const auto& t : translations) {
    // A missing text is stored as an empty one, and of two rows with the same four names the later
    // wins.
    build[t.LangID][t.Scope.Name][t.Component.Name].insert_or_assign(t.Key, t.Data.value_or(std::string()));
  }
  auto next = std::make_shared<TranslationResponse>();
  uint64_t texts = 0;
  for (auto& [lang, scopes] : build) {
    auto scopeMap = std::make_shared<ScopeMap>();
    for (auto& [scope, comps] : scopes) {
      auto compMap = std::make_shared<ComponentMap>();
      for (auto& [comp, keys] : comps) {
        // The component's JSON object is written once per load and kept beside its keys; it has to
        // be done before the map is frozen as const below.
        json::Writer w;
        w.BeginObject();
        for (const auto& [k, v] : keys) w.Key(k).String(v);
        w.EndObject();
        keys.json = std::move(w).str();
        texts += keys.size();
        compMap->emplace(comp, std::make_shared<const KeyMap>(std::move(keys)));
      }
      scopeMap->emplace(scope, std::move(compMap));
    }
    next->emplace(lang, std::move(scopeMap));
  }
  // Map, load info and generation change under one lock, so LastLoad() cannot pair a new count
  // with an old time.
  std::unique_lock lock(mu_);
  cache_ = std::move(next);
  lastLoad_ = {texts, std::chrono::system_clock::now()};
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {};
}

TranslationsStore::LoadInfo TranslationsStore::LastLoad() const {
  std::shared_lock lock(mu_);
  return lastLoad_;
}

// Checks level by level and stops at the first that is empty or unknown. On failure the string
// holds a description, not a text, so callers must look at the error to tell them apart.
std::pair<std::string, errors::Error> TranslationsStore::Get(uint64_t langID, std::string_view scope,
                                                             std::string_view component,
                                                             std::string_view key) const {
  std::shared_lock lock(mu_);
  if (langID == 0) return {"lang_id_empty", ErrLangIsoEmpty};
  auto l = cache_->find(langID);
  if (l == cache_->end()) return {fmt::format("lang_id_not_in_cache: {}", langID), ErrLangIsoNotFoundInCache};
  if (scope.empty()) return {"scope_empty", ErrScopeEmpty};
  auto s = l->second->find(scope);
  if (s == l->second->end()) return {fmt::format("scope_not_in_cache: {}", scope), ErrScopeNotFoundInCache};
  if (component.empty()) return {"component_empty", ErrComponentEmpty};
  auto c = s->second->find(component);
  if (c == s->second->end())
    return {fmt::format("component_not_in_cache: {}", component), ErrComponentNotFoundInCache};
  if (key.empty()) return {"key_empty", ErrKeyEmpty};
  auto k = c->second->find(key);
  if (k == c->second->end()) return {fmt::format("key_invalid_in_cache: {}", key), ErrKeyNotFoundInCache};
  return {k->second, {}};
}

// Narrows the tree without copying texts: only the outer maps are new, the chosen levels are
// shared with the cache.
errors::Result<std::shared_ptr<const TranslationResponse>> TranslationsStore::GetTranslations(
    uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const {
  auto invalid = [] { return errors::Fail(errors::New("invalid translation arguments")); };
  std::shared_lock lock(mu_);
  // Language 0 selects the whole cache; scope and components are then not looked at.
  if (langID == 0) return std::shared_ptr<const TranslationResponse>(cache_);
  auto l = cache_->find(langID);
  if (l == cache_->end()) return invalid();
  auto out = std::make_shared<TranslationResponse>();
  if (scope.empty()) {
    out->emplace(langID, l->second);
    return std::shared_ptr<const TranslationResponse>(std::move(out));
  }
  auto s = l->second->find(scope);
  if (s == l->second->end()) return invalid();
  auto scopes = std::make_shared<ScopeMap>();
  if (components.empty()) {
    scopes->emplace(s->first, s->second);
  } else {
    auto comps = std::make_shared<ComponentMap>();
    for (const auto& name : components) {
      auto c = s->second->find(name);
      // One unknown component fails the whole request; a name given twice is simply kept once.
      if (c == s->second->end()) return invalid();
      comps->emplace(c->first, c->second);
    }
    scopes->emplace(s->first, std::move(comps));
  }
  out->emplace(langID, std::move(scopes));
  return std::shared_ptr<const TranslationResponse>(std::move(out));
}

// Splits at the first dot only: "a.b.c" gives "a" and "b.c". Both views point into the caller's
// characters, which must outlive them.
std::pair<std::string_view, std::string_view> splitKey(std::string_view key) {
  size_t dot = key.find('.');
  if (dot == std::string_view::npos) return {kDefaultComponent, key};
  return {key.substr(0, dot), key.substr(dot + 1)};
}

std::string Format(std::string text) {
  size_t at = text.find("%%");
  if (at == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    // Skips the second sign of a pair, so "100%%" becomes "100%" and "%%%" becomes "%%"; a lone
    // sign stays.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

uint64_t requestLangID(const http::Ctx& c) {
  const std::any* v = c.Local("langID");
  if (!v) return 0;
  // The pointer form of any_cast yields null for another type instead of throwing, so a value
  // stored as int, for example, also ends as 0.
  if (const auto* id = std::any_cast<uint64_t>(v)) return *id;
  return 0;
}

}  // namespace i18n
