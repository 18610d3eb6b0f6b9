// Language service operations.
#include "app/service/langsService/LangService.hpp"

#include "app/utils/nullable/Nullable.hpp"
#include "http/Ctx.hpp"

namespace langsService {

using i18n::T_;

std::shared_ptr<LangService> LangSrv;

std::shared_ptr<LangService> NewLangService() { return std::make_shared<LangService>(); }

response::Response<std::vector<view::Language>> LangService::GetActive(http::Ctx& c) const {
  auto list = repo_.GetActive();
  if (!list) return response::Make<std::vector<view::Language>>(c, 400, {}, {}, T_(c, response::MessageNOK));
  auto count = static_cast<int64_t>(list->size());
  return response::Make(c, 200, nullable::GetNil(std::move(*list)), nullable::GetNil(count),
                        T_(c, response::MessageOK));
}

response::Response<TranslationsItems> LangService::GetTranslations(http::Ctx& c, uint64_t langID,
                                                                   std::string_view scope,
                                                                   const std::vector<std::string>& components) const {
  auto items = i18n::TransStore->GetTranslations(langID, scope, components);
  if (!items) return response::Make<TranslationsItems>(c, 400, {}, {}, T_(c, TranslationsNotLoaded));
  return response::Make(c, 200, nullable::GetNil(std::move(*items)), {}, T_(c, TranslationsLoaded));
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(http::Ctx& c) const {
  using Items = std::map<std::string, std::string>;
  if (ReloadTranslations()) return response::Make<Items>(c, 500, {}, {}, T_(c, LangsNotLoaded));
  return response::Make(c, 200, nullable::GetNil(Items{{"status", "success"}}), {}, T_(c, LangsLoaded));
}

errors::Error LangService::LoadTranslations() const {
  auto rows = repo_.GetAllTranslations();
  if (!rows) return rows.error();
  return i18n::TransStore->LoadTranslations(*rows);
}

}  // namespace langsService
