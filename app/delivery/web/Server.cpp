// Server set-up, middleware chain and run loop.
#include "app/delivery/web/Server.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/delivery/middleware/AuthMiddleware.hpp"
#include "app/delivery/middleware/CrossSiteMiddleware.hpp"
#include "app/delivery/middleware/LanguageMiddleware.hpp"
#include "app/delivery/web/api/restricted/ProductDescriptionHandler.hpp"
#include "app/delivery/web/api/restricted/TranslationJobHandler.hpp"
#include "app/delivery/web/api/restricted/CatalogueHandler.hpp"
#include "app/delivery/web/api/public/AuthHandler.hpp"
#include "app/delivery/web/MetricsListener.hpp"
#include "app/delivery/web/RequestLine.hpp"
#include "app/delivery/web/general/Bo.hpp"
#include "app/delivery/web/general/Favicon.hpp"
#include "app/delivery/web/general/Health.hpp"
#include "app/delivery/web/general/Ready.hpp"
#include "app/delivery/web/general/Swagger.hpp"
#include "app/metrics/Metrics.hpp"
#include "app/repo/TranslationJobRepo.hpp"
#include "app/service/emailService/Outbox.hpp"
#include "app/service/translationJobService/Runner.hpp"
#include "app/service/catalogueService/Refresher.hpp"
#include "json/Writer.hpp"
#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace web {

namespace {

// How often the waiting main task looks whether the listener ended on its own.
constexpr std::chrono::milliseconds kSignalPoll{100};
// The request log's status for a request whose client left before its answer: nothing was sent
// (the number proxies use for "client closed request").
constexpr int kClientGoneStatus = 499;

// A crash becomes an error: a thrown error itself, else the exception's text.
errors::Error runRecovering(http::Ctx& c) {
  try {
    return c.Next();
  } catch (...) {
    return http::CurrentExceptionError();
  }
}

http::Handler recoverFilter() {
  return [](http::Ctx& c) { return runRecovering(c); };
}

// "15:04:05" in local time. The zone conversion takes a process-wide lock, so each thread
// converts once per second.
std::string_view timeOfDay() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char text[16];
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm tm{};
    localtime_r(&now, &tm);
    fmt::format_to_n(text, sizeof text - 1, "{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
    text[8] = '\0';
    cachedSecond = now;
  }
  return std::string_view(text, 8);
}

// One line per request on standard output, after the rest of the chain ran.
http::Handler requestLogFilter() {
  return [](http::Ctx& c) -> errors::Error {
    auto start = std::chrono::steady_clock::now();
    // Crashes below are recovered here too, so that their line is written.
    errors::Error err = runRecovering(c);
    // Answer the error here so the line shows the status the client gets.
    if (err) c.Application()->HandleError(c, err);
    auto latency = std::chrono::steady_clock::now() - start;
    // A client that is gone gets no answer: the line says so, not what the handlers made of their
    // cancelled waits.
    int status = c.StatusCode();
    if (const errors::Error& gone = c.ClientGone()) {
      status = kClientGoneStatus;
      err = gone;
    }
    if (logger::JSON()) {
      // The entry's strings are escaped by the JSON writer: one request, one line.
      logger::Entry("info", "request")
          .Int("status", status)
          .Fixed("latency_ms", std::chrono::duration<double, std::milli>(latency).count(), 3)
          .Str("ip", c.IP())
          .Str("method", c.Method())
          .Str("path", c.Path())
          .Str("error", err ? err.Message() : std::string())
          .Out();
      return {};
    }
    // Values from the client (and error texts quoting them) are escaped: one request, one line.
    thread_local std::string line;
    line.clear();
    AppendRequestLine(line, RequestLine{timeOfDay(), status, latency, c.IP(), c.Method(), c.Path(),
                                        err ? std::string_view(err.Message()) : std::string_view()});
    logger::Out(line);
    return {};
  };
}

