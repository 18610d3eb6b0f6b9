// The language service: languages and translations shaped into the response envelope, the store
// (re)load, and single-language reads for the request-language choice.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/langs/LangsRepo.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/response/Response.hpp"
#include "async/Async.hpp"
#include "async/FreshFlight.hpp"
#include "async/Ticker.hpp"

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
  // The envelopes of the three endpoints, their messages in the request's language (requestLang,
  // 0 when none was chosen) and their status with them.
  response::Response<std::vector<view::Language>> GetActive(uint64_t requestLang) const;
  response::Response<TranslationsItems> GetTranslations(uint64_t requestLang, uint64_t langID, std::string_view scope,
                                                        const std::vector<std::string>& components) const;
  response::Response<std::map<std::string, std::string>> ReloadTranslationsResponse(uint64_t requestLang) const;

  // Reads every text and rebuilds the store; a failed read leaves the store as it was. One load
  // at a time: a call made while a load runs waits for that load and gets its result.
  errors::Error LoadTranslations() const;
  errors::Error ReloadTranslations() const { return LoadTranslations(); }
  // For a failed start-up load: loads the store once the database is next reached (the pool opens
  // a new connection), and again at the next connection while such a load fails.
  void LoadTranslationsWhenReachable() const;
  // Loads that failed since the start (the store kept what it had).
  uint64_t LoadFailures() const { return loadFailures_.load(std::memory_order_relaxed); }

  // From now on each load first notes the fingerprint of the tables it reads, so that
  // RefreshIfChanged can tell whether the database changed since.
  void TrackChanges() const { tracking_.store(true, std::memory_order_release); }
  // Reads the fingerprint and reloads the store when it differs from the one of the last load
  // (or that load did not note one). Gives whether it reloaded; a failed read or load is the error.
  errors::Result<bool> RefreshIfChanged() const;

  // Single-language reads of the repository. Identical lookups of concurrent callers share one
  // statement, and each caller gets the result of a statement that started after it asked, so a
  // change committed before a lookup is always seen by it. A lookup still waiting at deadline
  // fails with async::ErrTimedOut; the statement goes on for the others.
  using Deadline = std::optional<async::Clock::time_point>;
  errors::Result<view::Language> GetDefaultLanguage(Deadline deadline = std::nullopt) const {
    return byDefault_.Do(true, deadline);
  }
  errors::Result<view::Language> GetLanguageByISOCode(std::string_view isoCode,
                                                      Deadline deadline = std::nullopt) const {
    return byISOCode_.Do(std::string(isoCode), deadline);
  }
  errors::Result<view::Language> GetLanguageById(uint64_t id, Deadline deadline = std::nullopt) const {
    return byId_.Do(id, deadline);
  }

 private:
  struct Load {
    async::Event done;
    errors::Error result;  // set before done
    bool retryWhenReachable = false;
  };
  // Runs the load that the caller registered as running_, then lets its waiters go.
  errors::Error lead(const std::shared_ptr<Load>& load) const;

  langs::LangsRepo repo_;
  async::FreshFlight<bool, view::Language> byDefault_{[repo = repo_](const bool&) { return repo.GetDefault(); }};
  async::FreshFlight<std::string, view::Language> byISOCode_{
      [repo = repo_](const std::string& code) { return repo.GetByISOCode(code); }};
  async::FreshFlight<uint64_t, view::Language> byId_{[repo = repo_](const uint64_t& id) { return repo.GetById(id); }};
  mutable std::atomic<bool> tracking_{false};
  mutable std::atomic<uint64_t> loadFailures_{0};
  // Of the last successful load; empty when it noted none. Guarded by mu_.
  mutable std::string loadedFingerprint_;
  // The load in progress, or null. The lock is never held across the database read: the
  // coroutines of one thread share it.
  mutable std::mutex mu_;
  mutable std::shared_ptr<Load> running_;
};

// Looks every interval whether the texts in the database changed and reloads srv's store when
// they did, so that instances sharing a database converge; logs what it did and what failed.
// Stops with the returned object.
std::unique_ptr<async::Ticker> RefreshTranslationsEvery(std::shared_ptr<const LangService> srv,
                                                         std::chrono::nanoseconds interval);

// The process-wide service, made at start.
extern std::shared_ptr<LangService> LangSrv;
std::shared_ptr<LangService> NewLangService();

}  // namespace langsService
