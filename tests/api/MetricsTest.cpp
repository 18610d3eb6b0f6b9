// The metrics as an operator sees them: the real server with its operators' listener, scraped by
// the real Prometheus server that scripts/test.sh starts, and the series read back through
// Prometheus' query API; the text checked by promtool; the listener kept off the public port.
// Its own executable: the series are the process's, so every count here starts at zero.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "api/AuthFixture.hpp"
#include "app/utils/version/Version.hpp"
#include "http/Ctx.hpp"
#include "support/HttpPeer.hpp"

namespace {

using namespace authtest;
using namespace std::chrono_literals;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerRequest;

namespace fs = std::filesystem;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The Prometheus server of the test script: its query API and its folder of scrape targets.
class Prometheus {
 public:
  Prometheus() {
    std::string url = env("TM_TEST_PROMETHEUS_URL");
    targets_ = env("TM_TEST_PROMETHEUS_TARGETS");
    size_t colon = url.rfind(':');
    if (!url.starts_with("http://") || colon == std::string::npos || targets_.empty()) {
      ADD_FAILURE() << "the Prometheus test server is not running: run the tests through scripts/test.sh, which "
                       "starts it and sets TM_TEST_PROMETHEUS_URL and TM_TEST_PROMETHEUS_TARGETS";
      return;
    }
    host_ = url.substr(7, colon - 7);
    port_ = static_cast<uint16_t>(std::stoi(url.substr(colon + 1)));
  }
  ~Prometheus() {
    if (!file_.empty()) fs::remove(file_);
  }
  bool Ok() const { return port_ != 0; }

  // Makes Prometheus scrape 127.0.0.1:port, its series labelled tm_run=run.
  void Target(uint16_t port, const std::string& run) {
    file_ = fs::path(targets_) / (run + ".json");
    fs::path part = file_.string() + ".part";  // written whole before the folder's pattern sees it
    std::ofstream(part) << fmt::format(R"([{{"targets":["127.0.0.1:{}"],"labels":{{"tm_run":"{}"}}}}])", port, run);
    fs::rename(part, file_);
  }

  // The instant vector of a PromQL expression: each series' labels and value.
  std::vector<std::pair<bj::object, double>> Query(const std::string& expr) {
    testhttp::Client c(host_, port_);
    testhttp::Reply r = c.Get("/api/v1/query?" + http::EncodeQuery({{"query", expr}}));
    std::vector<std::pair<bj::object, double>> out;
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_EQ(r.status, 200) << expr << ": " << r.body;
    if (ec || r.status != 200) return out;
    for (const bj::value& s : v.at("data").at("result").as_array())
      out.emplace_back(s.at("metric").as_object(), std::stod(std::string(s.at("value").as_array()[1].as_string())));
    return out;
  }
  // The value of an expression that must give one series; NaN when it gives none or several.
  double Value(const std::string& expr) {
    auto r = Query(expr);
    EXPECT_EQ(r.size(), 1u) << expr;
    return r.size() == 1 ? r[0].second : std::nan("");
  }
  // Polls until the expression gives one series of the value, within the limit.
  bool AwaitValue(const std::string& expr, double want, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto r = Query(expr);
      if (r.size() == 1 && r[0].second == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

 private:
  std::string host_;
  uint16_t port_ = 0;
  std::string targets_;
  fs::path file_;
};

// What promtool says of a text in the exposition format, and its exit status.
std::pair<int, std::string> promtoolCheck(const std::string& text) {
  fs::path in = fs::temp_directory_path() / fmt::format("tm-scrape-{}.txt", getpid());
  std::ofstream(in, std::ios::binary) << text;
  FILE* p = popen(fmt::format("promtool check metrics < '{}' 2>&1", in.string()).c_str(), "r");
  std::string said;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) said.append(buf, n);
  int status = p ? pclose(p) : -1;
  fs::remove(in);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, said};
}

struct Peers {
  HttpPeer google{[](const PeerRequest& r) {
    if (r.target == "/token") return JsonAnswer(200, R"({"access_token":"ya29.t","token_type":"Bearer"})");
    return JsonAnswer(500, "{}");  // the profile: the sign-in fails after two calls
  }};
  HttpPeer model{testsupport::Sequence({JsonAnswer(503, R"({"error":{"type":"server_error"}})"),
                                        JsonAnswer(400, R"({"error":{"code":"invalid_request"}})")})};
};

class Metrics : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    peers_ = new Peers;
    startSuite([](config::Config& c) {
      c.Server.MetricsAddr = "127.0.0.1:0";
      c.OAuth.Google = {"client-1", "secret", "http://127.0.0.1:3000/api/v1/public/auth/google/callback", {},
                        peers_->google.URL() + "/auth", peers_->google.URL() + "/token",
                        peers_->google.URL() + "/userinfo"};
      c.OpenAI = {"sk-test", peers_->model.URL() + "/v1"};
    });
  }
  static void TearDownTestSuite() {
    Api::TearDownTestSuite();
    delete peers_;
  }

  Reply metricsGet(const std::string& target) {
    testhttp::Client c("127.0.0.1", server_->MetricsPort());
    return c.Get(target);
  }

  static inline Peers* peers_ = nullptr;
};