http::Handler corsFilter() {
  return [](http::Ctx& c) -> errors::Error {
    c.Set("Access-Control-Allow-Origin", "*");
    c.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    c.Set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (c.Method() == "OPTIONS") return c.Status(200).SendString("OK");
    return c.Next();
  };
}

}  // namespace

void customErrorHandler(http::Ctx& c, const errors::Error& err) {
  int status = http::StatusOf(err);
  if (status == 0) status = 500;
  json::Writer w(64 + err.Message().size());
  w.BeginObject().Field("error", err.Message()).EndObject();
  c.Status(status);
  (void)c.SendJSON(std::move(w).str());  // cannot fail; an error handler has nothing to return
}

Server::Server(std::shared_ptr<http::App> app, std::shared_ptr<const config::Config> cfg)
    : app_(std::move(app)), cfg_(std::move(cfg)) {}

Server::~Server() {
  if (serveThread_.joinable()) {
    if (errors::Error err = Stop(std::chrono::steady_clock::now() + kShutdownDeadline))
      logger::Print("Shutdown error:" + err.Message());
  }
}

errors::Error Server::Setup() {
  // Outside the chain, so that it counts each request with the status its client got.
  app_->Use(metrics::RequestFilter());
  app_->Use(recoverFilter());
  app_->Use(requestLogFilter());
  app_->Use(corsFilter());
  // Before the request language, which reads the database: a probe answers no translated text,
  // and during an outage would add a failed statement to the log each time.
  general::Ready(*app_, /*detailed=*/false);
  app_->Use(middleware::LanguageMiddleware(cfg_->I18n.LookupTimeout));

  general::Health(*app_, cfg_);
  general::Favicon(*app_);
  general::InitSwagger(*app_, cfg_->App.Environment == "production");

  api_.emplace(app_->MakeGroup("/api/v1"));
  public_.emplace(api_->MakeGroup("/public"));
  restricted_.emplace(api_->MakeGroup("/restricted"));
  // Every request under /api/v1/restricted meets the guard, whether or not a route serves it.
  restricted_->Use(middleware::AuthMiddleware(authService::NewAuthService(cfg_)));
  // Behind the guard: only a signed-in request is refused as cross-site, an anonymous one gets 401.
  restricted_->Use(middleware::CrossSiteMiddleware(cfg_->App.BaseURL));

  langHandler_ = api::NewLangHandler(langsService::LangSrv);
  langHandler_->InitLanguage(*api_);
  settingsHandler_.InitSettings(*api_, cfg_);
  http::Group productDescription =
      restricted::ProductDescriptionHandlerRoutes(restricted_->MakeGroup("/product-description"), *cfg_);
  // The catalogue: product list, revisions, a language's row.
  restricted::CatalogueHandlerRoutes(*restricted_, productDescription);

  // Translation jobs and the review of their drafts.
  repo::EnsureTranslationJobTables(db::DB, repo::TableCheck::AtStart);
  restricted::TranslationJobHandlerRoutes(*restricted_);

  http::Group auth = public_->MakeGroup("/auth");
  public_::AuthHandlerRoutes(auth, cfg_);

  // After every API route: what none of them served goes to the front end.
  general::InitBo(*app_, cfg_->App.Environment == "production");
  return {};
}

