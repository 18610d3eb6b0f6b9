// The real server on a free port against a fresh database with the demo data: the middleware
// chain, the routes of languages, translations, settings and health, the request language, the
// error answers and hostile input.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/Client.hpp"
#include "api/Suite.hpp"
#include "app/db/Db.hpp"
#include "app/delivery/web/Server.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "support/CaptureFd.hpp"
#include "support/TestDb.hpp"

namespace {

namespace bj = boost::json;
using testhttp::Client;
using testhttp::Reply;

// Several of these values come back in answers and are asserted there: the name and version in the
// health body, and the port, host, base address and the two lifetimes in the settings. Changing
// one here means changing those expectations too. Port 3000 is only reported, since the tests
// connect to the port that starting the server returns.
std::shared_ptr<config::Config> testConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->Server = {3000, "127.0.0.1"};
  cfg->App = {"Trellan Manager", "1.0.0", "development", "http://localhost:5173"};
  cfg->Auth = {"", 900, 604800};
  cfg->Email.Enabled = false;
  return cfg;
}

// One server and one fresh database for the suite.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setUpSuite(/*loadTranslations=*/true); }

  // The assertion macros return from the function they stand in, which is why this one is void.
  // When the database can't be opened, start() is not reached and server_ stays null. The database
  // is moved into db_ before the server starts, so that it outlives this function and stays there
  // for the whole suite.
  static void setUpSuite(bool loadTranslations) {
    auto opened = testhttp::OpenDemoDatabase(loadTranslations);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    start(testConfig());
  }

  // The callback adds the crash route while the server is being set up. Nothing is stored when
  // starting fails: server_ and port_ are assigned only after the assertion has passed, so port_
  // then keeps its earlier value.
  static void start(std::shared_ptr<const config::Config> cfg) {
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg, [](web::Server& s) {
      // A route that crashes, registered after the tree: no other entry serves its path.
      s.App().Get("/test/crash", [](http::Ctx&) -> errors::Error { throw std::runtime_error("boom"); });
    });
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(started->server);
    port_ = started->port;
  }

  // A result that tests as false means that everything stopped without an error. ApiBeforeLoad
  // inherits this, so each suite ends its own server and database before the next one fills the
  // same static members.
  static void TearDownTestSuite() { EXPECT_FALSE(testhttp::StopAll(server_, db_)); }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return client().Get(target, headers);
  }
  // The client is made on first use, when port_ has been set by the suite's setup. GoogleTest
  // builds a new fixture object for each test, so no test inherits the client of another.
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>("127.0.0.1", port_);
    return *client_;
  }
  // With an error code passed in, the parser reports bad JSON there instead of throwing. The
  // failure is recorded together with the body and a null value is returned, so a caller that goes
  // on to as_object() gets an exception.
  static bj::value parse(const Reply& r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  // The statement runs on whatever pool db::DB holds at that moment, so a test that swaps the pool
  // must put it back before calling this. A failed statement marks the test as failed but ends
  // only this helper, and the test itself goes on.
  static void sql(const std::string& statement) {
    auto r = db::DB->Exec(statement);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
  std::unique_ptr<Client> client_;
};

void expectCors(const Reply& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

// The paths vary in letter case, a trailing slash and a query string, and all must reach the same
// route. The body is compared as a whole, so the order of its keys and the lack of spaces count as
// well.
TEST_F(Api, HealthAnyCaseAndTrailingSlash) {
  for (std::string path : {"/health", "/HEALTH", "/health/", "/Health?x=1"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, R"({"app":"Trellan Manager","status":"ok","version":"1.0.0"})") << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    expectCors(r);
  }
}

// A path without a route also gets 200 here, where a GET would get 404, so the filter has to
// answer before the routes are looked up.
TEST_F(Api, OptionsIsAnsweredByTheCorsFilter) {
  for (std::string path : {"/health", "/api/v1/restricted/anything", "/no/route/here", "/api/v1/langs"}) {
    Reply r = client().Do("OPTIONS", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "OK") << path;
    expectCors(r);
  }
}

TEST_F(Api, UnservedPathsAndMethods) {
  Reply missing = get("/does-not-exist");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"error":"Not Found"})");
  expectCors(missing);

  Reply wrongMethod = client().Do("POST", "/health", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(wrongMethod.status, 405);
  EXPECT_EQ(wrongMethod.body, R"({"error":"Method Not Allowed"})");
  EXPECT_NE(wrongMethod.Header("Allow").find("GET"), std::string::npos);
  expectCors(wrongMethod);
}

TEST_F(Api, CrashIsAnsweredAndLogged) {
  // Descriptor 1 is standard output. The capture starts before the request and stops before the
  // checks, so the log line falls inside it and the output of failing checks does not.
  testsupport::CaptureFd out(1);
  Reply r = get("/test/crash");
  std::string log = out.Stop();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"boom"})");
  expectCors(r);
  EXPECT_NE(log.find("| 500 |"), std::string::npos) << log;
  EXPECT_NE(log.find("/test/crash | boom"), std::string::npos) << log;
  // The server keeps serving.
  EXPECT_EQ(get("/health").status, 200);
}