TEST_F(Metrics, PrometheusScrapesEverySeries) {
  Prometheus prom;
  ASSERT_TRUE(prom.Ok());
  ASSERT_NE(server_->MetricsPort(), 0);

  // Requests of a few routes, one of them on a path no entry serves.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(get("/api/v1/langs").status, 200);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(get("/health").status, 200);
  ASSERT_EQ(get("/api/v1/restricted/nothing-here").status, 401);
  ASSERT_EQ(client().Do("POST", "/no/such/page-4711").status, 405);
  // One mail, the verification of a registration, sent by the outbox.
  std::string mailed = UniqueAddress("metrics");
  ASSERT_EQ(registerAccount(mailed).status, 201);
  ASSERT_EQ(AuthApi::peers_.AwaitMailsTo("auth", mailed).size(), 1u);
  // A sign-in with Google: the token call answers, the profile call fails.
  Reply started = get(std::string(kAuth) + "/google");
  std::string state = setCookies(started)["oauth_state"].value;
  ASSERT_FALSE(state.empty()) << started.status;
  get(std::string(kAuth) + "/google/callback?state=" + state + "&code=c", {{"Cookie", "oauth_state=" + state}});
  ASSERT_EQ(peers_->google.Count(), 2u);
  // A translation: the model is busy once (a retry), then refuses.
  sql("INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, `usage`, name) "
      "VALUES (5, 1, 1, '<p>Hi</p>', '', '', 'Cup')");
  Account editor = makeCustomer("editor");
  std::string token = signIn(editor).first;
  Reply translated = get("/api/v1/restricted/product-description/translate-product-description?productID=5&"
                         "productShopID=1&productFromLangID=1&productToLangID=2",
                         {{"Authorization", "Bearer " + token}});
  EXPECT_NE(translated.status, 200);
  ASSERT_EQ(peers_->model.Count(), 2u);

  std::string run = fmt::format("metrics-{}", getpid());
  prom.Target(server_->MetricsPort(), run);
  std::string sel = fmt::format("tm_run=\"{}\"", run);
  auto q = [&](const std::string& name, const std::string& labels = "") {
    return fmt::format("{}{{{}{}{}}}", name, sel, labels.empty() ? "" : ",", labels);
  };
  ASSERT_TRUE(prom.AwaitValue(q("up"), 1)) << "Prometheus never scraped the metrics listener";
  ASSERT_TRUE(prom.AwaitValue(q("trellan_http_requests_total", R"(route="/api/v1/langs",code="200",method="GET")"), 3));

  // Requests by the route pattern that answered and the status, never by the raw path.
  EXPECT_EQ(prom.Value(q("trellan_http_requests_total", R"(route="/health",code="200",method="GET")")), 2);
  EXPECT_EQ(prom.Value(q("trellan_http_requests_total", R"(route="/api/v1/restricted/*",code="401")")), 1);
  EXPECT_EQ(prom.Value(q("trellan_http_requests_total", R"(route="unmatched",code="405",method="POST")")), 1);
  EXPECT_TRUE(prom.Query(q("trellan_http_requests_total", R"(route=~".*(4711|nothing-here).*")")).empty());
  // The latency histogram: one observation per request, the last bucket holding them all.
  EXPECT_EQ(prom.Value(q("trellan_http_request_duration_seconds_count", R"(route="/api/v1/langs")")), 3);
  EXPECT_EQ(prom.Value(q("trellan_http_request_duration_seconds_bucket", R"(route="/api/v1/langs",le="+Inf")")), 3);
  EXPECT_GT(prom.Value(q("trellan_http_request_duration_seconds_sum", R"(route="/api/v1/langs")")), 0);
  EXPECT_EQ(prom.Value(q("trellan_http_requests_in_flight")), 0);

  // The pool as it is between requests.
  double open = prom.Value(q("trellan_db_connections_open"));
  EXPECT_GE(open, 1);
  EXPECT_EQ(prom.Value(q("trellan_db_connections_idle")), open);
  EXPECT_EQ(prom.Value(q("trellan_db_connections_in_use")), 0);
  EXPECT_EQ(prom.Value(q("trellan_db_statements_waiting")), 0);
  EXPECT_GE(prom.Value(q("trellan_db_connections_opened_total")), open);
  EXPECT_EQ(prom.Query(q("trellan_db_statement_errors_total")).size(), sql::kFailureKinds);

  // The build, with the values the server reports elsewhere.
  auto build = prom.Query(q("trellan_build_info"));
  ASSERT_EQ(build.size(), 1u);
  version::Info info = version::GetInfo();
  // Prometheus keeps no empty label: outside a repository both are absent.
  auto label = [&](const char* name) {
    const bj::value* v = build[0].first.if_contains(name);
    return v ? std::string(v->as_string()) : std::string();
  };
  EXPECT_EQ(label("version"), info.Version);
  EXPECT_EQ(label("commit"), info.Commit);
  EXPECT_EQ(build[0].second, 1);

  // The translation store: every text of the demo data, loaded once a moment ago.
  double texts = static_cast<double>(count("SELECT COUNT(*) AS n FROM kelmo_translations"));
  EXPECT_GT(texts, 0);
  EXPECT_EQ(prom.Value(q("trellan_translations_texts")), texts);
  double loadedAt = prom.Value(q("trellan_translations_last_load_timestamp_seconds"));
  EXPECT_GT(loadedAt, static_cast<double>(unixNow() - 600));
  EXPECT_LE(loadedAt, static_cast<double>(unixNow() + 1));
  EXPECT_EQ(prom.Value(q("trellan_translations_load_failures_total")), 0);

  // Outgoing calls: the model's one call with its retry, failed; Google's two, one failed.
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_duration_seconds_count", R"(peer="model")")), 1);
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_retries_total", R"(peer="model")")), 1);
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_failures_total", R"(peer="model")")), 1);
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_duration_seconds_count", R"(peer="google")")), 2);
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_retries_total", R"(peer="google")")), 0);
  EXPECT_EQ(prom.Value(q("trellan_outgoing_call_failures_total", R"(peer="google")")), 1);

  // Mail: the one sent, none failed, none left in the outbox.
  EXPECT_EQ(prom.Value(q("trellan_mail_sent_total")), 1);
  EXPECT_EQ(prom.Value(q("trellan_mail_failed_total")), 0);
  EXPECT_EQ(prom.Value(q("trellan_mail_outbox")), 0);
}

TEST_F(Metrics, PromtoolFindsNothingToSayOfAScrape) {
  // Series of every kind present, a histogram with observations among them.
  ASSERT_EQ(get("/api/v1/langs").status, 200);
  Reply r = metricsGet("/metrics");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const char* family : {"trellan_http_requests_total", "trellan_http_request_duration_seconds_bucket",
                             "trellan_db_connections_open", "trellan_outgoing_call_duration_seconds_bucket",
                             "trellan_mail_outbox", "trellan_translations_texts", "trellan_build_info"})
    EXPECT_NE(r.body.find(std::string("\n") + family), std::string::npos) << family;
  auto [status, said] = promtoolCheck(r.body);
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "") << "promtool's lint warnings";
  // promtool does find faults: a counter without its suffix is one.
  auto [badStatus, badSaid] = promtoolCheck("# HELP tm_requests Requests.\n# TYPE tm_requests counter\ntm_requests 1\n");
  EXPECT_NE(badSaid, "") << badStatus;
}

TEST_F(Metrics, ListenersKeepTheirRoutesApart) {
  // The public port knows no metrics: /metrics is a path like any other there.
  Reply pub = get("/metrics");
  EXPECT_EQ(pub.body.find("trellan_"), std::string::npos) << pub.body.substr(0, 200);
  EXPECT_NE(pub.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // The operators' listener serves its two routes and nothing of the API.
  EXPECT_EQ(metricsGet("/api/v1/langs").status, 404);
  EXPECT_EQ(metricsGet("/health").status, 404);
  EXPECT_EQ(metricsGet("/health/ready").status, 200);
  EXPECT_EQ(get("/health/ready").status, 200);
}

}  // namespace
