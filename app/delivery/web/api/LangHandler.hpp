// Public routes of languages and translations: /langs, /translations, /translations/reload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/service/langsService/LangService.hpp"
#include "http/App.hpp"

namespace api {

class LangHandler {
 public:
  explicit LangHandler(std::shared_ptr<langsService::LangService> srv) : srv_(std::move(srv)) {}

  void InitLanguage(http::Group& api);

  errors::Error GetLanguages(http::Ctx& c) const;
  errors::Error GetTranslations(http::Ctx& c) const;
  errors::Error ReloadTranslations(http::Ctx& c) const;

 private:
  // Encoded translations answers by their selection and message, of one store generation: many
  // clients reading the same large document share one buffer instead of a copy each.
  struct SharedAnswers {
    static constexpr size_t kMaxEntries = 32;
    std::mutex mu;
    uint64_t generation = 0;
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> byKey;
  };

  std::shared_ptr<langsService::LangService> srv_;
  mutable SharedAnswers answers_;
};

std::shared_ptr<LangHandler> NewLangHandler(std::shared_ptr<langsService::LangService> srv);

// The "lang_id" filter of the translations route: text that is not a signed decimal counts as 0
// (all languages); a negative or out-of-range number names no language.
uint64_t parseTranslationsLangID(std::string_view text);

}  // namespace api