TEST_F(Api, ActiveLanguages) {
  Reply r = get("/api/v1/langs");
  ASSERT_EQ(r.status, 200);
  bj::object o = parse(r).as_object();
  EXPECT_EQ(o.at("message"), "OK");
  EXPECT_EQ(o.at("count"), 2);
  const bj::array& items = o.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // Keys in the record's order; no "updated_at"/"deleted_at" while they are null.
  EXPECT_EQ(items[0].at("id"), 1);
  // A Boost.JSON object iterates in insertion order, so this list checks the order in the answer
  // as well as the set of keys.
  std::vector<std::string> keys;
  for (const auto& kv : items[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "name", "iso_code", "lang_code", "date_format",
                                            "date_format_short", "rtl", "is_default", "active", "flag"}));
  EXPECT_EQ(items[0].at("iso_code"), "en");
  EXPECT_EQ(items[0].at("is_default"), true);
  EXPECT_EQ(items[1].at("flag"), "🇵🇱");
}

TEST_F(Api, SoftDeletedAndInactiveLanguages) {
  // Row 3 is active and marked as default, so after the next statement only its deletion date
  // keeps it out of the list. Row 4 is not deleted, so only its active flag does. The count
  // therefore stays at the 2 of the demo data.
  sql("INSERT INTO kelmo_language (id, created_at, updated_at, name, iso_code, lang_code, date_format, "
      "date_format_short, is_default, active, flag) VALUES (3, NOW(), NOW(), 'Deutsch', 'de', 'de-DE', 'd.m.Y', "
      "'d.m.Y', 1, 1, 'de'), (4, NOW(), NULL, 'Cestina', 'cs', 'cs-CZ', 'd.m.Y', 'd.m.Y', 0, 0, 'cz')");
  sql("UPDATE kelmo_language SET deleted_at = NOW() WHERE id = 3");
  Reply list = get("/api/v1/langs");
  bj::object o = parse(list).as_object();
  EXPECT_EQ(o.at("count"), 2);  // the deleted one and the inactive one are not listed

  // A deleted language is never chosen, not even as a marked default or by id.
  Reply byDeletedId = get("/api/v1/langs?lang_id=3", {{"Accept-Language", "de"}});
  // Both the id and the header point at the deleted row, whose iso_code is "de", and still the
  // English text comes back.
  EXPECT_EQ(parse(byDeletedId).at("message"), "OK");
  // An inactive but live language is chosen; it has no texts, so the message is the key.
  Reply inactive = get("/api/v1/langs?lang_id=4");
  EXPECT_EQ(parse(inactive).at("message"), "message_ok");
  // A language without texts has nothing to filter.
  Reply noTexts = get("/api/v1/translations?lang_id=4");
  EXPECT_EQ(noTexts.status, 400);
  EXPECT_EQ(parse(noTexts).at("message"), "translations_not_loaded");
  // The database is shared by the suite, and other tests expect exactly two languages, so the
  // added rows have to go.
  sql("DELETE FROM kelmo_language WHERE id IN (3, 4)");
}

