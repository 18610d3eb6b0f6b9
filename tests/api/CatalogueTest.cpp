// The catalogue over HTTP on the real server and a fresh database: the product list (search,
// states, filters, paging, the name's language), revisions kept in the save's transaction and
// restored, versions and conflicts on the save, the creation of a language's row, and where a
// translation came from. Signed in as one customer through the real access guard; a local peer
// stands in for the language model.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "api/Client.hpp"
#include "api/Suite.hpp"
#include "app/db/Db.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "support/HttpPeer.hpp"
#include "support/TestDb.hpp"

namespace {

namespace bj = boost::json;
using testhttp::Client;
using testhttp::Reply;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerRequest;

// The request helpers add a route name and a query to this prefix. The product list lives outside
// it, so list() spells out its own path.
constexpr const char* kBase = "/api/v1/restricted/product-description";
// Goes into the one config that both the token maker and the server receive, which is why a token
// made during suite setup passes the server's access guard.
constexpr const char* kJwtSecret = "catalogue-test-secret-0123456789abcdef";

using Row = std::map<std::string, std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The model's answer for any prompt: every field translated to "PL".
testsupport::PeerAnswer polishAnswer() {
  const char* tags[] = {"translation_of_product_description",         "translation_of_product_short_description",
                        "translation_of_product_meta_description",    "translation_of_product_meta_title",
                        "translation_of_product_name",                "translation_of_display_text_available_now",
                        "translation_of_display_text_available_later", "translation_of_product_usage"};
  std::string text;
  // Every field gets the same two letters, as in
  // <translation_of_product_name>PL</translation_of_product_name>, so a test can recognise a
  // translated field whatever text was sent to the model.
  for (const char* t : tags) text += std::string("<") + t + ">PL</" + t + ">\n\n";
  // The tagged text sits three levels down, in the content array of the one message in the output
  // array. Change this shape only together with the code that reads the model's answers.
  bj::object body{{"id", "resp_1"},
                  {"status", "completed"},
                  {"output", bj::array{bj::object{{"type", "message"},
                                                  {"role", "assistant"},
                                                  {"content", bj::array{bj::object{{"type", "output_text"},
                                                                                   {"text", text}}}}}}}};
  return JsonAnswer(200, bj::serialize(body));
}

// Shares one database, one model peer and one server among its tests, while rows are cleared
// before each test. The request helpers go through HTTP and the real guard; exec, shopRow and
// column go straight to the database. A test can thus plant a state behind the server's back and
// check what a route really stored.
class CatalogueApi : public ::testing::Test {
 protected:
  // The order matters. The database must be open before the inserts, the peer must exist before
  // its address goes into the config, and the customer row must be there before a token can be
  // made for it. The server starts last, with everything it needs in place.
  static void SetUpTestSuite() {
    auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    // Starts without a script; SetUp installs one before each test.
    model_ = std::make_unique<HttpPeer>(nullptr);
    auto cfg = std::make_shared<config::Config>();
    cfg->Server = {3000, "127.0.0.1"};
    cfg->App = {"Trellan Manager", "1.0.0", "development", "http://localhost:5173"};
    // The peer's own address takes the place of the model service, so translation calls land on
    // model_ and its scripted answer.
    cfg->OpenAI = {"sk-test-catalogue", model_->URL() + "/v1"};
    cfg->Auth = {kJwtSecret, 900, 604800};
    // A third live language and one that is switched off, beside the demo's English and Polish.
    exec("INSERT INTO kelmo_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, "
         "active, flag) VALUES (3, NOW(3), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.Y', 1, ''), "
         "(4, NOW(3), 'Francais', 'fr', 'fr-FR', 'd/m/Y', 'd/m/Y', 0, '')");
    // The fixed id 7 and the address come back in the revision tests, which expect each kept
    // revision to name this customer.
    exec("INSERT INTO kelmo_customers (id, email, first_name, is_active, email_verified, created_at, updated_at) "
         "VALUES (7, 'editor@trellan.test', 'Ewa', 1, 1, NOW(3), NOW(3))");
    auto auth = authService::NewAuthService(cfg);
    auto customer = auth->GetUserByID(7);
    ASSERT_TRUE(customer.has_value()) << customer.error().Message();
    // The token is made directly from the loaded customer, with no sign-in request. The get and
    // post helpers then send it with each call.
    auto token = auth->generateAccessToken(*customer);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    bearer_ = "Bearer " + *token;
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(started->server);
    // Clients connect to the port that StartServer reports, not to the 3000 written in the config.
    port_ = started->port;
  }

  static void TearDownTestSuite() {
    EXPECT_FALSE(testhttp::StopAll(server_, db_));
    // The peer goes after the server has been stopped, so a request still running there does not
    // lose the model it talks to.
    model_.reset();
  }

  void SetUp() override {
    // Only the product texts, their revisions and their provenance are emptied. Languages and the
    // customer come from the suite setup and must outlive each test, so a test should not change
    // them.
    for (const char* table : {"ps_product_lang", "kelmo_product_revisions", "kelmo_product_provenance"})
      exec(std::string("DELETE FROM `") + table + "`");
    // The list's lines of the products gone are cleared the way the server clears them.
    rebuild();
    // The peer is shared by the suite, so recorded requests and a script set by one test would
    // otherwise carry over into the next.
    model_->ClearRequests();
    model_->SetScript([](const PeerRequest&) { return polishAnswer(); });
  }

