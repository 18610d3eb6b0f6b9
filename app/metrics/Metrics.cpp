// The registry of the process's series and the text that a scrape gets.
#include "app/metrics/Metrics.hpp"

#include <array>
#include <sstream>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "app/db/Db.hpp"
#include "app/metrics/Requests.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/version/Version.hpp"

namespace metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Seconds: from a local peer's answer to the language model's longest call.
const prometheus::Histogram::BucketBoundaries kCallBuckets{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// The series of one peer, as references to metrics that the registry's families own. Holding them
// spares ObserveCall a label lookup, and they stay valid as long as the registry does.
struct PeerSeries {
  prometheus::Histogram& duration;
  prometheus::Counter& retries;
  prometheus::Counter& failures;
};

// Members are initialised in the order they are declared, and that order matters: the registry
// comes first because the families register in it, and the families come before peers, whose
// initialiser calls peer() and uses them.
struct State {
  prometheus::Registry registry;
  // Kept outside the registry, so Scrape has to add these families itself.
  RequestStats requests;

  prometheus::Family<prometheus::Histogram>& callDuration =
      prometheus::BuildHistogram()
          .Name("trellan_outgoing_call_duration_seconds")
          .Help("Calls to outside services, retries and waits between them included, by peer")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& callRetries =
      prometheus::BuildCounter()
          .Name("trellan_outgoing_call_retries_total")
          .Help("Attempts of outgoing calls after their first, by peer")
          .Register(registry);
  prometheus::Family<prometheus::Counter>& callFailures =
      prometheus::BuildCounter()
          .Name("trellan_outgoing_call_failures_total")
          .Help("Outgoing calls that ended without a usable answer, by peer")
          .Register(registry);
  // Made up front, so that each peer's series exist before its first call.
  std::array<PeerSeries, 2> peers{peer("model"), peer("google")};

  // Add with no labels creates the family's single series at once, so a scrape shows 0 before the
  // first mail.
  prometheus::Counter& mailSent = prometheus::BuildCounter()
                                      .Name("trellan_mail_sent_total")
                                      .Help("Attempts to send a mail that the SMTP server accepted")
                                      .Register(registry)
                                      .Add({});
  prometheus::Counter& mailFailed = prometheus::BuildCounter()
                                        .Name("trellan_mail_failed_total")
                                        .Help("Attempts to send a mail that failed (each retry counts)")
                                        .Register(registry)
                                        .Add({});
  prometheus::Gauge& mailOutbox =
      prometheus::BuildGauge()
          .Name("trellan_mail_outbox")
          .Help("Mails in the outbox, neither sent nor given up, as this instance's sender last counted them")
          .Register(registry)
          .Add({});

  // The build does not change while the process runs: read once (it may read the repository).
  const version::Info build = version::GetInfo();

  // Adds one series with the same peer label to each of the three families. The buckets are given
  // per series, so passing the same ones keeps the peers' histograms comparable.
  PeerSeries peer(const std::string& name) {
    return {callDuration.Add({{"peer", name}}, kCallBuckets), callRetries.Add({{"peer", name}}),
            callFailures.Add({{"peer", name}})};
  }
};

// Made on first use (the server's set-up) and never destroyed: threads that outlive main's
// objects may still count.
State& state() {
  // A local static is initialised once even when several threads arrive first together, so all of
  // them share one State.
  static State* s = new State;
  return *s;
}

// Starts a family without samples; add() puts them in. Used for figures read at scrape time, which
// have no lasting series in the registry.
MetricFamily family(std::string name, std::string help, MetricType type) {
  return MetricFamily{std::move(name), std::move(help), type, {}};
}

// The family's type picks the field because the serializer reads only the field that belongs to
// that type. Any type but Counter is stored as a gauge, so histograms cannot be added this way.
void add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  if (f.type == MetricType::Counter)
    m.counter.value = value;
  else
    m.gauge.value = value;
  f.metric.push_back(std::move(m));
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f = family(std::move(name), std::move(help), type);
  add(f, value);
  return f;
}

// The pool's own figures, as it gives them now (zero without a pool).
void collectPool(std::vector<MetricFamily>& out) {
  sql::Pool::Stats s;
  // The local shared_ptr keeps the pool alive while its figures are read.
  if (std::shared_ptr<sql::Pool> pool = db::DB) s = pool->GetStats();
  out.push_back(single("trellan_db_connections_open", "Database connections open: idle, in use and being opened",
                       MetricType::Gauge, s.open));
  out.push_back(single("trellan_db_connections_idle", "Database connections idle in the pool", MetricType::Gauge, s.idle));
  out.push_back(single("trellan_db_connections_in_use", "Database connections running a statement or being opened",
                       MetricType::Gauge, s.inUse));
  out.push_back(single("trellan_db_statements_waiting", "Statements waiting for a free database connection now",
                       MetricType::Gauge, s.waiting));
  out.push_back(single("trellan_db_connections_opened_total", "Database connections opened successfully",
                       MetricType::Counter, static_cast<double>(s.opened)));
  out.push_back(single("trellan_db_connection_attempts_total", "Attempts to open a database connection, failed ones included",
                       MetricType::Counter, static_cast<double>(s.dials)));
  out.push_back(single("trellan_db_waits_total", "Statements that had to wait for a free database connection",
                       MetricType::Counter, static_cast<double>(s.waits)));
  MetricFamily errors = family("trellan_db_statement_errors_total",
                               "Failed database statements by kind (a lookup that finds no row is none)", MetricType::Counter);
  // Sized by sql::kFailureKinds, so it must name every kind: one entry too many does not compile,
  // but a missing one would leave a null label name.
  constexpr std::array<std::pair<sql::Failure, const char*>, sql::kFailureKinds> kinds{{
      {sql::Failure::Timeout, "timeout"},
      {sql::Failure::LostConnection, "lost_connection"},
      {sql::Failure::Unreachable, "unreachable"},
      {sql::Failure::Duplicate, "duplicate"},
      {sql::Failure::Other, "other"},
  }};
  // The kind's own number indexes the failure counts, so the order of the table above is free.
  for (const auto& [kind, name] : kinds)
    add(errors, static_cast<double>(s.failures[static_cast<size_t>(kind)]), {{"kind", name}});
  out.push_back(std::move(errors));
}