// The cases fix the order of the sources: the query, then the cookie, then the first
// Accept-Language entry, then the default. With lang_id=1 in the query and lang_id=2 in the cookie
// the answer is English; with the cookie at 2 and the header "en" it is Polish. Case and spaces
// around a header entry are ignored, and an empty first entry, as in ",pl", leads to the default.
TEST_F(Api, RequestLanguageSources) {
  struct Case {
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The text shows which language was chosen: "OK" is the English one and "W porządku" the
    // Polish one.
    std::string message;
  } cases[] = {
      {"/api/v1/langs", {}, "OK"},
      {"/api/v1/langs?lang_id=2", {}, "W porządku"},
      {"/api/v1/langs?lang_id=1", {{"Cookie", "lang_id=2"}}, "OK"},
      {"/api/v1/langs", {{"Cookie", "a=b; lang_id=2"}}, "W porządku"},
      {"/api/v1/langs", {{"Cookie", "lang_id=2"}, {"Accept-Language", "en"}}, "W porządku"},
      {"/api/v1/langs", {{"Accept-Language", "pl-PL,en;q=0.8"}}, "W porządku"},
      {"/api/v1/langs", {{"Accept-Language", " PL ;q=0.5"}}, "W porządku"},
      {"/api/v1/langs", {{"Accept-Language", "de-DE,de;q=0.9,pl;q=0.8"}}, "OK"},  // first entry only
      {"/api/v1/langs", {{"Accept-Language", "*"}}, "OK"},
      {"/api/v1/langs", {{"Accept-Language", ",pl"}}, "OK"},
      // Query values that are passed over, so the cookie decides.
      {"/api/v1/langs?lang_id=0", {{"Cookie", "lang_id=2"}}, "W porządku"},
      {"/api/v1/langs?lang_id=4294967298", {{"Cookie", "lang_id=2"}}, "W porządku"},
      {"/api/v1/langs?lang_id=abc", {{"Cookie", "lang_id=2"}}, "W porządku"},
      {"/api/v1/langs?lang_id=%2B2", {{"Cookie", "lang_id=2"}}, "W porządku"},
      {"/api/v1/langs?lang_id=99", {{"Cookie", "lang_id=2"}}, "W porządku"},
      {"/api/v1/langs?lang_id=-2", {}, "OK"},
      {"/api/v1/langs?lang_id=%ff", {{"Accept-Language", "\xff\xfe"}}, "OK"},
  };
  for (const auto& c : cases) {
    Reply r = get(c.target, c.headers);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(parse(r).at("message"), c.message.c_str()) << c.target;
  }
}