  // Connects on first use and is then reused. googletest builds a new fixture object for each
  // test, so a client is never shared between two tests.
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>("127.0.0.1", port_);
    return *client_;
  }
  // The headers are taken by value so that the token can be added to a copy. A test that wants an
  // anonymous request calls client() directly instead.
  Reply get(const std::string& target, Headers headers = {}) {
    headers.emplace_back("Authorization", bearer_);
    return client().Get(target, headers);
  }
  // The body is always serialised, so a nullptr argument is sent as the JSON text null. The
  // restore calls use this, since their only input is in the query.
  Reply post(const std::string& target, const bj::value& body, Headers headers = {}) {
    headers.emplace_back("Authorization", bearer_);
    headers.emplace_back("Content-Type", "application/json");
    return client().Do("POST", target, headers, bj::serialize(body));
  }
  // The shop is fixed at 1. For example, ids(1, 2) gives
  // productID=1&productShopID=1&productLangID=2.
  static std::string ids(uint64_t product, uint64_t lang) {
    return "productID=" + std::to_string(product) + "&productShopID=1&productLangID=" + std::to_string(lang);
  }
  Reply read(uint64_t product, uint64_t lang) { return get(std::string(kBase) + "/get-product-description?" + ids(product, lang)); }
  // The extra text is appended to the query as it stands, so it must begin with an ampersand, as
  // in &sourceLangID=1. The texts may be partial: fields left out keep their stored value.
  Reply save(uint64_t product, uint64_t lang, const bj::object& texts, Headers headers = {}, const std::string& extra = {}) {
    return post(std::string(kBase) + "/save-product-description?" + ids(product, lang) + extra, texts, std::move(headers));
  }
  Reply create(uint64_t product, uint64_t lang, const bj::object& texts, const std::string& extra = {}) {
    return post(std::string(kBase) + "/create-product-language?" + ids(product, lang) + extra, texts);
  }
  Reply revisions(uint64_t product, uint64_t lang) { return get(std::string(kBase) + "/revisions?" + ids(product, lang)); }
  Reply list(const std::string& query) { return get("/api/v1/restricted/products?" + query); }

