// The language service: languages and translations shaped into the response envelope, the store
// (re)load, and single-language reads for the request-language choice.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/langs/LangsRepo.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/response/Response.hpp"

namespace http {
class Ctx;
}

namespace langsService {

// Message keys of the service (component "be").
using LangServiceMessage = std::string_view;
inline constexpr LangServiceMessage TranslationsLoaded = "translations_loaded";
inline constexpr LangServiceMessage TranslationsNotLoaded = "translations_not_loaded";
inline constexpr LangServiceMessage LangsLoaded = "langs_loaded";
inline constexpr LangServiceMessage LangsNotLoaded = "langs_not_loaded";

using TranslationsItems = std::shared_ptr<const i18n::TranslationResponse>;

class LangService {
 public:
  response::Response<std::vector<view::Language>> GetActive(http::Ctx& c) const;
  response::Response<TranslationsItems> GetTranslations(http::Ctx& c, uint64_t langID, std::string_view scope,
                                                        const std::vector<std::string>& components) const;
  response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(http::Ctx& c) const;

  // Reads every text and rebuilds the store; a failed read leaves the store as it was.
  errors::Error LoadTranslations() const;
  errors::Error ReloadTranslations() const { return LoadTranslations(); }

  errors::Result<view::Language> GetDefaultLanguage() const { return repo_.GetDefault(); }
  errors::Result<view::Language> GetLanguageByISOCode(std::string_view isoCode) const {
    return repo_.GetByISOCode(isoCode);
  }
  errors::Result<view::Language> GetLanguageById(uint64_t id) const { return repo_.GetById(id); }

 private:
  langs::LangsRepo repo_;
};

// The process-wide service, made at start.
extern std::shared_ptr<LangService> LangSrv;
std::shared_ptr<LangService> NewLangService();

}  // namespace langsService