TEST_F(Api, TranslationsFilters) {
  Reply all = get("/api/v1/translations");
  ASSERT_EQ(all.status, 200);
  bj::object o = parse(all).as_object();
  EXPECT_EQ(o.at("message"), "Translations loaded");
  EXPECT_FALSE(o.contains("count"));
  EXPECT_EQ(o.at("items").as_object().size(), 2u);
  EXPECT_EQ(o.at("items").at("2").at("Backend").at("error").at("err_internal_server_error"),
            "Wewnętrzny błąd serwera");
  // Keys in ascending byte order.
  std::string body = all.body;
  // The first occurrence of each quoted name is compared in the raw text, which shows the order as
  // it was sent.
  EXPECT_LT(body.find("\"auth\""), body.find("\"be\""));
  EXPECT_LT(body.find("\"be\""), body.find("\"email\""));

  // A lang_id that is not a number counts as no filter, so "abc" gives both languages, while a
  // number that matches no language, such as 77 or -1, gives 400. The value "be,email" is refused
  // although each of the two components is served when asked for alone.
  struct Case {
    std::string query;
    int status;
    // Compared only when the status is 200; for a refusal the test checks that there are no items
    // at all.
    size_t langs;
  } cases[] = {
      {"?scope=Backend", 200, 2},  // the scope filter needs a language
      {"?lang_id=abc", 200, 2},    // not a number: all languages
      {"?lang_id=&scope=x", 200, 2},
      {"?lang_id=1", 200, 1},
      {"?lang_id=%2B1", 200, 1},
      {"?lang_id=1&scope=Backend&components=email", 200, 1},
      {"?lang_id=1&scope=Nope", 400, 0},
      {"?lang_id=1&scope=Backend&components=be,email", 400, 0},
      {"?lang_id=-1", 400, 0},
      {"?lang_id=99999999999999999999", 400, 0},
      {"?lang_id=77", 400, 0},
  };
  for (const auto& c : cases) {
    Reply r = get("/api/v1/translations" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    bj::object ro = parse(r).as_object();
    if (c.status == 200) {
      EXPECT_EQ(ro.at("items").as_object().size(), c.langs) << c.query;
    } else {
      EXPECT_FALSE(ro.contains("items")) << c.query;
      EXPECT_EQ(ro.at("message"), "Translations could not be loaded") << c.query;
    }
  }

  Reply email = get("/api/v1/translations?lang_id=2&scope=Backend&components=email");
  bj::object eo = parse(email).as_object();
  EXPECT_EQ(eo.at("message"), "Tłumaczenia wczytane");  // the query lang_id also picks the language
  const bj::object& comps = eo.at("items").at("2").at("Backend").as_object();
  // A fatal check, because the next line reads the component by name.
  ASSERT_EQ(comps.size(), 1u);
  EXPECT_EQ(comps.at("email").as_object().size(), 17u);
}

TEST_F(Api, ReloadPicksUpNewTextsAndKeepsOldOnesWhenTheDatabaseFails) {
  sql("INSERT INTO kelmo_translations (lang_id, scope_id, component_id, `key`, data) VALUES (1, 1, 1, 'extra', "
      "'<Extra & more>')");
  // The row is already in the database, but texts are served from the loaded store, so it must not
  // show before a reload.
  EXPECT_EQ(get("/api/v1/translations?lang_id=1&scope=Backend&components=be").body.find("extra"), std::string::npos);
  Reply r = get("/api/v1/translations/reload");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Languages and translations reloaded","items":{"status":"success"}})");
  Reply after = get("/api/v1/translations?lang_id=1&scope=Backend&components=be");
  EXPECT_NE(after.body.find(R"("extra":"\u003cExtra \u0026 more\u003e")"), std::string::npos) << after.body;

  // With the database gone the reload fails and the previous texts stay.
  auto saved = db::DB;
  // A copy of the working options with only the port and the failure logging changed, so the port
  // is what makes the connections fail.
  sql::Options dead = db_->Options();
  dead.port = 1;
  dead.logFailures = false;
  db::DB = sql::Pool::Create(dead);
  Reply failed = get("/api/v1/translations/reload");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(parse(failed).at("message"), "langs_not_loaded");  // no language could be chosen either
  Reply langs = get("/api/v1/langs");
  EXPECT_EQ(langs.status, 400);
  EXPECT_EQ(langs.body, R"({"message":"message_nok"})");
  // Health is answered without the database.
  EXPECT_EQ(get("/health").status, 200);
  // The working pool has to be back before the statements below, which go through db::DB.
  db::DB = saved;
  // The extra text is still served, so the failed reload has not emptied or replaced the store.
  EXPECT_NE(get("/api/v1/translations?lang_id=1").body.find("extra"), std::string::npos);
  sql("DELETE FROM kelmo_translations WHERE `key` = 'extra'");
  // Deleting the row leaves its text in the loaded store; this second reload removes it there, so
  // later tests see the demo texts again.
  ASSERT_EQ(get("/api/v1/translations/reload").status, 200);
}

