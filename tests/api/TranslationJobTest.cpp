// Translation jobs over HTTP on the real server, a fresh database with the demo languages and the
// server's own workers; a local peer stands in for the language model (it marks each text run it
// translates with "PL ") and records what it receives. Signed in through the real access guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <boost/json.hpp>

#include "api/Client.hpp"
#include "api/Suite.hpp"
#include "app/db/Db.hpp"
#include "app/delivery/web/Server.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "support/HttpPeer.hpp"
#include "support/ModelStandIn.hpp"
#include "support/TestDb.hpp"

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testhttp::Client;
using testhttp::Reply;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;

// Runs translation jobs end to end: a test writes source rows by SQL, posts a job over HTTP, polls
// it until it leaves the running state, and then checks the job's JSON, its drafts, the tables and
// how many calls the model peer got. Database, peer, server and tokens are static and serve the
// whole suite, while SetUp empties the tables and resets the peer before each test. Job ids are
// therefore read from the answers and not assumed.
constexpr const char* kJobs = "/api/v1/restricted/translation-jobs";
constexpr const char* kDrafts = "/api/v1/restricted/translation-drafts";
constexpr const char* kSecret = "translation-job-test-secret-0123456789";
// The demo languages: English (1) and Polish (2).
constexpr uint64_t kEn = 1, kPl = 2;

using Row = std::map<std::string, std::string>;

// Holds the shared server side as static members and a client per test. The static helpers reach
// the database directly through db::DB, and the others go through HTTP as customer 7 unless told
// otherwise.
class JobsApi : public ::testing::Test {
 protected:
  // The order matters: the database must be open before customers are inserted, the peer must
  // exist before its URL goes into the config, and the config must be complete before the server
  // is built from it.
  static void SetUpTestSuite() {
    auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    model_ = std::make_unique<HttpPeer>(nullptr);
    auto cfg = std::make_shared<config::Config>();
    cfg->Server = {3000, "127.0.0.1"};
    cfg->App = {"Trellan Manager", "1.0.0", "development", "http://localhost:5173"};
    cfg->OpenAI.APIKey = "sk-jobs-key";
    cfg->OpenAI.BaseURL = model_->URL() + "/v1";
    cfg->OpenAI.JobsPoll = 100ms;
    // The same config feeds the auth service below and the server, so tokens signed here with
    // kSecret pass the server's guard.
    cfg->Auth = {kSecret, 900, 604800};
    auto auth = authService::NewAuthService(cfg);
    // Customer 7 is the default sender and 8 is the stranger in the ownership checks. Each row
    // must be in the table before GetUserByID can load it for its token.
    for (uint64_t id : {7, 8}) {
      auto inserted = db::DB->Exec(
          "INSERT INTO kelmo_customers (id, email, first_name, is_active, email_verified, created_at, updated_at) "
          "VALUES (?, ?, 'Ewa', 1, 1, NOW(3), NOW(3))",
          {id, "editor" + std::to_string(id) + "@trellan.test"});
      ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
      auto customer = auth->GetUserByID(id);
      ASSERT_TRUE(customer.has_value()) << customer.error().Message();
      auto token = auth->generateAccessToken(*customer);
      ASSERT_TRUE(token.has_value());
      bearers_[id] = "Bearer " + *token;
    }
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(started->server);
    port_ = started->port;
  }

  // The server stops before the peer goes, so its workers do not lose the model's address while a
  // call may still be running.
  static void TearDownTestSuite() {
    EXPECT_FALSE(testhttp::StopAll(server_, db_));
    model_.reset();
  }

  // Clears what jobs read and write. The translation memory must go too: kMug is used by several
  // tests, and a remembered text would replace a model call and upset the call counts. The
  // language table is not cleared, so a test that changes it has to put it back.
  void SetUp() override {
    for (const char* t : {"ps_product_lang", "kelmo_translation_drafts", "kelmo_translation_job_items",
                          "kelmo_translation_jobs", "kelmo_translation_memory", "kelmo_product_revisions",
                          "kelmo_product_provenance", "kelmo_catalogue_products"})
      exec(std::string("DELETE FROM `") + t + "`");
    // Lets go of answers that a test left held, for instance when it ended early on a failed
    // assertion. The request list and the script are then reset, so call counts start at zero.
    model_->Release();
    model_->ClearRequests();
    model_->SetScript([](const PeerRequest& r) { return testsupport::TranslatedAnswer(r); });
  }