// Without a store or a language service the defaults declared here are reported, so the three
// series appear in every scrape.
void collectTranslations(std::vector<MetricFamily>& out) {
  i18n::TranslationsStore::LoadInfo last;
  if (std::shared_ptr<i18n::TranslationsStore> store = i18n::TransStore) last = store->LastLoad();
  uint64_t failures = 0;
  if (std::shared_ptr<langsService::LangService> srv = langsService::LangSrv) failures = srv->LoadFailures();
  out.push_back(single("trellan_translations_texts", "Texts in the translation store (language, scope, component, key)",
                       MetricType::Gauge, static_cast<double>(last.texts)));
  // Seconds with their fraction, so a load 1500 ms after the clock's epoch would read 1.5.
  double at = last.at ? std::chrono::duration<double>(last.at->time_since_epoch()).count() : 0;
  out.push_back(single("trellan_translations_last_load_timestamp_seconds",
                       "Unix time of the translation store's last successful load; 0: never loaded", MetricType::Gauge, at));
  out.push_back(single("trellan_translations_load_failures_total", "Loads of the translation store that failed",
                       MetricType::Counter, static_cast<double>(failures)));
}

}  // namespace

// Wraps the handlers that follow and records each request's route, method, final status and
// duration. The captured reference stays valid because State is never destroyed.
http::Handler RequestFilter() {
  return [&stats = state().requests](http::Ctx& c) -> errors::Error {
    auto start = std::chrono::steady_clock::now();
    // Counts the request as in flight until the scope ends, so the figure falls again even if a
    // later handler throws; Record below is not reached in that case.
    struct InFlight {
      RequestStats& stats;
      explicit InFlight(RequestStats& s) : stats(s) { stats.Started(); }
      ~InFlight() { stats.Ended(); }
    } inFlight{stats};
    errors::Error err = c.Next();
    // Answered here so that the status counted is the one the client gets.
    if (err) c.Application()->HandleError(c, err);
    // Runs after the error has been answered, so both the status and the time include that answer.
    stats.Record(c.Route(), c.Method(), c.StatusCode(), std::chrono::steady_clock::now() - start);
    // The error is already answered, so it goes no further; middleware outside this one sees
    // success.
    return {};
  };
}

// Takes one finished call, with all its attempts, as one observation: 1,500,000,000 ns is observed
// as 1.5 s and first counts in the 2.5 bucket.
void ObserveCall(Peer peer, std::chrono::nanoseconds elapsed, int retries, bool failed) {
  // The indexes follow the order in which State builds peers: "model" is 0, "google" is 1. Any
  // value other than Peer::Model lands on 1.
  PeerSeries& s = state().peers[peer == Peer::Model ? 0 : 1];
  s.duration.Observe(std::chrono::duration<double>(elapsed).count());
  if (retries > 0) s.retries.Increment(retries);
  if (failed) s.failures.Increment();
}

// Counts when the object goes out of scope, so an early return or an exception is counted too.
// sent_ at that moment decides which one of the two counters rises.
MailAttempt::~MailAttempt() {
  State& s = state();
  (sent_ ? s.mailSent : s.mailFailed).Increment();
}

// Replaces the previous figure instead of adding to it, so callers pass the full count.
void SetMailOutbox(uint64_t waiting) { state().mailOutbox.Set(static_cast<double>(waiting)); }

// Joins the registry's series, the request statistics and the figures read just now from the pool
// and the translation store. The sources are read one after another, so figures in one scrape may
// differ by what happened in between.
std::string Scrape() {
  State& s = state();
  std::vector<MetricFamily> families = s.registry.Collect();
  for (MetricFamily& f : s.requests.Collect()) families.push_back(std::move(f));
  collectPool(families);
  collectTranslations(families);
  // The information is in the labels; the constant 1 only gives them a sample to hang on.
  MetricFamily build = family("trellan_build_info", "The running build: version and commit (1 always)", MetricType::Gauge);
  add(build, 1, {{"commit", s.build.Commit}, {"version", s.build.Version}});
  families.push_back(std::move(build));
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return std::move(text).str();
}

// Each GET collects and serializes anew; nothing is kept between scrapes.
void Expose(http::App& app) {
  app.Get("/metrics", [](http::Ctx& c) -> errors::Error {
    c.Set("Content-Type", kContentType);
    return c.SendString(Scrape());
  });
}

}  // namespace metrics
