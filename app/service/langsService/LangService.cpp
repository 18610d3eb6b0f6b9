// Language service operations.
#include "app/service/langsService/LangService.hpp"

#include "app/db/Db.hpp"
#include "app/utils/nullable/Nullable.hpp"
#include "async/Async.hpp"
#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace langsService {

using i18n::T_;

std::shared_ptr<LangService> LangSrv;

std::shared_ptr<LangService> NewLangService() { return std::make_shared<LangService>(); }

response::Response<std::vector<view::Language>> LangService::GetActive(uint64_t requestLang) const {
  auto list = repo_.GetActive();
  if (!list) return response::Make<std::vector<view::Language>>(400, {}, {}, T_(requestLang, response::MessageNOK));
  auto count = static_cast<int64_t>(list->size());
  return response::Make(200, nullable::GetNil(std::move(*list)), nullable::GetNil(count),
                        T_(requestLang, response::MessageOK));
}

response::Response<TranslationsItems> LangService::GetTranslations(uint64_t requestLang, uint64_t langID,
                                                                   std::string_view scope,
                                                                   const std::vector<std::string>& components) const {
  auto items = i18n::TransStore->GetTranslations(langID, scope, components);
  if (!items) return response::Make<TranslationsItems>(400, {}, {}, T_(requestLang, TranslationsNotLoaded));
  return response::Make(200, nullable::GetNil(std::move(*items)), {}, T_(requestLang, TranslationsLoaded));
}

response::Response<std::map<std::string, std::string>> LangService::ReloadTranslationsResponse(
    uint64_t requestLang) const {
  using Items = std::map<std::string, std::string>;
  if (ReloadTranslations()) return response::Make<Items>(500, {}, {}, T_(requestLang, LangsNotLoaded));
  return response::Make(200, nullable::GetNil(Items{{"status", "success"}}), {}, T_(requestLang, LangsLoaded));
}

errors::Error LangService::LoadTranslations() const {
  std::shared_ptr<Load> load;
  bool leading = false;
  {
    std::lock_guard lk(mu_);
    if (!running_) {
      running_ = std::make_shared<Load>();
      leading = true;
    }
    load = running_;
  }
  if (leading) return lead(load);
  if (errors::Error err = load->done.Wait()) return err;  // cancelled at shutdown
  return load->result;
}

errors::Error LangService::lead(const std::shared_ptr<Load>& load) const {
  // Whatever happens below, the waiters are let go and the next call starts a new load.
  struct Finish {
    const LangService& srv;
    const std::shared_ptr<Load>& load;
    ~Finish() {
      bool retry;
      {
        std::lock_guard lk(srv.mu_);
        srv.running_.reset();
        retry = load->retryWhenReachable && load->result;
      }
      load->done.Set();
      if (retry) srv.LoadTranslationsWhenReachable();
    }
  } finish{*this, load};
  load->result = errors::New("translations load ended early");  // replaced unless it throws
  // Noted before the texts are read: a change in between makes the next look reload once more,
  // never miss it. Without a fingerprint the next look reloads.
  std::string fingerprint;
  if (tracking_.load(std::memory_order_acquire)) {
    if (auto fp = repo_.GetTranslationsFingerprint()) fingerprint = std::move(*fp);
  }
  auto rows = repo_.GetAllTranslations();
  // Building the store encodes every component: work for the "cpu" pool, not an I/O thread. The
  // job holds the store and the rows itself, since a cancelled wait leaves it to finish alone.
  if (rows)
    load->result = async::Offload(async::Work::Cpu, [store = i18n::TransStore, rows = std::move(*rows)] {
      return store->LoadTranslations(rows);
    });
  else
    load->result = rows.error();
  if (!load->result) {
    std::lock_guard lk(mu_);
    loadedFingerprint_ = std::move(fingerprint);
  } else {
    loadFailures_.fetch_add(1, std::memory_order_relaxed);
  }
  return load->result;
}

errors::Result<bool> LangService::RefreshIfChanged() const {
  auto now = repo_.GetTranslationsFingerprint();
  if (!now) return errors::Fail(now.error());
  {
    std::lock_guard lk(mu_);
    if (!loadedFingerprint_.empty() && loadedFingerprint_ == *now) return false;
  }
  if (errors::Error err = LoadTranslations()) return errors::Fail(err);
  return true;
}

void LangService::LoadTranslationsWhenReachable() const {
  if (!db::DB) return;
  // Runs on the caller of the statement that connected, after that statement; that caller may be
  // a load itself, so the hook never waits for the load in progress: that load's result counts.
  db::DB->OnNextConnect([this] {
    std::shared_ptr<Load> load;
    {
      std::lock_guard lk(mu_);
      if (running_) {
        running_->retryWhenReachable = true;
        return;
      }
      running_ = load = std::make_shared<Load>();
      load->retryWhenReachable = true;
    }
    if (errors::Error err = lead(load))
      logger::Print("Warning: Failed to load translations once the database was reached: " + text::EscapeForLog(err.Message()));
    else
      logger::Print("Translations loaded once the database was reached");
  });
}

std::unique_ptr<async::Ticker> RefreshTranslationsEvery(std::shared_ptr<const LangService> srv,
                                                         std::chrono::nanoseconds interval) {
  srv->TrackChanges();
  // A failure is told once, not at every look while it lasts; the pool logs each failed statement.
  return std::make_unique<async::Ticker>(interval, [srv, lastFailure = std::string()]() mutable {
    auto reloaded = srv->RefreshIfChanged();
    if (!reloaded) {
      if (reloaded.error().Message() != lastFailure)
        logger::Print("Warning: Failed to refresh translations: " + text::EscapeForLog(reloaded.error().Message()));
      lastFailure = reloaded.error().Message();
      return;
    }
    if (!lastFailure.empty()) logger::Print("Translations refresh works again");
    lastFailure.clear();
    if (*reloaded) logger::Print("Translations reloaded: the database changed");
  });
}

}  // namespace langsService