  // Made at first use. The test framework builds a new fixture object for each test, so a client
  // is not carried from one test to the next.
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>("127.0.0.1", port_);
    return *client_;
  }
  // Tokens exist for customers 7 and 8; another id would add an empty entry to bearers_ and send
  // an empty Authorization header. The content type is sent just when there is a body.
  Reply send(const std::string& method, const std::string& target, const std::string& body = "", uint64_t as = 7) {
    std::vector<std::pair<std::string, std::string>> headers{{"Authorization", bearers_[as]}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return client().Do(method, target, headers, body);
  }
  Reply startJob(const bj::object& body, uint64_t as = 7) { return send("POST", kJobs, bj::serialize(body), as); }
  // A job of the products from English into the languages; its id.
  uint64_t jobOf(const std::vector<uint64_t>& products, const std::vector<uint64_t>& langs = {kPl}) {
    bj::array ps, ls;
    for (uint64_t p : products) ps.push_back(p);
    for (uint64_t l : langs) ls.push_back(l);
    Reply r = startJob({{"shop_id", 1}, {"from_lang_id", kEn}, {"to_lang_ids", ls}, {"product_ids", ps}});
    EXPECT_EQ(r.status, 202) << r.body;
    // An ASSERT cannot be used in a function that returns a value, so a refused job is recorded as
    // a failure and 0 is returned in place of an id.
    if (r.status != 202) return 0;
    return parse(r).at("items").at("job_id").to_number<uint64_t>();
  }
  // Asks for up to 500 items so that the tests, with at most ten items a job, see them on one
  // page. Anything but 200 gives an empty object.
  bj::object job(uint64_t id) {
    Reply r = send("GET", std::string(kJobs) + "/" + std::to_string(id) + "?per_page=500");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? parse(r).at("items").as_object() : bj::object{};
  }
  // Polls the job until it is no longer running (at most 30 s).
  bj::object awaitEnd(uint64_t id) {
    bj::object j;
    // 600 rounds with a 50 ms pause make the 30 s, with the requests' own time on top. An empty
    // object also ends the wait, as job() has already recorded that failure.
    for (int i = 0; i < 600; ++i) {
      j = job(id);
      if (j.empty() || j.at("state") != "running") return j;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "job " << id << " still running: " << bj::serialize(j);
    return j;
  }
  // A missing key makes at() throw, for example on the empty object of a failed request; the test
  // framework reports that as a failure of the test.
  int64_t count(const bj::object& j, const char* state) { return j.at("counts").at(state).to_number<int64_t>(); }
  // The drafts of the query, by product.
  std::map<uint64_t, bj::object> drafts(const std::string& query) {
    Reply r = send("GET", std::string(kDrafts) + "?" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    // One entry per product: if the query matches drafts in two languages, the later one replaces
    // the earlier. A job with several target languages therefore needs lang_id in the query.
    std::map<uint64_t, bj::object> out;
    if (r.status != 200) return out;
    bj::value v = parse(r);
    for (const auto& d : v.at("items").as_array())
      out[d.at("product_id").to_number<uint64_t>()] = d.as_object();
    return out;
  }

  // The ASSERT leaves this helper and not the calling test, so after a failed statement the test
  // is marked failed but runs on.
  static void exec(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    auto r = db::DB->Exec(statement, args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // The query must name its result column n. A failed query gives -1, which no COUNT(*) can
  // return, so it cannot pass for an expected number.
  static int64_t scalar(const std::string& query, const std::vector<sql::Value>& args = {}) {
    auto r = db::DB->QueryRow(query, args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? sql::RowView(*r, 0).Int("n") : -1;
  }
  // Writes a row for shop 1 straight into the shop's table, around the API. Fields absent from
  // texts are stored as empty strings. The 12 text columns and the two ids make 14 bound values,
  // in the same order as the marks; the shop is a literal.
  static void insertRow(uint64_t product, uint64_t lang, const Row& texts) {
    std::string cols = "`id_product`, `id_shop`, `id_lang`", marks = "?, 1, ?";
    std::vector<sql::Value> args = {product, lang};
    for (const char* c : {"description", "description_short", "link_rewrite", "meta_description", "meta_keywords",
                          "meta_title", "name", "available_now", "available_later", "delivery_in_stock",
                          "delivery_out_stock", "usage"}) {
      // The names are quoted because usage is a reserved word in MySQL.
      cols += std::string(", `") + c + "`";
      marks += ", ?";
      auto it = texts.find(c);
      args.emplace_back(it == texts.end() ? std::string() : it->second);
    }
    exec("INSERT INTO `ps_product_lang` (" + cols + ") VALUES (" + marks + ")", args);
  }
  // The marker in place of a text tells a missing row from a row whose column is empty. A failed
  // query gives the marker too.
  static std::string column(uint64_t product, uint64_t lang, const std::string& col) {
    auto r = db::DB->QueryRow("SELECT `" + col + "` AS v FROM `ps_product_lang` WHERE id_product = ? AND id_lang = ?",
                              {product, lang});
    return r ? sql::RowView(*r, 0).Text("v") : "<no row>";
  }
  // Malformed JSON records a failure with the raw body and returns a null value, so a following
  // at() throws.
  static bj::value parse(const Reply& r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  // Falls back to the whole body when there is no error member, so a failed comparison shows what
  // the server really sent.
  static std::string errorOf(const Reply& r) {
    bj::value v = parse(r);
    return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : r.body;
  }
  // HTTP errors carry the translated wording while job items store the bare key. The tests share
  // the process with the server, so they look the wording up in the same store, for language 1.
  static std::string text(const std::string& key) { return i18n::T___(1, key); }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<HttpPeer> model_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
  static inline std::map<uint64_t, std::string> bearers_;
  std::unique_ptr<Client> client_;
};

// The description has two text runs, "Big " and "mug", inside nested tags with an attribute, and
// the name holds a bare ampersand. The link_rewrite is there to show that it is not translated.
const Row kMug = {{"name", "Mug & cup"},
                  {"description", "<p class=\"x\">Big <b>mug</b></p>"},
                  {"meta_title", "Mug"},
                  {"link_rewrite", "mug"}};

// ---- a job, its items and drafts ----

TEST_F(JobsApi, AJobTranslatesEveryProductIntoEveryLanguageAsDraftsOnly) {
  // Adds a third target language. The update on a duplicate key makes the insert repeatable, and
  // the last line of the test switches the language off again because SetUp leaves this table
  // alone.
  exec("INSERT INTO kelmo_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, "
       "active, flag) VALUES (3, NOW(3), 'Deutsch', 'de', 'de-DE', 'd.m.Y H:i:s', 'd.m.Y', 1, '') "
       "ON DUPLICATE KEY UPDATE active = 1");
  insertRow(11, kEn, kMug);
  insertRow(12, kEn, {{"name", "Plate"}});
  // No source row: no item.
  Reply started = startJob({{"shop_id", 1},
                            {"from_lang_id", kEn},
                            {"to_lang_ids", bj::array{kPl, 3}},
                            {"product_ids", bj::array{11, 12, 13, 12}}});
  ASSERT_EQ(started.status, 202) << started.body;
  bj::value v = parse(started);
  // Product 12 is listed twice but counts once, and 13 has no source, so 2 products in 2 languages
  // give 4 items.
  EXPECT_EQ(v.at("count"), 4);
  uint64_t id = v.at("items").at("job_id").to_number<uint64_t>();

  bj::object j = awaitEnd(id);
  EXPECT_EQ(j.at("state"), "finished");
  EXPECT_EQ(count(j, "done"), 4) << bj::serialize(j);
  EXPECT_EQ(j.at("items").as_array().size(), 4u);
  // One call per item, tokens summed over them.
  EXPECT_EQ(model_->Count(), 4u);
  // Over four calls this is 10 input and 5 output tokens a call.
  EXPECT_EQ(j.at("tokens").at("input"), 40);
  EXPECT_EQ(j.at("tokens").at("output"), 20);

  auto pl = drafts("job_id=" + std::to_string(id) + "&lang_id=2");
  ASSERT_EQ(pl.size(), 2u);
  const bj::object& mug = pl[11];
  EXPECT_EQ(mug.at("state"), "pending");
  EXPECT_EQ(mug.at("outdated"), false);
  EXPECT_EQ(mug.at("texts").at("name"), "PL Mug & cup");
  // Each text run gets its own mark, which shows that the runs were translated one by one and that
  // tags and the class attribute were kept.
  EXPECT_EQ(mug.at("texts").at("description"), "<p class=\"x\">PL Big <b>PL mug</b></p>");
  EXPECT_EQ(mug.at("texts").at("meta_description"), "");
  // The draft has no link_rewrite although the source has one; approval deals with it.
  EXPECT_FALSE(mug.at("texts").as_object().contains("link_rewrite"));
  // Nothing reaches the shop's table before an approval.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM ps_product_lang WHERE id_lang <> 1"), 0);
  exec("UPDATE kelmo_language SET active = 0 WHERE id = 3");
}

TEST_F(JobsApi, MemoryServesKnownTextsAndTheModelGetsOnlyTheRest) {
  insertRow(21, kEn, kMug);
  // The first job must have ended before the next one starts, since its results are what fills the
  // memory.
  awaitEnd(jobOf({21}));
  ASSERT_EQ(model_->Count(), 1u);

  // The same texts in another product: no call at all.
  insertRow(22, kEn, kMug);
  uint64_t second = jobOf({22});
  bj::object j = awaitEnd(second);
  EXPECT_EQ(count(j, "done"), 1);
  EXPECT_EQ(model_->Count(), 1u);
  std::set<std::string> fromMemory;
  for (const auto& f : j.at("items").at(0).at("memory_fields").as_array()) fromMemory.insert(std::string(f.as_string()));
  // These are the translatable fields of kMug that hold text. Empty fields and link_rewrite are
  // not reported.
  EXPECT_EQ(fromMemory, (std::set<std::string>{"description", "meta_title", "name"}));
  EXPECT_EQ(j.at("tokens").at("total"), 0);
  EXPECT_EQ(drafts("job_id=" + std::to_string(second))[22].at("texts").at("name"), "PL Mug & cup");

  // One changed text: one call with that field alone.
  Row changed = kMug;
  // Memory works field by field: name and description are still known, so meta_title is the one
  // text left for the model.
  changed["meta_title"] = "Cup";
  insertRow(23, kEn, changed);
  awaitEnd(jobOf({23}));
  ASSERT_EQ(model_->Count(), 2u);
  // Index 1 is the second call, as the list starts with the one made for product 21.
  std::string prompt = testsupport::PromptOf(model_->Requests()[1]);
  EXPECT_EQ(testsupport::PromptTags(prompt), (std::vector<std::string>{"translation_of_product_meta_title"}));
  EXPECT_EQ(prompt.rfind("Translate to pl without changing the html structure.", 0), 0u) << prompt;
}

TEST_F(JobsApi, AModelFailureFailsItsItemOnlyAndRetryFailedTakesItAgain) {
  // Atomic because the peer reads it while answering and the test thread clears it. The script
  // refers to this local variable, so the job must have ended before the test returns.
  std::atomic<bool> failing{true};
  model_->SetScript([&](const PeerRequest& r) {
    // The error body quotes the key: it must not reach the item.
    if (failing && testsupport::PromptOf(r).find("Broken") != std::string::npos)
      return JsonAnswer(400, R"({"error":{"message":"bad key sk-jobs-key","code":"invalid_request_error"}})");
    return testsupport::TranslatedAnswer(r);
  });
  insertRow(31, kEn, {{"name", "Fine"}});
  insertRow(32, kEn, {{"name", "Broken"}});
  insertRow(33, kEn, {{"name", "Also fine"}});
  // A stored text the answer cannot be merged into fails with the format's key.
  insertRow(34, kEn, {{"name", "Odd"}, {"description", "<p>never closed"}});
  // 31 and 33 succeed, 32 is refused by the peer, and 34 gets an answer but has an unclosed
  // paragraph. One item's failure must not stop the others.
  uint64_t id = jobOf({31, 32, 33, 34});
  bj::object j = awaitEnd(id);
  EXPECT_EQ(count(j, "done"), 2);
  EXPECT_EQ(count(j, "failed"), 2);
  std::map<uint64_t, std::string> errors;
  for (const auto& it : j.at("items").as_array())
    if (it.at("state") == "failed") errors[it.at("product_id").to_number<uint64_t>()] = it.at("error").as_string();
  EXPECT_EQ(errors, (std::map<uint64_t, std::string>{{32, "error.err_openai_response_fail"},
                                                      {34, "error.err_openai_bad_output"}}));
  // Looks for the start of the configured API key in the stored errors, since the peer's error
  // body repeats that key.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE error_key LIKE '%sk-%'"), 0);
  EXPECT_EQ(drafts("job_id=" + std::to_string(id)).size(), 2u);

  // Both causes are removed before the retry: the peer answers normally again and the stored
  // paragraph is closed.
  failing = false;
  exec("UPDATE ps_product_lang SET description = '<p>closed</p>' WHERE id_product = 34");
  Reply retried = send("POST", std::string(kJobs) + "/" + std::to_string(id) + "/retry-failed");
  ASSERT_EQ(retried.status, 200) << retried.body;
  // This wait relies on the job being back in the running state when retry-failed answers;
  // otherwise it would return at once with the old counts.
  j = awaitEnd(id);
  EXPECT_EQ(count(j, "done"), 4) << bj::serialize(j);
  EXPECT_EQ(count(j, "failed"), 0);
  // The two drafts of the first run are still there and the retried items add two more, without
  // duplicates.
  EXPECT_EQ(drafts("job_id=" + std::to_string(id)).size(), 4u);
}

TEST_F(JobsApi, CancelStopsQueuedAndRunningItemsAndStoresNothingLater) {
  // SetUp has released the peer, so holding must be switched on again before answers marked hold
  // will wait.
  model_->HoldAgain();
  model_->SetScript([](const PeerRequest& r) {
    PeerAnswer a = testsupport::TranslatedAnswer(r);
    a.hold = true;
    return a;
  });
  std::vector<uint64_t> products;
  for (uint64_t p = 41; p <= 50; ++p) {
    insertRow(p, kEn, {{"name", "Item " + std::to_string(p)}});
    products.push_back(p);
  }
  uint64_t id = jobOf(products);
  model_->WaitForRequests(4);  // the instance's four calls are in flight, more items wait for a turn
  Reply cancelled = send("POST", std::string(kJobs) + "/" + std::to_string(id) + "/cancel");
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  bj::object j = parse(cancelled).at("items").as_object();
  EXPECT_EQ(j.at("state"), "cancelled");
  // The four items in flight and the six still queued are all cancelled by the time the request
  // returns.
  EXPECT_EQ(count(j, "cancelled"), 10);
  // Released after the cancel has been checked, so the four answers are sure to arrive at a job
  // that is already cancelled.
  model_->Release();
  // The answers that were in flight come back and are refused; the workers go idle.
  for (int i = 0; i < 100 && scalar("SELECT COUNT(*) AS n FROM kelmo_translation_job_items WHERE lease_owner <> ''") > 0; ++i)
    std::this_thread::sleep_for(50ms);
  // Three times the 100 ms JobsPoll, which gives the workers time to take a queued item if
  // cancelling had not stopped them.
  std::this_thread::sleep_for(300ms);
  j = job(id);
  EXPECT_EQ(count(j, "cancelled"), 10) << bj::serialize(j);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_translation_drafts"), 0);
  // Still the four calls from before the cancel: the other six items never reached the model.
  EXPECT_EQ(model_->Count(), 4u);
  // A cancelled job is not started again.
  EXPECT_EQ(send("POST", std::string(kJobs) + "/" + std::to_string(id) + "/retry-failed").status, 400);
}

TEST_F(JobsApi, EventsStreamProgressAndEndWithTheFinalCounts) {
  model_->HoldAgain();
  model_->SetScript([](const PeerRequest& r) {
    PeerAnswer a = testsupport::TranslatedAnswer(r);
    a.hold = true;
    return a;
  });
  insertRow(51, kEn, {{"name", "One"}});
  insertRow(52, kEn, {{"name", "Two"}});
  uint64_t id = jobOf({51, 52});
  model_->WaitForRequests(2);
  // The stream request below blocks until the server ends the stream, so the answers have to be
  // released from another thread. The 500 ms let the stream open while both items are still held,
  // which makes a progress event come first.
  std::thread release([] {
    std::this_thread::sleep_for(500ms);
    model_->Release();
  });
  Client stream("127.0.0.1", port_);
  Reply r = stream.Get(std::string(kJobs) + "/" + std::to_string(id) + "/events", {{"Authorization", bearers_[7]}});
  // Must come before the first ASSERT: leaving the test with a joinable thread would terminate the
  // process.
  release.join();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream; charset=utf-8");
  // A first progress event while it runs, the end event last with every item done.
  ASSERT_EQ(r.body.rfind("event: progress\ndata: ", 0), 0u) << r.body;
  size_t end = r.body.rfind("event: end\ndata: ");
  ASSERT_NE(end, std::string::npos) << r.body;
  // 17 is the length of "event: end\ndata: " (10 + 1 + 6), so this cuts out the JSON up to the end
  // of its line.
  std::string data = r.body.substr(end + 17, r.body.find('\n', end + 17) - end - 17);
  bj::value last = bj::parse(data);
  EXPECT_EQ(last.at("state"), "finished");
  EXPECT_EQ(last.at("counts").at("done"), 2);
  // Searching from end + 1 skips the end event itself and finds any event sent after it.
  EXPECT_EQ(r.body.find("event:", end + 1), std::string::npos) << "nothing after the end event";

  // Another customer's job has no stream.
  Reply other = send("GET", std::string(kJobs) + "/" + std::to_string(id) + "/events", "", 8);
  EXPECT_EQ(other.status, 400) << other.body;
}

TEST_F(JobsApi, AJobFromTheListsFilterTakesEveryProductMissingInTheLanguage) {
  insertRow(91, kEn, {{"name", "Chair"}});
  insertRow(92, kEn, {{"name", "Table"}});
  insertRow(92, kPl, {{"name", "Stol"}});  // present in Polish: left out
  insertRow(93, kEn, {{"name", "Chair cover"}});
  insertRow(94, kPl, {{"name", "Tylko polski"}});  // no English source: no item
  // Rows written around the catalogue's routes reach its lines by a rebuild.
  ASSERT_TRUE(catalogueService::CatalogueService(db::DB).Rebuild().has_value());
  struct Case {
    bj::object filter;
    std::set<uint64_t> products;
  };
  // 92 drops out because it has a Polish row and 94 because it has no English one. The q filter
  // ignores case and matches inside the name: "chair" finds both "Chair" and "Chair cover".
  const std::vector<Case> cases = {
      {{{"missing_in", kPl}}, {91, 93}},
      {{{"missing_in", kPl}, {"q", "cover"}}, {93}},
      {{{"q", "chair"}}, {91, 93}},
  };
  // The cases can share the same rows because a job writes drafts and not shop rows: 93 is still
  // missing in Polish for the second case after the first has translated it.
  for (const Case& c : cases) {
    Reply r = startJob({{"shop_id", 1}, {"from_lang_id", kEn}, {"to_lang_ids", bj::array{kPl}}, {"filter", c.filter}});
    ASSERT_EQ(r.status, 202) << r.body;
    uint64_t id = parse(r).at("items").at("job_id").to_number<uint64_t>();
    bj::object j = awaitEnd(id);
    std::set<uint64_t> got;
    for (const auto& it : j.at("items").as_array()) got.insert(it.at("product_id").to_number<uint64_t>());
    EXPECT_EQ(got, c.products) << bj::serialize(c.filter);
    EXPECT_EQ(count(j, "done"), static_cast<int64_t>(c.products.size()));
  }
  // A filter and a list at once is no job.
  Reply both = startJob({{"shop_id", 1},
                         {"from_lang_id", kEn},
                         {"to_lang_ids", bj::array{kPl}},
                         {"product_ids", bj::array{91}},
                         {"filter", bj::object{{"missing_in", kPl}}}});
  EXPECT_EQ(both.status, 400) << both.body;
}

// ---- input and ownership ----

TEST_F(JobsApi, BadJobsAreRefusedAndJobsBelongToTheirCustomer) {
  insertRow(61, kEn, {{"name", "Only"}});
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string key;
  };
  // Two kinds of refusal: a well-formed body with missing or unusable values gives
  // err_bad_attribute, while broken JSON, a body that is not an object or an id of the wrong type
  // gives err_invalid_body.
  const std::vector<Case> cases = {
      {"no shop", R"({"from_lang_id":1,"to_lang_ids":[2],"product_ids":[61]})", 400, "error.err_bad_attribute"},
      {"shop zero", R"({"shop_id":0,"from_lang_id":1,"to_lang_ids":[2],"product_ids":[61]})", 400,
       "error.err_bad_attribute"},
      {"no target", R"({"shop_id":1,"from_lang_id":1,"to_lang_ids":[],"product_ids":[61]})", 400,
       "error.err_bad_attribute"},
      {"source as target", R"({"shop_id":1,"from_lang_id":1,"to_lang_ids":[1],"product_ids":[61]})", 400,
       "error.err_bad_attribute"},
      {"unknown language", R"({"shop_id":1,"from_lang_id":1,"to_lang_ids":[99],"product_ids":[61]})", 400,
       "error.err_bad_attribute"},
      {"no products", R"({"shop_id":1,"from_lang_id":1,"to_lang_ids":[2]})", 400, "error.err_bad_attribute"},
      {"negative product", R"({"shop_id":1,"from_lang_id":1,"to_lang_ids":[2],"product_ids":[-4]})", 400,
       "error.err_bad_attribute"},
      {"ids as texts", R"({"shop_id":"1","from_lang_id":1,"to_lang_ids":[2],"product_ids":[61]})", 400,
       "error.err_invalid_body"},
      {"not an object", R"([1,2])", 400, "error.err_invalid_body"},
      {"malformed", R"({"shop_id":)", 400, "error.err_invalid_body"},
  };
  for (const Case& c : cases) {
    Reply r = send("POST", kJobs, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(errorOf(r), text(c.key)) << c.what;
  }
  // Checked after all the cases, so a refused body that had still left a job row behind would show
  // here.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_translation_jobs"), 0);

  uint64_t mine = jobOf({61});
  awaitEnd(mine);
  Reply list = send("GET", kJobs);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(parse(list).at("count"), 1);
  Reply theirs = send("GET", kJobs, "", 8);
  EXPECT_EQ(parse(theirs).at("count"), 0);
  for (const std::string& path : {std::string(kJobs) + "/" + std::to_string(mine)}) {
    // A stranger gets an error for a job addressed by id, while the job list and the drafts query
    // answer with a count of zero.
    EXPECT_EQ(send("GET", path, "", 8).status, 400);
    EXPECT_EQ(send("POST", path + "/cancel", "", 8).status, 400);
  }
  EXPECT_TRUE(drafts("job_id=" + std::to_string(mine)).size() == 1);
  Reply foreign = send("GET", std::string(kDrafts) + "?job_id=" + std::to_string(mine), "", 8);
  EXPECT_EQ(parse(foreign).at("count"), 0);
  // Without a token the guard answers first.
  EXPECT_EQ(client().Do("GET", kJobs).status, 401);
}

// ---- review ----

TEST_F(JobsApi, ApprovingWritesTheRowAndAnEditReplacesTheMemory) {
  insertRow(71, kEn, kMug);
  insertRow(72, kEn, {{"name", "Bowl"}});
  uint64_t id = jobOf({71, 72});
  awaitEnd(id);
  auto ds = drafts("job_id=" + std::to_string(id));
  ASSERT_EQ(ds.size(), 2u);
  std::string mug = std::to_string(ds[71].at("draft_id").to_number<uint64_t>());
  std::string bowl = std::to_string(ds[72].at("draft_id").to_number<uint64_t>());

  // Edits are checked as a save is.
  EXPECT_EQ(errorOf(send("POST", std::string(kDrafts) + "/" + mug + "/approve", R"({"link_rewrite":"x"})")),
            text("error.err_bad_field"));
  EXPECT_EQ(errorOf(send("POST", std::string(kDrafts) + "/" + mug + "/approve", R"({"description":"<p>x"})")),
            text("error.err_invalid_html"));
  // Neither refused approval has written a row, and the draft is still open for the valid one that
  // follows.
  EXPECT_EQ(column(71, kPl, "name"), "<no row>");

  // The body holds edits laid over the draft: name is replaced, and the other fields keep the
  // draft's texts, as the columns checked below show.
  Reply approved = send("POST", std::string(kDrafts) + "/" + mug + "/approve", R"({"name":"Kubek"})");
  ASSERT_EQ(approved.status, 200) << approved.body;
  EXPECT_EQ(parse(approved).at("items").at("state"), "approved");
  // Its provenance: translated from English, from the source as it was translated.
  auto source = db::DB->QueryRow("SELECT * FROM ps_product_lang WHERE id_product = 71 AND id_lang = 1");
  ASSERT_TRUE(source.has_value());
  // Rebuilds the expected digest from the stored source row. The other translatable fields of kMug
  // are empty, so these three are enough.
  model::ProductDescription src;
  src.Description = sql::RowView(*source, 0).Text("description");
  src.Name = sql::RowView(*source, 0).Text("name");
  src.MetaTitle = sql::RowView(*source, 0).Text("meta_title");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_product_provenance WHERE id_product = 71 AND id_lang = 2 "
                   "AND source_lang_id = 1 AND source_digest = ? AND customer_id = 7",
                   {catalogueService::TranslatedDigest(src)}),
            1);
  // A new row has nothing to keep; its link_rewrite is made from the name.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_product_revisions WHERE id_product = 71"), 0);
  EXPECT_EQ(column(71, kPl, "link_rewrite"), "kubek");
  // The row is made with the draft's texts and the edit.
  EXPECT_EQ(column(71, kPl, "name"), "Kubek");
  EXPECT_EQ(column(71, kPl, "description"), "<p class=\"x\">PL Big <b>PL mug</b></p>");
  EXPECT_EQ(column(71, kPl, "meta_title"), "PL Mug");
  // Once only.
  Reply again = send("POST", std::string(kDrafts) + "/" + mug + "/approve");
  // A draft can be decided once; a second approval is a conflict and not a silent repeat.
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(errorOf(again), text("error.err_draft_decided"));

  Reply rejected = send("POST", std::string(kDrafts) + "/" + bowl + "/reject");
  ASSERT_EQ(rejected.status, 200) << rejected.body;
  EXPECT_EQ(column(72, kPl, "name"), "<no row>");
  // This query spans all the customer's jobs, and gives one draft because SetUp has emptied the
  // table.
  EXPECT_EQ(drafts("state=rejected").size(), 1u);

  // The approved edit is what the memory gives the next time, without a call.
  insertRow(73, kEn, kMug);
  // Taken just before the new job, so the comparison shows that product 73 caused no call,
  // whatever was needed earlier.
  size_t calls = model_->Count();
  uint64_t next = jobOf({73});
  awaitEnd(next);
  EXPECT_EQ(model_->Count(), calls);
  // Without the edit the memory would have given "PL Mug & cup"; the approved wording has taken
  // its place.
  EXPECT_EQ(drafts("job_id=" + std::to_string(next))[73].at("texts").at("name"), "Kubek");
}

TEST_F(JobsApi, AnOutdatedDraftNeedsConfirmationAndBulkApprovalReportsEach) {
  insertRow(81, kEn, {{"name", "Lamp"}});
  insertRow(82, kEn, {{"name", "Desk"}});
  uint64_t id = jobOf({81, 82});
  awaitEnd(id);
  // The source changes after the draft was made, which is what makes draft 81 outdated and leaves
  // 82 as it was.
  exec("UPDATE ps_product_lang SET name = 'Floor lamp' WHERE id_product = 81 AND id_lang = 1");
  auto ds = drafts("job_id=" + std::to_string(id));
  EXPECT_EQ(ds[81].at("outdated"), true);
  EXPECT_EQ(ds[82].at("outdated"), false);
  uint64_t lamp = ds[81].at("draft_id").to_number<uint64_t>();
  uint64_t desk = ds[82].at("draft_id").to_number<uint64_t>();

  Reply bulk = send("POST", std::string(kDrafts) + "/approve",
                    bj::serialize(bj::object{{"ids", bj::array{lamp, desk}}}));
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  bj::value v = parse(bulk);
  // The count is of approved drafts and not of ids sent. The request answers 200 although one of
  // the two was refused, so a caller has to read each item, here in the order of the ids.
  EXPECT_EQ(v.at("count"), 1);
  EXPECT_EQ(v.at("items").at(0).at("approved"), false);
  EXPECT_EQ(std::string(v.at("items").at(0).at("error").as_string()), text("error.err_draft_outdated"));
  EXPECT_EQ(v.at("items").at(1).at("approved"), true);
  EXPECT_EQ(column(81, kPl, "name"), "<no row>");
  EXPECT_EQ(column(82, kPl, "name"), "PL Desk");

  Reply single = send("POST", std::string(kDrafts) + "/" + std::to_string(lamp) + "/approve");
  EXPECT_EQ(single.status, 409);
  EXPECT_EQ(errorOf(single), text("error.err_draft_outdated"));
  Reply confirmed = send("POST", std::string(kDrafts) + "/" + std::to_string(lamp) + "/approve?confirm=true");
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // Confirming writes the draft as it stands, made from the old name "Lamp"; the new source "Floor
  // lamp" is not translated again.
  EXPECT_EQ(column(81, kPl, "name"), "PL Lamp");
}

TEST_F(JobsApi, ApprovingOverAnExistingRowKeepsItsTextsAsARevisionInTheSameTransaction) {
  insertRow(101, kEn, {{"name", "Vase"}});
  insertRow(101, kPl, {{"name", "Stary wazon"}, {"link_rewrite", "wazon"}});
  insertRow(102, kEn, {{"name", "Jug"}});
  insertRow(102, kPl, {{"name", "Dzban"}, {"link_rewrite", "dzban"}});
  uint64_t id = jobOf({101, 102});
  awaitEnd(id);
  auto ds = drafts("job_id=" + std::to_string(id));
  Reply ok = send("POST", std::string(kDrafts) + "/" + std::to_string(ds[101].at("draft_id").to_number<uint64_t>()) +
                              "/approve");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(column(101, kPl, "name"), "PL Vase");
  // An existing link_rewrite is kept, so the product's address does not change. It is made from
  // the name when approval creates the row.
  EXPECT_EQ(column(101, kPl, "link_rewrite"), "wazon");
  // The revision holds the text from before the approval, together with the route and the customer
  // that replaced it.
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_product_revisions WHERE id_product = 101 AND id_lang = 2 "
                   "AND route = 'approve' AND name = 'Stary wazon' AND customer_id = 7"),
            1);

  // A write that fails after the revision leaves neither the revision, the provenance, the new
  // texts nor the draft's approval: a name too long for its column fails the row's update (the
  // server's strict mode refuses it).
  std::string jug = std::to_string(ds[102].at("draft_id").to_number<uint64_t>());
  Reply failed = send("POST", std::string(kDrafts) + "/" + jug + "/approve",
                      bj::serialize(bj::object{{"name", std::string(200, 'x')}}));
  // What counts is that the approval fails, so no particular status is asked for. The checks after
  // it show the old name, no revision or provenance, and a draft still pending, which means that
  // all four writes were undone together.
  EXPECT_NE(failed.status, 200) << failed.body;
  EXPECT_EQ(column(102, kPl, "name"), "Dzban");
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_product_revisions WHERE id_product = 102"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) AS n FROM kelmo_product_provenance WHERE id_product = 102"), 0);
  EXPECT_EQ(drafts("job_id=" + std::to_string(id))[102].at("state"), "pending");
}

}  // namespace