  // ASSERT_TRUE needs a function returning void, and a failure leaves only this helper. The
  // calling test is marked failed but runs on.
  static void exec(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    auto r = db::DB->Exec(statement, args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // A row written by the shop itself, past our routes.
  static void shopRow(uint64_t product, uint64_t lang, const std::string& name, const std::string& description = "") {
    // A row made here has no revision and no recorded source, and the product list does not know
    // it until rebuild() runs. That is why tests that read the list call rebuild() after their
    // shopRow calls.
    exec("INSERT INTO `ps_product_lang` (`id_product`, `id_shop`, `id_lang`, `description`, `description_short`, "
         "`name`, `usage`) VALUES (?, 1, ?, ?, '', ?, '')",
         {product, lang, description, name});
  }
  // Calls the service in this process rather than over HTTP. It is needed after direct writes to
  // the table; saves and creates through the routes update the list themselves.
  static void rebuild() {
    auto seen = catalogueService::CatalogueService(db::DB).Rebuild();
    ASSERT_TRUE(seen.has_value()) << seen.error().Message();
  }
  static std::string column(uint64_t product, uint64_t lang, const std::string& name) {
    // A column name cannot be bound as a parameter, so it is joined into the statement; pass only
    // literal names. The ids are bound as usual.
    auto rows = db::DB->Query("SELECT `" + name + "` AS v FROM `ps_product_lang` WHERE `id_product` = ? AND "
                              "`id_shop` = 1 AND `id_lang` = ?",
                              {product, lang});
    EXPECT_TRUE(rows.has_value());
    // The marker keeps a missing row apart from a row whose text is empty. Both occur: a refused
    // create leaves no row, while a save without fields makes a row with an empty name.
    return rows && !rows->empty() ? sql::RowView(*rows, 0).Text("v") : "<no row>";
  }

  static bj::value parse(const Reply& r) {
    boost::system::error_code ec;
    // With an error code the parser does not throw. Bad JSON gives a null value and a failed
    // expectation that prints the body.
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  static std::string text(const std::string& key) { return i18n::T___(1, key); }
  static void expectError(const Reply& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    // A lookup without a translation gives the key back. If the server did the same, the
    // comparison below would match on the bare key, so this check insists on a real text first.
    EXPECT_NE(text(key), key) << "no demo text for " << key;
    EXPECT_EQ(parse(r), (bj::object{{"error", text(key)}})) << r.body;
  }
  // The ids of a list answer, in order.
  static std::vector<int64_t> listed(const Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<int64_t> out;
    // The empty result avoids reading items from an error body. The status check above has already
    // failed the test by then, so a case that expects no products cannot pass on an error.
    if (r.status != 200) return out;
    bj::value v = parse(r);
    for (const auto& item : v.at("items").as_array()) out.push_back(item.at("product_id").as_int64());
    return out;
  }
  // product id -> "en:present pl:missing de:outdated" of a list answer.
  static std::map<int64_t, std::string> states(const Reply& r) {
    std::map<int64_t, std::string> out;
    // No expectation is made here. On an error the map is empty, and an index such as [1] then
    // gives an empty string, which fails the caller's comparison.
    if (r.status != 200) return out;
    bj::value v = parse(r);
    for (const auto& item : v.at("items").as_array()) {
      std::string s;
      for (const auto& l : item.at("languages").as_array())
        s += (s.empty() ? "" : " ") + std::string(l.at("iso_code").as_string()) + ":" +
             std::string(l.at("state").as_string());
      out[item.at("product_id").as_int64()] = s;
    }
    return out;
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<HttpPeer> model_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
  static inline std::string bearer_;
  std::unique_ptr<Client> client_;
};

// ---- the product list ----

TEST_F(CatalogueApi, SearchIsBlindToCaseAndAccentsAndDigitsAlsoNameAnId) {
  shopRow(1, 1, "CAFÉ Noir");
  shopRow(1, 2, "Kawa czarna");
  shopRow(2, 2, "Kubek żółty");
  shopRow(3, 1, "Crème brûlée");
  shopRow(3, 3, "Straße");
  shopRow(42, 1, "Tea");
  shopRow(5, 1, "Tea 42 pack");
  rebuild();
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"cafe", {1}},          {"Café", {1}},    {"KAWA", {1}},       {"zolty", {2}},
      {"ŻÓŁTY", {2}},         {"creme brulee", {3}}, {"strasse", {3}}, {"42", {5, 42}},
      {"3", {3}},             {"nothing", {}},  {"", {1, 2, 3, 5, 42}}, {"%", {}},
      {"e_", {}},
  };
  // Names in any language count: cafe and KAWA both find product 1. The query 42 finds product 5
  // by its name and product 42 by its id. The characters % and _ match only themselves; as SQL
  // wildcards, e_ would have matched Tea. An empty query lists everything.
  for (const auto& [q, want] : cases) {
    std::string encoded;
    // Encodes every byte, even plain letters, so that accents, % and spaces arrive unchanged. The
    // letter Ż is two bytes in UTF-8 and becomes %C5%BB.
    for (unsigned char ch : q) encoded += fmt::format("%{:02X}", ch);
    Reply r = list("shop_id=1&q=" + encoded);
    EXPECT_EQ(listed(r), want) << "q=" << q;
    if (r.status == 200) EXPECT_EQ(parse(r).at("count").as_int64(), static_cast<int64_t>(want.size())) << q;
  }
  // Another shop's products are not this shop's.
  EXPECT_EQ(listed(list("shop_id=2")), std::vector<int64_t>{});
}

TEST_F(CatalogueApi, EveryLiveLanguageHasAStateAndFiltersTakeOneState) {
  shopRow(1, 1, "Mug");
  shopRow(1, 2, "Kubek");
  shopRow(2, 1, "Cup");
  shopRow(3, 3, "Tasse");
  rebuild();
  Reply all = list("shop_id=1");
  // The switched-off language has no column; the others in ascending id.
  EXPECT_EQ(states(all), (std::map<int64_t, std::string>{{1, "en:present pl:present de:missing"},
                                                        {2, "en:present pl:missing de:missing"},
                                                        {3, "en:missing pl:missing de:present"}}));
  // An absent row is what counts as missing. Products 2 and 3 have no Polish row, and product 1
  // does.
  EXPECT_EQ(listed(list("shop_id=1&missing_in=2")), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(listed(list("shop_id=1&present_in=1")), (std::vector<int64_t>{1, 2}));
  // Filters narrow each other: {2, 3} lack Polish and {1, 2} have English, which leaves only 2.
  EXPECT_EQ(listed(list("shop_id=1&missing_in=2&present_in=1")), (std::vector<int64_t>{2}));
  // Rows written by the shop have no recorded source, so none of them can be outdated.
  EXPECT_EQ(listed(list("shop_id=1&outdated_in=2")), (std::vector<int64_t>{}));
  EXPECT_EQ(listed(list("shop_id=1&missing_in=3&q=mug")), (std::vector<int64_t>{1}));
}

TEST_F(CatalogueApi, NamesAreInTheAskedLanguageElseTheLowestLanguageThatHasOne) {
  shopRow(1, 1, "Mug");
  shopRow(1, 2, "Kubek");
  shopRow(2, 2, "Talerz");
  shopRow(2, 3, "Teller");
  // An English row with an empty name, to tell a language that has a row from one that has a
  // usable name.
  shopRow(3, 1, "");
  shopRow(3, 3, "Glas");
  rebuild();
  auto names = [&](const std::string& query) {
    std::map<int64_t, std::pair<std::string, int64_t>> out;
    Reply r = list(query);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return out;
    bj::value v = parse(r);
    for (const auto& item : v.at("items").as_array())
      out[item.at("product_id").as_int64()] = {std::string(item.at("name").as_string()),
                                               item.at("name_lang_id").as_int64()};
    return out;
  };
  using Names = std::map<int64_t, std::pair<std::string, int64_t>>;
  EXPECT_EQ(names("shop_id=1&lang_id=2"), (Names{{1, {"Kubek", 2}}, {2, {"Talerz", 2}}, {3, {"Glas", 3}}}));
  // When the asked language has a row, its name is used even if empty, so product 3 answers with
  // an empty name in language 1. Product 2 has no English row and falls back to Polish, the lowest
  // with a name.
  EXPECT_EQ(names("shop_id=1&lang_id=1"), (Names{{1, {"Mug", 1}}, {2, {"Talerz", 2}}, {3, {"", 1}}}));
  // With no language asked, an empty name is passed over, so product 3 now shows Glas from
  // language 3.
  EXPECT_EQ(names("shop_id=1"), (Names{{1, {"Mug", 1}}, {2, {"Talerz", 2}}, {3, {"Glas", 3}}}));
}

TEST_F(CatalogueApi, PagesAreStableInIdOrderWithTheCountOfAll) {
  // Inserted out of order, so an ascending answer must come from sorting and not from the order of
  // insertion.
  for (uint64_t id : {9, 3, 7, 1, 5, 11, 13}) shopRow(id, 1, "Item");
  rebuild();
  const std::vector<std::pair<std::string, std::vector<int64_t>>> cases = {
      {"page=1&per_page=3", {1, 3, 5}}, {"page=2&per_page=3", {7, 9, 11}}, {"page=3&per_page=3", {13}},
      {"page=4&per_page=3", {}},        {"per_page=200", {1, 3, 5, 7, 9, 11, 13}},
      {"", {1, 3, 5, 7, 9, 11, 13}},
  };
  for (const auto& [query, want] : cases) {
    Reply r = list("shop_id=1&q=item&" + query);
    EXPECT_EQ(listed(r), want) << query;
    // The count covers all matches, not the page: seven items give pages of 3, 3 and 1, and the
    // empty fourth page still reports 7.
    if (r.status == 200) EXPECT_EQ(parse(r).at("count").as_int64(), 7) << query;
  }
}

TEST_F(CatalogueApi, MalformedListQueriesAreRefused) {
  // Each query breaks one rule. The shop is required, ids and pages start at 1, numbers must be
  // whole, and per_page ends at 200, which the paging test accepts while 201 is refused here.
  for (const char* query : {"", "shop_id=", "shop_id=abc", "shop_id=0", "shop_id=1&per_page=0",
                            "shop_id=1&per_page=201", "shop_id=1&page=0", "shop_id=1&page=-2",
                            "shop_id=1&missing_in=x", "shop_id=1&lang_id=1.5", "shop_id=1&outdated_in=-1"})
    expectError(list(query), 400, "error.err_bad_attribute");
  // The guard answers first.
  Reply anonymous = client().Get("/api/v1/restricted/products?shop_id=1", {});
  // The query itself is valid and only the token is absent, so the 401 can come only from the
  // guard.
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
}

TEST_F(CatalogueApi, SavesThroughOurRoutesAreListedWithoutARebuild) {
  shopRow(1, 1, "Mug");
  rebuild();
  ASSERT_EQ(save(1, 2, {{"name", "Kubek Zółty"}}).status, 200);
  // A save without fields still creates the row, and a row counts as present even with an empty
  // name. Product 2 is therefore listed as de:present below.
  ASSERT_EQ(save(2, 3, {}).status, 200);
  EXPECT_EQ(listed(list("shop_id=1&q=zolty")), std::vector<int64_t>{1});
  EXPECT_EQ(states(list("shop_id=1")), (std::map<int64_t, std::string>{{1, "en:present pl:present de:missing"},
                                                                     {2, "en:missing pl:missing de:present"}}));
  // A renamed product is found by its new name only.
  ASSERT_EQ(save(1, 2, {{"name", "Filiżanka"}}).status, 200);
  EXPECT_EQ(listed(list("shop_id=1&q=zolty")), std::vector<int64_t>{});
  EXPECT_EQ(listed(list("shop_id=1&q=filizanka")), std::vector<int64_t>{1});
}

TEST_F(CatalogueApi, RowsTheShopWritesOrDeletesItselfAreTakenInByARebuild) {
  shopRow(1, 1, "Mug");
  shopRow(2, 1, "Cup");
  rebuild();
  // One delete, one insert and one update are made past the routes, so a single rebuild has to
  // drop a product, add one and replace a name.
  exec("DELETE FROM `ps_product_lang` WHERE `id_product` = 2");
  shopRow(3, 2, "Talerz");
  exec("UPDATE `ps_product_lang` SET `name` = 'Jug' WHERE `id_product` = 1");
  rebuild();
  EXPECT_EQ(listed(list("shop_id=1")), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(listed(list("shop_id=1&q=jug")), std::vector<int64_t>{1});
  EXPECT_EQ(listed(list("shop_id=1&q=mug")), std::vector<int64_t>{});
}

// ---- provenance: outdated translations ----

TEST_F(CatalogueApi, ATranslationIsOutdatedOnceItsSourceChangesAndPresentWhenSavedAgain) {
  shopRow(1, 1, "Mug", "<p>A mug</p>");
  shopRow(1, 3, "Tasse");
  rebuild();
  // The source parameter ties the Polish row to the English one. The German row has no source and
  // so stays present through every change below.
  ASSERT_EQ(save(1, 2, {{"name", "Kubek"}}, {}, "&sourceLangID=1").status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:present de:present");
  // A change of a field that is not translated leaves the translation current.
  exec("UPDATE `ps_product_lang` SET `meta_keywords` = 'mug, cup' WHERE `id_product` = 1 AND `id_lang` = 1");
  // Without this the list would not have looked at the source again, and the next check would
  // prove nothing about which fields count.
  rebuild();
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:present de:present");
  // Description is a translated field, so saving it changes the source. The Polish state turns at
  // once, with no rebuild, because the change came through a route.
  ASSERT_EQ(save(1, 1, {{"description", "<p>A bigger mug</p>"}}).status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:outdated de:present");
  EXPECT_EQ(listed(list("shop_id=1&outdated_in=2")), std::vector<int64_t>{1});
  // The states exclude each other: a row that is outdated no longer passes the filter for present
  // ones.
  EXPECT_EQ(listed(list("shop_id=1&present_in=2")), std::vector<int64_t>{});
  // A source changed by the shop itself outdates it too, once rebuilt.
  ASSERT_EQ(save(1, 2, {{"name", "Kubek"}}, {}, "&sourceLangID=1").status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:present de:present");
  exec("UPDATE `ps_product_lang` SET `name` = 'Big mug' WHERE `id_product` = 1 AND `id_lang` = 1");
  rebuild();
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:outdated de:present");
}

TEST_F(CatalogueApi, TheTranslateAnswersDigestMakesASaveOutdatedWhenTheSourceChangedMeanwhile) {
  shopRow(1, 1, "Mug", "A mug");
  rebuild();
  Reply translated =
      get(std::string(kBase) + "/translate-product-description?productID=1&productShopID=1&productFromLangID=1&productToLangID=2");
  ASSERT_EQ(translated.status, 200) << translated.body;
  // The digest identifies the source texts as they were when translated. The client hands it back
  // on its save, so the server can tell whether the source has moved since.
  std::string digest = translated.Header("X-Source-Digest");
  ASSERT_EQ(digest.size(), 64u) << digest;
  // The answer itself is as before: the record in the source language.
  EXPECT_EQ(parse(translated).at("lang_id").as_int64(), 1);
  // The language id is still that of the source while the texts are translated. The saves further
  // down are what store the Polish row.
  EXPECT_EQ(parse(translated).at("name").as_string(), "PL");

  // Saved with the digest of the source as it was translated: current.
  ASSERT_EQ(save(1, 2, {{"name", "PL"}}, {}, "&sourceLangID=1&sourceDigest=" + digest).status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:present de:missing");
  // The source changes between a translation and its save: the save is outdated at once.
  ASSERT_EQ(save(1, 1, {{"name", "Big mug"}}).status, 200);
  // The same digest was current a moment ago, but the English name is now Big mug, so it no longer
  // matches the source and the new row starts out outdated.
  ASSERT_EQ(save(1, 2, {{"name", "PL"}}, {}, "&sourceLangID=1&sourceDigest=" + digest).status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:outdated de:missing");
  for (const char* bad : {"&sourceLangID=abc", "&sourceLangID=0", "&sourceDigest=abc"})
    expectError(save(1, 2, {{"name", "x"}}, {}, bad), 400, "error.err_bad_attribute");
  // The refused saves carried the name x; finding PL proves that the parameters are checked before
  // anything is written.
  EXPECT_EQ(column(1, 2, "name"), "PL");
}

// ---- revisions ----

TEST_F(CatalogueApi, EverySaveKeepsThePreviousTextsNewestFirst) {
  shopRow(1, 1, "Mug", "<p>one</p>");
  ASSERT_EQ(save(1, 1, {{"name", "Mug 2"}}).status, 200);
  ASSERT_EQ(save(1, 1, {{"description", "<p>three</p>"}}).status, 200);
  Reply r = revisions(1, 1);
  ASSERT_EQ(r.status, 200) << r.body;
  bj::object o = parse(r).as_object();
  EXPECT_EQ(o.at("count").as_int64(), 2);
  const auto& items = o.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  // A revision holds the row as it stood before a save. The newest one is thus the state between
  // the two saves: the name already changed, the description still the first. The live third
  // description is in no revision.
  EXPECT_EQ(items[0].at("texts").at("name").as_string(), "Mug 2");
  EXPECT_EQ(items[0].at("texts").at("description").as_string(), "<p>one</p>");
  EXPECT_EQ(items[1].at("texts").at("name").as_string(), "Mug");
  EXPECT_GT(items[0].at("revision_id").as_int64(), items[1].at("revision_id").as_int64());
  for (const auto& item : items) {
    EXPECT_EQ(item.at("route").as_string(), "save");
    EXPECT_EQ(item.at("customer_id").as_int64(), 7);
    EXPECT_EQ(item.at("customer_email").as_string(), "editor@trellan.test");
    // All twelve texts are kept, not just the changed ones, so a single revision is enough to
    // restore the whole row.
    EXPECT_EQ(item.at("texts").as_object().size(), 12u);
    EXPECT_FALSE(item.at("created_at").as_string().empty());
  }
  // A first save of a missing row has nothing to keep; other rows have their own lists.
  ASSERT_EQ(save(1, 2, {{"name", "Kubek"}}).status, 200);
  EXPECT_EQ(parse(revisions(1, 2)).at("count").as_int64(), 0);
  EXPECT_EQ(parse(revisions(2, 1)).at("count").as_int64(), 0);
  // The query lacks productLangID, without which no row is identified.
  expectError(get(std::string(kBase) + "/revisions?productID=1&productShopID=1"), 400, "error.err_bad_attribute");
}

TEST_F(CatalogueApi, AFailedUpdateLeavesNoRevisionAndNoChange) {
  shopRow(1, 1, "Mug");
  // A fault in the update alone: the revision before it is written, then the update fails.
  exec("CREATE TRIGGER `test_refuse_name` BEFORE UPDATE ON `ps_product_lang` FOR EACH ROW "
       "IF NEW.`name` = 'refused' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF");
  // The second field is harmless by itself. It is sent so that a partly applied update would show
  // up in the meta_title check below.
  Reply failed = save(1, 1, {{"name", "refused"}, {"meta_title", "T"}});
  // Dropped before anything is checked, so that a failing check cannot leave the trigger behind
  // for the rest of the suite.
  exec("DROP TRIGGER `test_refuse_name`");
  expectError(failed, 500, "error.err_internal_server_error");
  // The revision had been inserted before the update failed. A count of zero shows that both run
  // in one transaction and were rolled back together.
  EXPECT_EQ(parse(revisions(1, 1)).at("count").as_int64(), 0);
  EXPECT_EQ(column(1, 1, "name"), "Mug");
  EXPECT_EQ(column(1, 1, "meta_title"), "");
  // The same save without the fault keeps one revision.
  ASSERT_EQ(save(1, 1, {{"name", "refused"}}).status, 200);
  EXPECT_EQ(parse(revisions(1, 1)).at("count").as_int64(), 1);
}

TEST_F(CatalogueApi, ARestoreWritesTheTextsBackAndKeepsWhatItReplaced) {
  shopRow(1, 1, "Mug", "<p>one</p>");
  ASSERT_EQ(save(1, 1, {{"name", "Jug"}, {"description", "<p>two</p>"}}).status, 200);
  Reply list1 = revisions(1, 1);
  // Only one save has been made, so the first item is the sole revision and holds the original Mug
  // texts.
  int64_t first = parse(list1).at("items").at(0).at("revision_id").as_int64();

  Reply restored = post(std::string(kBase) + "/restore-revision?revisionID=" + std::to_string(first), nullptr);
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(parse(restored).at("items").at("name").as_string(), "Mug");
  EXPECT_EQ(parse(restored).at("items").at("description").as_string(), "<p>one</p>");
  // The answer carries the version of the restored row, so a client can go on saving with If-Match
  // without reading again.
  EXPECT_EQ(restored.Header("ETag"), read(1, 1).Header("ETag"));
  EXPECT_EQ(column(1, 1, "name"), "Mug");

  // A restore counts as a write of its own. The Jug texts it replaced become the newest revision,
  // marked with the restore route, beside the one from the first save.
  bj::array items = parse(revisions(1, 1)).at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("route").as_string(), "restore");
  EXPECT_EQ(items[0].at("texts").at("name").as_string(), "Jug");
  EXPECT_EQ(items[0].at("texts").at("description").as_string(), "<p>two</p>");
  // Nothing is lost: the restore itself can be undone.
  ASSERT_EQ(post(std::string(kBase) + "/restore-revision?revisionID=" +
                     std::to_string(items[0].at("revision_id").as_int64()),
                 nullptr)
                .status,
            200);
  EXPECT_EQ(column(1, 1, "name"), "Jug");

  // An unknown revision number gets the same answer as a malformed one.
  for (const char* query : {"revisionID=999999", "revisionID=abc", "revisionID=0", ""})
    expectError(post(std::string(kBase) + "/restore-revision?" + query, nullptr), 400, "error.err_bad_attribute");
}

// ---- versions and conflicts ----

TEST_F(CatalogueApi, AStaleIfMatchIsAConflictThatChangesNothing) {
  shopRow(1, 1, "Mug");
  Reply before = read(1, 1);
  std::string etag = before.Header("ETag");
  // The 66 characters are 64 of version plus the two quotes, which belong to the header value and
  // must be sent back with it.
  ASSERT_EQ(etag.size(), 66u) << etag;
  EXPECT_EQ(etag.front(), '"');

  // Tab one saves over the version it read.
  Reply first = save(1, 1, {{"name", "Tab one"}}, {{"If-Match", etag}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parse(first), (bj::object{{"message", text("product_description.successfully_updated_fields")}}));
  std::string now = first.Header("ETag");
  EXPECT_NE(now, etag);
  EXPECT_EQ(now, read(1, 1).Header("ETag"));

  // Tab two saves over the same, older version.
  Reply second = save(1, 1, {{"name", "Tab two"}}, {{"If-Match", etag}});
  // Besides the message, a conflict answers with the row as it now stands and its version. That
  // gives the second tab what it needs to compare and try again without another read.
  EXPECT_EQ(second.status, 409) << second.body;
  bj::object o = parse(second).as_object();
  EXPECT_EQ(o.at("message").as_string(), text("error.err_version_conflict"));
  EXPECT_EQ(o.at("items").at("name").as_string(), "Tab one");
  EXPECT_EQ(second.Header("ETag"), now);
  EXPECT_EQ(column(1, 1, "name"), "Tab one");
  // One revision, from the first tab's save: the refused save did not keep one either.
  EXPECT_EQ(parse(revisions(1, 1)).at("count").as_int64(), 1);

  // Other forms of the header ({cur} stands for the current version); without it, last write wins.
  const std::vector<std::pair<std::string, int>> cases = {
      {"\"0000\"", 409}, {"W/{cur}", 200}, {"\"x\", {cur}", 200}, {"{cur} ,\"y\"", 200}, {"*", 200}, {"\"\"", 409}};
  // A weak tag matches like a strong one, a list matches if one of its tags does, and a star
  // accepts whatever version is there. The empty tag is a tag that matches nothing, not a missing
  // header, and is refused.
  for (const auto& [header, status] : cases) {
    std::string value = header;
    // The version is read anew for each case because every accepted save changes it. The 5 is the
    // length of the placeholder.
    if (size_t at = value.find("{cur}"); at != std::string::npos) value.replace(at, 5, read(1, 1).Header("ETag"));
    // The name contains the header value, so each accepted save really changes the text.
    EXPECT_EQ(save(1, 1, {{"name", "v" + value}}, {{"If-Match", value}}).status, status) << value;
  }
  Reply plain = save(1, 1, {{"name", "Last"}});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(column(1, 1, "name"), "Last");
}

// ---- a language's row ----

TEST_F(CatalogueApi, CreatingALanguagesRowMakesItsFriendlyUrlUniqueInTheShopLanguage) {
  shopRow(1, 1, "Mug");
  Reply made = create(1, 2, {{"name", "Kubek Żółty!"}, {"description", "<p>Kubek</p>"}, {"meta_keywords", "kubek"}});
  ASSERT_EQ(made.status, 201) << made.body;
  // The friendly URL is derived from the name: lower case, accents removed, the space turned into
  // a hyphen and the exclamation mark dropped.
  EXPECT_EQ(parse(made).at("items").at("link_rewrite").as_string(), "kubek-zolty");
  EXPECT_EQ(parse(made).at("items").at("meta_keywords").as_string(), "kubek");
  EXPECT_EQ(made.Header("ETag"), read(1, 2).Header("ETag"));
  // Another product of the same name gets the next free one; a third language is a namespace of its own.
  EXPECT_EQ(parse(create(2, 2, {{"name", "kubek żółty"}})).at("items").at("link_rewrite").as_string(), "kubek-zolty-2");
  // Two spaces still give a single hyphen, so the base is the same as before, and with the plain
  // form and -2 taken the suffix becomes -3.
  EXPECT_EQ(parse(create(3, 2, {{"name", "Kubek  żółty"}})).at("items").at("link_rewrite").as_string(), "kubek-zolty-3");
  EXPECT_EQ(parse(create(2, 3, {{"name", "Kubek żółty"}})).at("items").at("link_rewrite").as_string(), "kubek-zolty");
  // Nothing in this name can be used in a URL, so the product's id supplies it.
  EXPECT_EQ(parse(create(4, 2, {{"name", "!!!"}})).at("items").at("link_rewrite").as_string(), "product-4");
  EXPECT_EQ(parse(create(5, 2, {{"name", "Talerz"}, {"link_rewrite", "my-plate"}})).at("items").at("link_rewrite").as_string(),
            "my-plate");

  // Create never overwrites. The name is read back below to show that the existing row kept its
  // own.
  Reply again = create(1, 2, {{"name", "Other"}});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(parse(again).at("message").as_string(), text("error.err_row_exists"));
  // A friendly URL given by the caller is refused when taken, whereas one derived from a name gets
  // a number.
  Reply taken = create(6, 2, {{"name", "Dish"}, {"link_rewrite", "my-plate"}});
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(parse(taken).at("message").as_string(), text("error.err_link_rewrite_taken"));
  expectError(create(6, 2, {{"delivery_in_stock", "1 day"}}), 400, "error.err_bad_field");
  expectError(create(6, 2, {{"usage", "<p>open"}}), 400, "error.err_invalid_html");
  expectError(post(std::string(kBase) + "/create-product-language?productID=6&productShopID=1", bj::object{}), 400,
              "error.err_bad_attribute");
  EXPECT_EQ(column(1, 2, "name"), "Kubek Żółty!");
  // Product 6 was refused four times for different reasons, and none of those attempts left a row
  // behind.
  EXPECT_EQ(column(6, 2, "name"), "<no row>");
  // The created rows are listed at once, and none of them kept a revision.
  EXPECT_EQ(listed(list("shop_id=1&present_in=2")), (std::vector<int64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(parse(revisions(1, 2)).at("count").as_int64(), 0);
}

TEST_F(CatalogueApi, TheSaveRouteStillRefusesTheFriendlyUrlAndMakesAnEmptyRow) {
  // The field is the same one that create accepts; only the save route refuses it.
  expectError(save(1, 2, {{"link_rewrite", "mug"}}), 400, "error.err_bad_field");
  Reply empty = save(1, 2, {});
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(parse(empty), (bj::object{{"message", text("product_description.successfully_updated_fields")}}));
  // An empty text and not the no-row marker, so the row exists. A row made by this route gets no
  // derived friendly URL.
  EXPECT_EQ(column(1, 2, "link_rewrite"), "");
  EXPECT_EQ(column(1, 2, "name"), "");
}

TEST_F(CatalogueApi, ACreatedTranslationRecordsItsSource) {
  shopRow(1, 1, "Mug");
  // Create takes the source in the same query parameter as save, so the new row can become
  // outdated in the same way.
  ASSERT_EQ(create(1, 2, {{"name", "Kubek"}}, "&sourceLangID=1").status, 201);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:present de:missing");
  ASSERT_EQ(save(1, 1, {{"name", "Big mug"}}).status, 200);
  EXPECT_EQ(states(list("shop_id=1"))[1], "en:present pl:outdated de:missing");
}

}  // namespace

namespace {

// ---- the service call of the translation jobs ----

TEST_F(CatalogueApi, AnApprovalSavesCreatesKeepsItsRevisionAndIsFoundByTheIdWalk) {
  shopRow(1, 1, "Mug");
  shopRow(2, 1, "Cup");
  shopRow(2, 2, "Filiżanka");
  shopRow(3, 1, "Mug large");
  rebuild();
  // The jobs call the service without HTTP, so the requests below carry the customer and the route
  // themselves. The HTTP helpers serve only to look at the results and change the source.
  catalogueService::CatalogueService srv(db::DB);
  using catalogueService::ProductQuery;
  // Inside this test the name hides the fixture's ids(). The fixture's own helpers, such as
  // revisions(), still use theirs.
  auto ids = [&](const ProductQuery& q, uint64_t after, uint64_t limit) {
    auto got = srv.ProductIDs(q, after, limit);
    EXPECT_TRUE(got.has_value()) << got.error().Message();
    return got ? *got : std::vector<uint64_t>{};
  };
  // The third field asks for products missing a language, the fifth for outdated ones, and 0
  // switches a filter off. Products 1 and 3 have no Polish row.
  EXPECT_EQ(ids({1, "", 2, 0, 0}, 0, 10), (std::vector<uint64_t>{1, 3}));
  // The start is exclusive: after 1 comes 3. A caller walks the ids by passing the last one it got
  // and stops at an empty answer.
  EXPECT_EQ(ids({1, "", 2, 0, 0}, 1, 10), (std::vector<uint64_t>{3}));
  // The search matches products 1 and 3, and the limit cuts the answer to the lowest id.
  EXPECT_EQ(ids({1, "mug", 0, 0, 0}, 0, 1), (std::vector<uint64_t>{1}));
  EXPECT_EQ(ids({1, "", 0, 0, 0}, 3, 10), (std::vector<uint64_t>{}));

  // This one request is reused to the end of the test, so product, language, customer, route and
  // source stay set while the texts change.
  catalogueService::SaveRequest r;
  r.ProductID = 1;
  r.ShopID = 1;
  r.LangID = 2;
  r.Texts = {{"name", "Kubek duży"}, {"description", "<p>Kubek</p>"}};
  r.CustomerID = 7;
  r.Route = std::string(catalogueService::kRouteApprove);
  r.SourceLangID = 1;
  auto created = srv.SaveFields(r);
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  // With the approve route a missing row is created with a friendly URL derived from its name,
  // unlike a row made by the HTTP save route, where it stays empty.
  EXPECT_EQ(created->LinkRewrite, "kubek-duzy");
  EXPECT_EQ(ids({1, "", 2, 0, 0}, 0, 10), (std::vector<uint64_t>{3}));
  EXPECT_EQ(parse(revisions(1, 2)).at("count").as_int64(), 0);

  r.Texts = {{"name", "Kubek"}};
  auto saved = srv.SaveFields(r);
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  // The second approval sends only a name. The description is still the one from the first, so an
  // approval also leaves unnamed fields alone.
  EXPECT_EQ(saved->Description, "<p>Kubek</p>");
  bj::value list = parse(revisions(1, 2));
  ASSERT_EQ(list.at("count").as_int64(), 1);
  EXPECT_EQ(list.at("items").at(0).at("route").as_string(), "approve");
  EXPECT_EQ(list.at("items").at(0).at("texts").at("name").as_string(), "Kubek duży");

  // The source changes: the approved translation is outdated and found so.
  ASSERT_EQ(save(1, 1, {{"name", "Big mug"}}).status, 200);
  EXPECT_EQ(ids({1, "", 0, 0, 2}, 0, 10), (std::vector<uint64_t>{1}));
  // Refusals before anything is written.
  r.Texts = {{"delivery_in_stock", "x"}};
  EXPECT_TRUE(errors::Is(srv.SaveFields(r).error(), responseErrors::ErrBadField));
  r.Texts = {{"usage", "<p>open"}};
  EXPECT_TRUE(errors::Is(srv.SaveFields(r).error(), responseErrors::ErrInvalidXHTML));
  r.Texts = {{"name", "Stale"}};
  // Set last because it stays in the reused request, and would make any later save a conflict as
  // well.
  r.IfMatch = "\"0000\"";
  EXPECT_TRUE(errors::Is(srv.SaveFields(r).error(), catalogueService::ErrVersionConflict));
  EXPECT_EQ(column(1, 2, "name"), "Kubek");
  // Still the single revision from the second approval, so the three refusals kept nothing.
  EXPECT_EQ(parse(revisions(1, 2)).at("count").as_int64(), 1);
}

}  // namespace