TEST_F(Api, Settings) {
  Reply r = get("/api/v1/settings", {{"Accept-Language", "pl"}});
  ASSERT_EQ(r.status, 200);
  // Checked in the raw body, where the backslash of \d is doubled by JSON escaping. The pattern
  // asks for at least 10 characters with a lower-case letter, an upper-case letter and a digit.
  EXPECT_NE(r.body.find(R"("password_regex":"^(?=.*[a-z])(?=.*[A-Z])(?=.*\\d).{10,}$")"), std::string::npos)
      << r.body;
  bj::object o = parse(r).as_object();
  EXPECT_EQ(o.at("message"), "W porządku");
  // The count stays 0 although items holds five groups.
  EXPECT_EQ(o.at("count"), 0);
  const bj::object& items = o.at("items").as_object();
  std::vector<std::string> keys;
  for (const auto& kv : items) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "server", "auth", "features", "version"}));
  EXPECT_EQ(items.at("app").at("name"), "Trellan Manager");
  EXPECT_EQ(items.at("app").at("base_url"), "http://localhost:5173");
  // This is the configured port, not port_, on which the server really listens.
  EXPECT_EQ(items.at("server").at("port"), 3000);
  EXPECT_EQ(items.at("server").at("host"), "127.0.0.1");
  EXPECT_EQ(items.at("auth").at("jwt_expiration"), 900);
  EXPECT_EQ(items.at("auth").at("refresh_expiration"), 604800);
  EXPECT_EQ(items.at("features").at("email_enabled"), false);
  EXPECT_EQ(items.at("features").at("oauth_google"), false);
  const bj::object& version = items.at("version").as_object();
  std::vector<std::string> vkeys;
  for (const auto& kv : version) vkeys.emplace_back(kv.key());
  EXPECT_EQ(vkeys, (std::vector<std::string>{"version", "commit", "build_date"}));
  EXPECT_FALSE(version.at("build_date").as_string().empty());
}

TEST_F(Api, HostileInput) {
  // A client apart from the shared one, so the malformed requests don't touch the connection used
  // by get().
  Client raw("127.0.0.1", port_);
  Reply garbage = raw.Raw("GARBAGE\r\n\r\n");
  EXPECT_EQ(garbage.status, 400);

  std::string bigHeader = "GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n";
  Reply tooLong = raw.Raw(bigHeader);
  EXPECT_EQ(tooLong.status, 431);

  // Only the length is announced and no body follows, so the refusal must rest on the header
  // alone. It also comes before the method check, as a POST to this path would otherwise give 405.
  Reply tooBig = raw.Raw("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(tooBig.status, 413);

  Reply badNumber = get("/api/v1/translations?lang_id=1e3");
  EXPECT_EQ(badNumber.status, 200);  // not a number: all languages
  // The scope decodes to a single zero byte, which names no scope, so the filter refuses it like
  // any unknown name.
  Reply nul = get("/api/v1/translations?scope=%00&lang_id=1");
  EXPECT_EQ(nul.status, 400);
  // After all the refused requests the server must still answer an ordinary one.
  EXPECT_EQ(get("/health").status, 200);
}

// The store before any load: translations answer with an empty object and the bare key.
class ApiBeforeLoad : public Api {
 protected:
  // Hides the base's function of the same name, so GoogleTest calls this one for the suite; the
  // server and database are set up as in the base, only without loading the texts.
  static void SetUpTestSuite() { setUpSuite(/*loadTranslations=*/false); }
};

TEST_F(ApiBeforeLoad, EmptyStore) {
  Reply r = get("/api/v1/translations");
  EXPECT_EQ(r.status, 200);
  // Without a filter an empty store is not an error: the status is 200 and items is an empty
  // object. The message is the key itself, whose English text the loaded suite sees as
  // "Translations loaded".
  EXPECT_EQ(r.body, R"({"message":"translations_loaded","items":{}})");
  Reply langs = get("/api/v1/langs");
  EXPECT_EQ(parse(langs).at("message"), "message_ok");
}

}  // namespace
