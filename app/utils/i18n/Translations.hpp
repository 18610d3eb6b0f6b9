// The in-memory translation store (language id → scope → component → key → text), reloadable as a
// whole under a reader/writer lock, and the lookups T_ (request language) and T___ (given id),
// which fall back to the key itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <atomic>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "app/model/Translation.hpp"
#include "errors/Error.hpp"

namespace http {
class Ctx;
}

namespace i18n {

// Built maps are never changed after a load: a reload makes new ones, so a caller may keep any
// map it obtained and read it after later reloads.
// A component's texts, key → text. Their JSON object is encoded once when the store builds the
// map: built maps never change, and the translations answer consists mostly of these objects.
struct KeyMap : std::map<std::string, std::string, std::less<>> {
  using std::map<std::string, std::string, std::less<>>::map;
  std::string json;  // empty for a map the store did not build
};
using ComponentMap = std::map<std::string, std::shared_ptr<const KeyMap>, std::less<>>;
using ScopeMap = std::map<std::string, std::shared_ptr<const ComponentMap>, std::less<>>;
using TranslationResponse = std::map<uint64_t, std::shared_ptr<const ScopeMap>>;

extern const errors::Error ErrLangIsoEmpty;
extern const errors::Error ErrLangIsoNotFoundInCache;
extern const errors::Error ErrScopeEmpty;
extern const errors::Error ErrScopeNotFoundInCache;
extern const errors::Error ErrComponentEmpty;
extern const errors::Error ErrComponentNotFoundInCache;
extern const errors::Error ErrKeyEmpty;
extern const errors::Error ErrKeyNotFoundInCache;

// The scope of every text the back end itself looks up.
inline constexpr std::string_view kBackendScope = "Backend";
// Component of keys written without a dot.
inline constexpr std::string_view kDefaultComponent = "be";

class TranslationsStore {
 public:
  TranslationsStore();

  // Rebuilds the whole cache from the rows; never fails.
  errors::Error LoadTranslations(const std::vector<model::Translation>& translations);
  errors::Error ReloadTranslations(const std::vector<model::Translation>& translations) {
    return LoadTranslations(translations);
  }

  // One text; on failure a diagnostic text and the (unwrapped) error value.
  std::pair<std::string, errors::Error> Get(uint64_t langID, std::string_view scope, std::string_view component,
                                            std::string_view key) const;

  // The part of the cache selected by language (0: all), scope (empty: all) and components
  // (empty: all). Below the level where the filter stops, the cache's own maps are shared.
  errors::Result<std::shared_ptr<const TranslationResponse>> GetTranslations(
      uint64_t langID, std::string_view scope, const std::vector<std::string>& components) const;

  // Counts the loads; read before GetTranslations, it tells whether an answer made from that call
  // is still current.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

  // The last load: its texts (one per language, scope, component and key) and when it ended;
  // nothing at all before the first.
  struct LoadInfo {
    uint64_t texts = 0;
    std::optional<std::chrono::system_clock::time_point> at;
  };
  LoadInfo LastLoad() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const TranslationResponse> cache_;
  LoadInfo lastLoad_;
  std::atomic<uint64_t> generation_{0};
};

// The process-wide store, made empty at start.
extern std::shared_ptr<TranslationsStore> TransStore;
std::shared_ptr<TranslationsStore> newTranslationsStore();

// Splits "component.key" (first dot) or a bare key (component "be").
std::pair<std::string_view, std::string_view> splitKey(std::string_view key);

// The found text as a printf-style format; with no arguments only "%%" changes (to "%").
std::string Format(std::string text);
template <class... P>
std::string Format(std::string text, const P&... params) {
  if constexpr (sizeof...(P) == 0) {
    return Format(std::move(text));
  } else {
    try {
      return fmt::sprintf(text, params...);
    } catch (const std::exception&) {
      return text;  // a stored text that does not fit its arguments is a data error; show it raw
    }
  }
}

// The request's language id ("langID" local), 0 when none was chosen.
uint64_t requestLangID(const http::Ctx& c);

template <class... P>
std::string T___(uint64_t langId, std::string_view key, const P&... params) {
  auto [component, lookupKey] = splitKey(key);
  auto [text, err] = TransStore->Get(langId, kBackendScope, component, lookupKey);
  if (err) return std::string(key);
  return Format(std::move(text), params...);
}

// The text in a request's language given by its id; 0 (none chosen) gives the key itself.
template <class... P>
std::string T_(uint64_t requestLang, std::string_view key, const P&... params) {
  if (requestLang == 0) return std::string(key);
  return T___(requestLang, key, params...);
}

template <class... P>
std::string T_(const http::Ctx& c, std::string_view key, const P&... params) {
  return T_(requestLangID(c), key, params...);
}

}  // namespace i18n