errors::Result<uint16_t> Server::Start(const std::string& host, uint16_t port) {
  // More I/O threads than cores only add wake-ups; a setting beyond any machine is a mistake.
  constexpr int64_t kMaxIoThreads = 1024;
  int64_t threads = cfg_->Server.IOThreads;
  auto proxies = std::make_shared<http::TrustedProxies>();
  for (const std::string& entry : cfg_->Server.TrustedProxies)
    if (errors::Error err = proxies->Add(entry)) logger::Print("Warning: TRUSTED_PROXIES: " + text::EscapeForLog(err.Message()) + " (left out)");
  listener_ = std::make_unique<http::Server>(
      *app_, http::ServerOptions{.ioThreads = threads > 0 ? static_cast<int>(std::min(threads, kMaxIoThreads)) : 0,
                                 .trustedProxies = std::move(proxies)});
  if (errors::Error err = listener_->Bind(host, port)) return errors::Fail(err);
  serveEnded_ = false;
  serveThread_ = std::thread([this] {
    errors::Error err = listener_->Serve();
    if (err) logger::Print("Server stopped: " + err.Message());
    {
      std::lock_guard lock(mu_);
      serveErr_ = err;
    }
    serveEnded_ = true;
  });
  startMetrics();
  if (cfg_->Email.Enabled && !outbox_) outbox_ = std::make_unique<emailService::OutboxSender>(cfg_);
  if (db::DB && !purger_) purger_ = authService::PurgeExpiredEvery(db::DB, authService::kPurgeInterval);
  if (!jobs_) jobs_ = std::make_unique<translationJobService::Runner>(cfg_);
  if (!catalogue_) catalogue_ = std::make_unique<catalogueService::Refresher>();
  return listener_->Port();
}

void Server::startMetrics() {
  const std::string& addr = cfg_->Server.MetricsAddr;
  if (addr.empty() || metrics_) return;
  auto started = MetricsListener::Start(addr);
  if (!started) {
    logger::Print("Warning: metrics listener not started: " + started.error().Message());
    return;
  }
  metrics_ = std::move(*started);
  std::string bound = fmt::format("{}:{}", addr.substr(0, addr.rfind(':')), metrics_->Port());
  logger::Print(fmt::format("Metrics available at http://{}/metrics, readiness at http://{}/health/ready", bound, bound));
}

uint16_t Server::MetricsPort() const { return metrics_ ? metrics_->Port() : 0; }

errors::Error Server::Stop(std::chrono::steady_clock::time_point deadline) {
  if (metrics_) {
    (void)metrics_->Stop(deadline);
    metrics_.reset();
  }
  if (!listener_) return {};
  // Shutdown ends the listener even past its deadline, so the serving thread is always joined.
  errors::Error err = listener_->Shutdown(deadline);
  if (serveThread_.joinable()) serveThread_.join();
  // After the requests, so that mail they queued while draining may still go out.
  outbox_.reset();
  purger_.reset();
  // Items in flight are abandoned: their leases let any instance take them again.
  jobs_.reset();
  catalogue_.reset();
  return err;
}

errors::Error Server::Run() {
  // Signals go to the signal queue below, not to whichever thread happens to run.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string addr = fmt::format("{}:{}", cfg_->Server.Host, cfg_->Server.Port);
  logger::Print(fmt::format("Starting server on {}", addr));
  logger::Print(fmt::format("Swagger UI available at http://{}/swagger/index.html", addr));
  logger::Print(fmt::format("OpenAPI JSON available at http://{}/openapi.json", addr));

  if (cfg_->Server.Port < 0 || cfg_->Server.Port > 65535) {
    errors::Error err = errors::Errorf("listen tcp {}: invalid port", addr);
    logger::Print("Server stopped: " + err.Message());
    return err;
  }
  auto bound = Start(cfg_->Server.Host, static_cast<uint16_t>(cfg_->Server.Port));
  if (!bound) {
    logger::Print("Server stopped: " + bound.error().Message());
    return bound.error();
  }

  const timespec poll{0, std::chrono::nanoseconds(kSignalPoll).count()};
  while (true) {
    int sig = sigtimedwait(&stopSignals, nullptr, &poll);
    if (sig == SIGINT || sig == SIGTERM) break;
    if (serveEnded_) {
      // The listener failed on its own (its line is written); nothing is served any more.
      if (serveThread_.joinable()) serveThread_.join();
      std::lock_guard lock(mu_);
      return serveErr_ ? serveErr_ : errors::New("listener ended unexpectedly");
    }
  }

  logger::Print("Shutting down server...");
  if (errors::Error err = Stop(std::chrono::steady_clock::now() + kShutdownDeadline)) {
    logger::Fatal("Shutdown error:" + err.Message());
  }
  logger::Print("Server exited cleanly");
  return {};
}

}  // namespace web
