// The product-description routes over HTTP on the real server and a fresh database with the demo
// languages and texts; a scripted local peer stands in for the language model and records what it
// receives. Requests are signed in as a customer through the real access guard, with an access
// token made for the suite.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <boost/json.hpp>

#include "api/Client.hpp"
#include "api/Suite.hpp"
#include "app/db/Db.hpp"
#include "app/delivery/web/Server.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "lib/http/RawClient.hpp"
#include "support/CaptureFd.hpp"
#include "support/HttpPeer.hpp"
#include "support/TestDb.hpp"

namespace {

namespace bj = boost::json;
using testhttp::Client;
using testhttp::Reply;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;

// The suite gives this key to the server's configuration, looks for it in the Authorization header
// the model peer records, and searches the captured logs for it, so it has to be a text that
// nothing else prints.
constexpr const char* kKey = "sk-test-product-key-123";
constexpr const char* kBase = "/api/v1/restricted/product-description";
// The order matters: these twelve names follow the three ids in the record, and expectRecord
// compares the key order as well as the texts. insertRow and readRow loop over the same list, so a
// column added here reaches the statements, the comparisons and the expected answer together.
const std::vector<std::string> kColumns = {"description",     "description_short", "link_rewrite",    "meta_description",
                                           "meta_keywords",   "meta_title",        "name",            "available_now",
                                           "available_later", "delivery_in_stock", "delivery_out_stock", "usage"};

using Row = std::map<std::string, std::string>;

// The text goes in as it is. A caller that puts plain text inside the tags escapes it beforehand,
// as kPolish does with "Ryba &amp; frytki".
std::string wrapped(const std::string& tag, const std::string& text) { return "<" + tag + ">" + text + "</" + tag + ">"; }

// A completed answer whose output text is the parts in order.
PeerAnswer completed(const std::vector<std::string>& parts, std::string status = "completed") {
  // With no parts the array stays empty, which is how the "failed" case gets an answer that has a
  // message but no text.
  bj::array content;
  for (const auto& p : parts) content.push_back(bj::object{{"type", "output_text"}, {"text", p}});
  // The status is separate from the text, so a test can send a full translation under the status
  // "incomplete" and check that the server goes by the status.
  bj::object body{{"id", "resp_1"},
                  {"status", status},
                  {"output", bj::array{bj::object{{"type", "message"}, {"role", "assistant"}, {"content", content}}}}};
  return JsonAnswer(200, bj::serialize(body));
}

// Tags of the eight translated fields, in the prompt's order.
const std::vector<std::pair<std::string, std::string>> kTags = {
    {"description", "translation_of_product_description"},
    {"description_short", "translation_of_product_short_description"},
    {"meta_description", "translation_of_product_meta_description"},
    {"meta_title", "translation_of_product_meta_title"},
    {"name", "translation_of_product_name"},
    {"available_now", "translation_of_display_text_available_now"},
    {"available_later", "translation_of_display_text_available_later"},
    {"usage", "translation_of_product_usage"},
};

// The answer text of a model that translated each field into the given reduced text.
std::string answerText(const Row& reduced) {
  // Pairs are joined by a blank line, the same separator that stands between the prompt's
  // sections. ModelFailuresAnswer503 cuts the text at the last of these separators to drop the
  // usage pair.
  std::string out;
  for (const auto& [column, tag] : kTags) {
    if (!out.empty()) out += "\n\n";
    // A column missing from the map still gets its pair of tags, with nothing between them.
    // answerText({}) is therefore eight empty pairs and not an empty text.
    auto it = reduced.find(column);
    out += wrapped(tag, it == reduced.end() ? "" : it->second);
  }
  return out;
}

// The source row of most tests: markup with attributes, an image, a comment and an entity, and
// plain texts with the characters that markup reserves.
const Row kSource = {
    {"description", "<p class=\"lead\">Hello <a href=\"/x\">world</a></p>\n<img src=\"a.png\" alt=\"A cat\" class=\"c\"/><!-- note -->"},
    {"description_short", "<b>Short</b> &amp; sweet&nbsp;!"},
    {"link_rewrite", "mug-7"},
    {"meta_description", "Best <mug> & more"},
    {"meta_keywords", "mug, cup"},
    {"meta_title", "Mug | Shop"},
    {"name", "Fish & Chips"},
    {"available_now", "In stock"},
    {"available_later", ""},
    {"delivery_in_stock", "1 day"},
    {"delivery_out_stock", "2 weeks"},
    {"usage", "<ul><li>Wash</li></ul>"},
};

// The model's translation of kSource into Polish, in reduced markup.
const Row kPolish = {
    {"description", "<p>Cze\xC5\x9B\xC4\x87 <a>\xC5\x9Bwiecie</a></p><img alt=\"Kot\"></img>"},
    {"description_short", "<b>Kr\xC3\xB3tki</b> &amp; s\xC5\x82odki!"},
    {"meta_description", "Najlepszy &lt;kubek&gt; &amp; wi\xC4\x99\x63\x65j"},
    {"meta_title", "Kubek | Sklep"},
    {"name", "Ryba &amp; frytki"},
    {"available_now", "Dost\xC4\x99pny"},
    {"available_later", ""},
    {"usage", "<ul><li>Umy\xC4\x87</li></ul>"},
};

// kPolish merged into kSource: the eight fields of the translated record.
const Row kMerged = {
    {"description",
     "<p class=\"lead\">Cze\xC5\x9B\xC4\x87 <a href=\"/x\">\xC5\x9Bwiecie</a></p>\n<img src=\"a.png\" class=\"c\" alt=\"Kot\"/><!-- note -->"},
    {"description_short", "<b>Kr\xC3\xB3tki</b> &amp; s\xC5\x82odki!"},
    {"meta_description", "Najlepszy <kubek> & wi\xC4\x99\x63\x65j"},
    {"meta_title", "Kubek | Sklep"},
    {"name", "Ryba & frytki"},
    {"available_now", "Dost\xC4\x99pny"},
    {"available_later", ""},
    {"usage", "<ul><li>Umy\xC4\x87</li></ul>"},
};

// The prompt repeats the order before each field: the first section says "Translate to pl ...",
// the seven after it "Remember: translate to pl ...".
std::string instruction(bool first, const std::string& code) {
  return std::string(first ? "Translate to " : "Remember: translate to ") + code + " without changing the html structure.";
}

// The prompt the model must receive for kSource and the language code, written out by hand.
std::string expectedPrompt(const std::string& code) {
  // One text for each entry of kTags, matched by index, so both lists change together. The
  // description loses class, href, src and the comment but keeps alt, and the image becomes an
  // opening and a closing tag. The entity &nbsp; becomes the two bytes C2 A0. Plain texts are
  // escaped, so "Best <mug> & more" turns into "Best &lt;mug&gt; &amp; more". The empty entry is
  // available_later, whose section is sent all the same.
  const std::vector<std::string> reduced = {
      "<p>Hello <a>world</a></p>\n<img alt=\"A cat\"></img>",
      "<b>Short</b> &amp; sweet\xC2\xA0!",
      "Best &lt;mug&gt; &amp; more",
      "Mug | Shop",
      "Fish &amp; Chips",
      "In stock",
      "",
      "<ul><li>Wash</li></ul>",
  };
  std::string out;
  // Each section is the instruction, a blank line and the wrapped text. The separator goes in
  // front of the sections from index 1 on, so the prompt neither starts nor ends with blank lines.
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += instruction(i == 0, code) + "\n\n" + wrapped(kTags[i].second, reduced[i]);
  }
  return out;
}

// One configuration carries this secret both to the service that makes the token and to the server
// that checks it. With two different values the guard would refuse the suite's requests.
constexpr const char* kJwtSecret = "product-description-test-secret-0123456789";

// Runs one server, one database and one scripted model peer for the whole suite, and gives each
// test an empty product table and a peer that answers with kPolish. A request goes through the
// helpers to the real server, which reads the table and, for a translation, calls the peer. Tests
// then check the reply, the stored rows and what the peer recorded. Since the server is shared, a
// test must leave no request running and no answer held when it ends.
class ProductDescriptionApi : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the database before the customer is inserted, the
  // peer before the configuration that holds its address, the customer before the token, and the
  // server last, when the configuration is complete. Each ASSERT leaves this function at the first
  // failure.
  static void SetUpTestSuite() {
    // The translations are loaded because expectError compares replies with the texts that
    // i18n::T___ finds in this process.
    auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    // The peer starts without a script. SetUp gives it one before each test body runs.
    model_ = std::make_unique<HttpPeer>(nullptr);
    auto cfg = std::make_shared<config::Config>();
    cfg->Server = {3000, "127.0.0.1"};
    // The last value is the front end's origin. The cross-site test relies on it: a cookie request
    // with exactly this origin is let through.
    cfg->App = {"Trellan Manager", "1.0.0", "development", "http://localhost:5173"};
    // The base address ends in /v1, and the server adds /responses to it, which gives the target
    // /v1/responses that the translation test expects at the peer.
    cfg->OpenAI = {kKey, model_->URL() + "/v1"};
    cfg->Auth = {kJwtSecret, 900, 604800};
    // The signed-in customer of every request, through the real access guard.
    auto inserted = db::DB->Exec(
        "INSERT INTO kelmo_customers (id, email, first_name, is_active, email_verified, created_at, updated_at) "
        "VALUES (7, 'editor@trellan.test', 'Ewa', 1, 1, NOW(3), NOW(3))");
    ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
    auto auth = authService::NewAuthService(cfg);
    // The customer is read back through the service, so the token is made from the stored row and
    // the id in it belongs to an account the guard can find.
    auto customer = auth->GetUserByID(7);
    ASSERT_TRUE(customer.has_value()) << customer.error().Message();
    auto token = auth->generateAccessToken(*customer);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    bearer_ = "Bearer " + *token;
    auto app = std::make_shared<http::App>(web::customErrorHandler);
    auto started = testhttp::StartServer(app, cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    // The server is moved into the static member so that it outlives this function. The port is
    // known once it has started, and the clients read it from port_.
    server_ = std::move(started->server);
    port_ = started->port;
  }

  static void TearDownTestSuite() {
    // A true result here means that stopping failed. The peer is destroyed afterwards, so the
    // server that calls it is already down.
    EXPECT_FALSE(testhttp::StopAll(server_, db_));
    model_.reset();
  }

  // Clearing the table lets tests reuse product ids, and clearing the recorded requests makes
  // Count start at zero. HoldAgain is needed because tests with a held answer call Release on this
  // same shared peer. The script is set again since many tests replace it.
  void SetUp() override {
    exec("DELETE FROM `ps_product_lang`");
    model_->ClearRequests();
    model_->HoldAgain();
    model_->SetScript([](const PeerRequest&) { return completed({answerText(kPolish)}); });
  }

  Client& client() {
    // The client is made on first use and kept for the rest of the test. GoogleTest builds a new
    // fixture object for each test, so no connection is carried from one test to the next. Threads
    // that send at the same time use clients of their own.
    if (!client_) client_ = std::make_unique<Client>("127.0.0.1", port_);
    return *client_;
  }
  // Signed in as customer 7, or not at all.
  static std::vector<std::pair<std::string, std::string>> signedIn(bool yes = true) {
    if (!yes) return {};
    return {{"Authorization", bearer_}};
  }
  // The query is appended as given, so callers percent-encode it themselves: "%2B012" reaches the
  // server as "+012".
  Reply get(const std::string& route, const std::string& query, bool user = true) {
    auto headers = signedIn(user);
    return client().Get(std::string(kBase) + route + "?" + query, headers);
  }
  // An empty contentType leaves the header out altogether, which is how the "no content type" case
  // is sent.
  Reply save(const std::string& query, const std::string& contentType, const std::string& body, bool user = true) {
    auto headers = signedIn(user);
    if (!contentType.empty()) headers.emplace_back("Content-Type", contentType);
    return client().Do("POST", std::string(kBase) + "/save-product-description?" + query, headers, body);
  }
  Reply saveJson(const std::string& query, const bj::value& body) {
    return save(query, "application/json", bj::serialize(body));
  }
  Reply translate(const std::string& query) { return get("/translate-product-description", query); }

  // ASSERT works only in functions that return nothing, and it leaves just this helper. After a
  // failed statement the test is marked as failed but its body runs on.
  static void exec(const std::string& statement, const std::vector<sql::Value>& args = {}) {
    auto r = db::DB->Exec(statement, args);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // Writes all twelve text columns. Those missing from the map are stored as empty strings, so
  // insertRow(8, 1, 1, {}) makes a row that exists with every text empty.
  static void insertRow(uint64_t product, uint64_t shop, uint64_t lang, const Row& texts) {
    // Names and placeholders grow together with the arguments, starting from the three ids. The
    // names come from the constant list, while the texts are bound as values, so quotes in a test
    // text don't disturb the statement.
    std::string cols = "`id_product`, `id_shop`, `id_lang`", marks = "?, ?, ?";
    std::vector<sql::Value> args = {product, shop, lang};
    for (const auto& c : kColumns) {
      cols += ", `" + c + "`";
      marks += ", ?";
      auto it = texts.find(c);
      args.emplace_back(it == texts.end() ? std::string() : it->second);
    }
    exec("INSERT INTO `ps_product_lang` (" + cols + ") VALUES (" + marks + ")", args);
  }
  // Gives nothing for a missing row, and also after a failed query, which is reported first.
  // Callers that use -> directly rely on the row being there; tests that can't be sure of it check
  // has_value() before.
  static std::optional<Row> readRow(uint64_t product, uint64_t shop, uint64_t lang) {
    auto rows = db::DB->Query("SELECT * FROM `ps_product_lang` WHERE `id_product` = ? AND `id_shop` = ? AND `id_lang` = ?",
                              {product, shop, lang});
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->empty()) return std::nullopt;
    // The map holds the twelve text columns without the ids, so a whole row can be compared with
    // kSource or with the result of with().
    Row out;
    sql::RowView r(*rows, 0);
    for (const auto& c : kColumns) out[c] = r.Text(c);
    return out;
  }
  static size_t rowCount() {
    auto rows = db::DB->Query("SELECT COUNT(*) AS n FROM `ps_product_lang`");
    EXPECT_TRUE(rows.has_value());
    // A failed query gives 0, but the expectation above has already failed the test, so this 0
    // can't pass as an empty table.
    return rows ? sql::RowView(*rows, 0).Uint("n") : 0;
  }

  // Malformed JSON fails the test with the body in the message and gives back a null value, since
  // an ASSERT can't be used in a function that returns something.
  static bj::value parse(const Reply& r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  // The catalogue's answer: the status and {"error": the key's text in the default language}.
  static void expectError(const Reply& r, int status, const std::string& key) {
    EXPECT_EQ(r.status, status) << r.body;
    std::string text = i18n::T___(1, key);
    // Guards the comparison that follows. If a text were missing and both sides fell back to the
    // key, they would agree and the test would pass without a real message.
    EXPECT_NE(text, key) << "the demo data has no text for " << key;
    // Comparing the whole object also refuses a reply that carries further members beside "error".
    EXPECT_EQ(parse(r), (bj::object{{"error", text}})) << r.body;
  }
  // The record's fifteen keys in their order, and the texts.
  static void expectRecord(const Reply& r, uint64_t product, uint64_t shop, uint64_t lang, const Row& texts) {
    // Stops here on another status, because an error reply has none of the keys that are read
    // below.
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    bj::object o = parse(r).as_object();
    // Equality of JSON objects in Boost ignores the order of members, so the keys are collected in
    // a list to compare their order and number as well.
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    std::vector<std::string> expected = {"product_id", "shop_id", "lang_id"};
    expected.insert(expected.end(), kColumns.begin(), kColumns.end());
    EXPECT_EQ(keys, expected);
    // The ids have to be JSON numbers. A quoted "12" would not equal 12.
    EXPECT_EQ(o.at("product_id"), product);
    EXPECT_EQ(o.at("shop_id"), shop);
    EXPECT_EQ(o.at("lang_id"), lang);
    // A column missing from the expected texts must be present and empty, which mirrors how
    // insertRow stores it.
    for (const auto& c : kColumns) {
      auto it = texts.find(c);
      EXPECT_EQ(o.at(c).as_string(), it == texts.end() ? "" : it->second) << c;
    }
  }
  // The base is taken by value, so the shared constants stay as they are. with(kSource, {{"name",
  // "Mug"}}) is kSource with one changed text, and a column not in the base would be added.
  static Row with(Row base, const Row& changes) {
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
  }

  // The static members live as long as the suite, and SetUpTestSuite fills them. client_ is the
  // one member that belongs to a single test.
  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<HttpPeer> model_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
  static inline std::string bearer_;
  std::unique_ptr<Client> client_;
};

// ---- reading ----

TEST_F(ProductDescriptionApi, ReadsARowWithAllFifteenKeysAndAMissingRowIsAServerError) {
  // The two rows differ in language alone, so a lookup that ignored productLangID would return the
  // wrong texts for one of the reads below.
  insertRow(12, 1, 2, kSource);
  insertRow(12, 1, 1, {{"name", "other language"}});
  expectRecord(get("/get-product-description", "productID=12&productShopID=1&productLangID=2"), 12, 1, 2, kSource);
  // Signs and leading zeros are numbers too.
  expectRecord(get("/get-product-description", "productID=%2B012&productShopID=1&productLangID=1"), 12, 1, 1,
               {{"name", "other language"}});
  // Product 12 exists in shop 1 but not in shop 2, so this reads a missing row. The same answer
  // for 4294967295 below shows that this id got past the check of the query and failed at the
  // lookup.
  expectError(get("/get-product-description", "productID=12&productShopID=2&productLangID=2"), 500,
              "error.err_internal_server_error");
  // The largest id the shop's key columns hold is an id like any other.
  expectError(get("/get-product-description", "productID=4294967295&productShopID=1&productLangID=2"), 500,
              "error.err_internal_server_error");
}

// Sends each malformed query to the read, save and translate routes and expects the same 400 from
// all three. The final counts show that neither the table nor the model was reached.
TEST_F(ProductDescriptionApi, MalformedIdentifiersAreRefusedBeforeAnythingIsTouched) {
  const std::string good = "productID=1&productShopID=1&productLangID=1";
  // The entries try text that is not a whole decimal number, missing or empty parameters, numbers
  // just outside the signed 64-bit range, and numbers that parse but can't be a key. The upper
  // limit is tested from both sides: 4294967296 is refused here, while 4294967295 is accepted by
  // the test before.
  const std::vector<std::string> bad = {
      "productID=abc&productShopID=1&productLangID=1",
      "productID=1&productShopID=&productLangID=1",
      "productID=1&productShopID=1",
      "productID=1.5&productShopID=1&productLangID=1",
      "productID=%201&productShopID=1&productLangID=1",
      "productID=1%20OR%201%3D1&productShopID=1&productLangID=1",
      "productID=9223372036854775808&productShopID=1&productLangID=1",
      "productID=-9223372036854775809&productShopID=1&productLangID=1",
      "productID=--1&productShopID=1&productLangID=1",
      "productID=0x10&productShopID=1&productLangID=1",
      // No row has an id that is not positive, nor one past the shop's INT UNSIGNED key columns.
      "productID=0&productShopID=1&productLangID=1",
      "productID=-1&productShopID=1&productLangID=1",
      "productID=1&productShopID=0&productLangID=1",
      "productID=1&productShopID=-0&productLangID=1",
      "productID=1&productShopID=1&productLangID=-5",
      "productID=4294967296&productShopID=1&productLangID=1",
      "productID=1&productShopID=1&productLangID=9223372036854775807",
  };
  for (const auto& q : bad) {
    SCOPED_TRACE(q);
    expectError(get("/get-product-description", q), 400, "error.err_bad_attribute");
    // The body is not looked at before the query parsed.
    expectError(save(q, "text/plain", "not json"), 400, "error.err_bad_attribute");
    // The translate route calls the source language productFromLangID, so the name is swapped; 13
    // is the length of "productLangID". The entry that lacks this parameter is left as it is and
    // so still lacks its language.
    std::string tq = q;
    if (size_t at = tq.find("productLangID"); at != std::string::npos) tq.replace(at, 13, "productFromLangID");
    expectError(translate(tq + "&productToLangID=2"), 400, "error.err_bad_attribute");
  }
  // Here the source is complete and the target language is missing, which is refused as well.
  expectError(translate(good + "&productFromLangID=1"), 400, "error.err_bad_attribute");
  // Zero is not in this list because it is a valid target, tested in
  // PromptInstructionsAndTheLanguageLookup. The last two values are the smallest signed 64-bit
  // number, which parses but is negative, and the first one above the largest, which doesn't fit.
  for (const char* to : {"x", "-1", "-9223372036854775808", "9223372036854775808"}) {
    SCOPED_TRACE(to);
    expectError(translate(std::string("productID=1&productShopID=1&productFromLangID=1&productToLangID=") + to), 400,
                "error.err_bad_attribute");
  }
  // A save creates its row when it is missing, so a single save that got through would show up in
  // this count.
  EXPECT_EQ(rowCount(), 0u);
  EXPECT_EQ(model_->Count(), 0u);
}

TEST_F(ProductDescriptionApi, WithoutASignedInCustomerTheGuardRefusesEveryRoute) {
  // The row exists so that each of the three requests would have something to read, change or
  // translate if the guard let it through.
  insertRow(1, 1, 1, kSource);
  const std::string q = "productID=1&productShopID=1&productLangID=1";
  EXPECT_EQ(get("/get-product-description", q, false).status, 401);
  EXPECT_EQ(save(q, "application/json", R"({"name":"x"})", false).status, 401);
  EXPECT_EQ(get("/translate-product-description", "productID=1&productShopID=1&productFromLangID=1&productToLangID=2", false)
                .status,
            401);
  // The save asked for the name "x", so the old name shows that the refusal came before the write.
  EXPECT_EQ(readRow(1, 1, 1)->at("name"), "Fish & Chips");
  EXPECT_EQ(model_->Count(), 0u);
}

// A page of another site can make a signed-in browser send a form or follow a link carrying the
// session cookie; what the browser marks as sent from elsewhere is refused before the handlers.
TEST_F(ProductDescriptionApi, CrossSiteRequestsSignedInByCookieAreRefused) {
  insertRow(13, 1, 1, kSource);
  // The cookie carries the same token as the header, so a difference between the cases comes from
  // how the session is sent and not from who is signed in.
  const std::string token = bearer_.substr(std::string("Bearer ").size());
  const std::string cookie = "access_token=" + token;
  const std::string saveTarget = std::string(kBase) + "/save-product-description?productID=13&productShopID=1&productLangID=1";
  const std::string translateTarget =
      std::string(kBase) + "/translate-product-description?productID=13&productShopID=1&productFromLangID=1&productToLangID=2";
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // The expected status applies to both the save and the translation. A cookie together with a
  // mark of another site gives 403, and a bearer header passes even with those marks, because a
  // browser doesn't add that header on its own. Without a session the answer is 401, whatever the
  // origin.
  struct {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"cookie, foreign origin", {{"Cookie", cookie}, {"Origin", "https://evil.example"}}, 403},
      {"cookie, cross-site", {{"Cookie", cookie}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"cookie, same-site", {{"Cookie", cookie}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"cookie, opaque origin", {{"Cookie", cookie}, {"Origin", "null"}}, 403},
      {"cookie, the front end's origin", {{"Cookie", cookie}, {"Origin", "http://localhost:5173"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"cookie, the server's own origin", {{"Cookie", cookie}, {"Origin", "http://127.0.0.1"}}, 200},
      {"cookie, no browser marks", {{"Cookie", cookie}}, 200},
      {"bearer, foreign origin", {{"Authorization", bearer_}, {"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "cross-site"}}, 200},
      {"no session, foreign origin", {{"Origin", "https://evil.example"}}, 401},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing in each round makes the count below belong to this case alone.
    model_->ClearRequests();
    // The save is sent as a URL-encoded form, a type that an ordinary HTML form can send to
    // another site.
    Headers form = c.headers;
    form.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Each case saves a name of its own, so a stored name can't be left over from an earlier case.
    // The plus sign is a space in form encoding: "Changed+1" is sent and "Changed 1" is stored,
    // which the replace below accounts for.
    std::string name = "Changed+" + std::to_string(++round);
    Reply saved = client().Do("POST", saveTarget, form, "name=" + name);
    name.replace(name.find('+'), 1, " ");
    Reply translated = client().Get(translateTarget, c.headers);
    EXPECT_EQ(saved.status, c.status) << saved.body;
    EXPECT_EQ(translated.status, c.status) << translated.body;
    if (c.status == 403) {
      expectError(saved, 403, "error.err_cross_site_request");
      expectError(translated, 403, "error.err_cross_site_request");
    }
    // One comparison covers both directions: an accepted request must have stored the new name,
    // and a refused one must not have.
    EXPECT_EQ(readRow(13, 1, 1)->at("name") == name, c.status == 200);
    // An accepted case makes one model request, from the translation. The save makes none.
    EXPECT_EQ(model_->Count(), c.status == 200 ? 1u : 0u);
  }
  // The refusal is translated like every message.
  Reply r = client().Do("POST", saveTarget + "&lang_id=2",
                        {{"Cookie", cookie}, {"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(parse(r), (bj::object{{"error", i18n::T___(2, "error.err_cross_site_request")}}));
  // Without this check, equal texts in both languages would let the comparison above pass even if
  // lang_id were ignored.
  EXPECT_NE(i18n::T___(2, "error.err_cross_site_request"), i18n::T___(1, "error.err_cross_site_request"));
}

// ---- saving ----

TEST_F(ProductDescriptionApi, SaveChangesOnlyTheNamedColumnsAndAnswersTheTranslatedMessage) {
  insertRow(3, 1, 1, kSource);
  Reply r = saveJson("productID=3&productShopID=1&productLangID=1", bj::object{{"name", "Mug"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r), (bj::object{{"message", i18n::T___(1, "product_description.successfully_updated_fields")}}));
  // Comparing the whole row shows that the other eleven columns kept their texts.
  EXPECT_EQ(readRow(3, 1, 1), with(kSource, {{"name", "Mug"}}));

  // The message follows the request's language.
  r = client().Do("POST", std::string(kBase) + "/save-product-description?productID=3&productShopID=1&productLangID=1&lang_id=2",
                  {{"Authorization", bearer_}, {"Content-Type", "application/json"}}, R"({"meta_title":"T","usage":"<p>U</p>"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r).at("message").as_string(), i18n::T___(2, "product_description.successfully_updated_fields"));
  // The name from the first save is still there, so the second save, which named two other
  // columns, left it alone.
  EXPECT_EQ(readRow(3, 1, 1), with(kSource, {{"name", "Mug"}, {"meta_title", "T"}, {"usage", "<p>U</p>"}}));
}

TEST_F(ProductDescriptionApi, EmptySaveCreatesTheMissingRow) {
  // An empty object and a JSON null both count as a save without fields.
  for (const std::string body : {"{}", "null"}) {
    SCOPED_TRACE(body);
    // The first round has created the row, so it is deleted again to make the second round start
    // without one.
    exec("DELETE FROM `ps_product_lang`");
    Reply r = save("productID=4&productShopID=2&productLangID=1", "application/json", body);
    ASSERT_EQ(r.status, 200) << r.body;
    Row empty;
    for (const auto& c : kColumns) empty[c] = "";
    EXPECT_EQ(readRow(4, 2, 1), empty);
    EXPECT_EQ(rowCount(), 1u);
  }
  // A save of a missing row with fields: made empty, then written.
  Reply r = saveJson("productID=5&productShopID=1&productLangID=2", bj::object{{"name", "New"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // A missing row is created for a save with fields too, and the columns that were not sent are
  // empty.
  EXPECT_EQ(readRow(5, 1, 2)->at("name"), "New");
  EXPECT_EQ(readRow(5, 1, 2)->at("description"), "");
}

// Savers over connections of their own whose saves of a missing row reach the server together.
TEST_F(ProductDescriptionApi, ParallelFirstSavesOfOneNewRowAllSucceedWithOneRow) {
  constexpr int kSavers = 8;
  constexpr int kRounds = 6;
  // Captures standard output from before the first round, so the log lines of all the parallel
  // saves are in it.
  testsupport::CaptureFd out(1);
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round takes a new product, 900 to 905, because the race exists only while the row is
    // missing.
    const uint64_t product = 900 + static_cast<uint64_t>(round);
    const std::string query = "productID=" + std::to_string(product) + "&productShopID=1&productLangID=1";
    auto replies = testhttp::AllAtOnce(port_, kSavers, [&](Client& c, int i) {
      return c.Do("POST", std::string(kBase) + "/save-product-description?" + query,
                  {{"Authorization", bearer_}, {"Content-Type", "application/json"}},
                  bj::serialize(bj::object{{"name", "Mug " + std::to_string(i)}}));
    });
    // Any of the eight savers may be the last to write, so the test accepts each of their names
    // and checks that the stored one is among them.
    std::set<std::string> names;
    for (int i = 0; i < kSavers; ++i) {
      names.insert("Mug " + std::to_string(i));
      if (replies[i].status != 200) ++failed;
      EXPECT_EQ(replies[i].status, 200) << "round " << round << ": " << replies[i].body;
    }
    auto row = readRow(product, 1, 1);
    // Has to be an ASSERT, since the next line reads through the optional.
    ASSERT_TRUE(row.has_value()) << "round " << round;
    EXPECT_TRUE(names.contains(row->at("name"))) << row->at("name");
    EXPECT_EQ(row->at("description"), "");
  }
  EXPECT_EQ(failed, 0) << "failed saves in " << kRounds * kSavers;
  // Six rounds have to leave six rows: the savers of a round share one row.
  EXPECT_EQ(rowCount(), static_cast<size_t>(kRounds));
  // A save of a missing row is no failed statement.
  std::string logged = out.Stop();
  // Looking up a missing row and losing the race to create it are both normal here, so neither may
  // be logged as a failure.
  EXPECT_EQ(logged.find("record not found"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("[error]"), std::string::npos) << logged;
}

TEST_F(ProductDescriptionApi, SaveRefusesFieldsAndMarkupBeforeWritingAnything) {
  insertRow(6, 1, 1, kSource);
  // A column that can't be written gives err_bad_field, and markup that is not well-formed gives
  // err_invalid_html. In two cases a good name comes together with a bad field, which shows that
  // all fields are checked before one is written. Names must match exactly: "Name" is refused, and
  // so is a name containing a backtick.
  struct {
    bj::object body;
    std::string key;
  } cases[] = {
      {{{"link_rewrite", "mug"}}, "error.err_bad_field"},
      {{{"name", "ok"}, {"meta_keywords", "x"}}, "error.err_bad_field"},
      {{{"delivery_in_stock", "x"}}, "error.err_bad_field"},
      {{{"delivery_out_stock", "x"}}, "error.err_bad_field"},
      {{{"id_lang", "2"}}, "error.err_bad_field"},
      {{{"Name", "case matters"}}, "error.err_bad_field"},
      {{{"name`=1, `usage", "x"}}, "error.err_bad_field"},
      {{{"description", "<p>Hello"}}, "error.err_invalid_html"},
      {{{"name", "ok"}, {"description_short", "<p>Hello<br></p>"}}, "error.err_invalid_html"},
      {{{"usage", "&nbsp without semicolon"}}, "error.err_invalid_html"},
      {{{"description", "&foo;"}}, "error.err_invalid_html"},
      {{{"description", "<p>bare & ampersand</p>"}}, "error.err_invalid_html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(bj::serialize(c.body));
    // Each body goes to product 6, which has a row, and then to product 60, which has none. The
    // counts after the loop show that the refused saves neither changed the first nor created the
    // second.
    expectError(saveJson("productID=6&productShopID=1&productLangID=1", c.body), 400, c.key);
    expectError(saveJson("productID=60&productShopID=1&productLangID=1", c.body), 400, c.key);
  }
  EXPECT_EQ(readRow(6, 1, 1), kSource);
  EXPECT_EQ(rowCount(), 1u);  // the missing row was not made either

  // Well-formed markup, entities and unchecked plain text pass.
  Row ok = {{"description", "<p>Hello<br/></p>"},
            {"description_short", "a&nbsp;b &eacute; &#233; &amp;"},
            {"usage", ""},
            {"name", "Fish & Chips <bare>"},
            {"meta_title", "A & B"}};
  // All five texts go in one save, so a check that wrongly refused one of them would fail the
  // whole request. The plain-text columns take a bare ampersand and angle brackets, which the
  // markup columns would refuse.
  bj::object body;
  for (const auto& [k, v] : ok) body[k] = v;
  Reply r = saveJson("productID=6&productShopID=1&productLangID=1", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(readRow(6, 1, 1), with(kSource, ok));
}

// VARCHAR columns count characters, TEXT columns bytes; a text past its column is refused as a
// field that cannot be written, instead of failing the statement (strict servers) or being
// stored cut (lenient ones).
TEST_F(ProductDescriptionApi, TextsLongerThanTheirColumnAreRefusedBeforeTheDatabase) {
  insertRow(11, 1, 1, kSource);
  // Repeats the unit n times, so n counts characters and not bytes: times(twoBytes, 128) is 128
  // characters in 256 bytes.
  auto times = [](const std::string& unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  // One character of two UTF-8 bytes and one of four. They tell a limit in characters from a limit
  // in bytes: 128 characters of four bytes are 512 bytes and still fit the name, while one more
  // doesn't.
  const std::string twoBytes = "\xC4\x85", fourBytes = "\xF0\x9F\x98\x80";
  // The pairs sit on both sides of each limit. For usage the tags count too: "<p>" and "</p>" are
  // 7 bytes, so 65,528 letters make 65,535 bytes and fit, and 65,529 make 65,536 and don't.
  struct {
    std::string column, text;
    bool fits;
  } cases[] = {
      {"name", times("a", 128), true},
      {"name", times("a", 129), false},
      {"name", times("a", 200), false},
      {"name", times(twoBytes, 128), true},
      {"name", times(fourBytes, 128), true},
      {"name", times(fourBytes, 129), false},
      {"meta_title", times("t", 128), true},
      {"meta_title", times("t", 129), false},
      {"meta_description", times(twoBytes, 512), true},
      {"meta_description", times("d", 513), false},
      {"available_now", times("n", 255), true},
      {"available_now", times("n", 256), false},
      {"available_later", times(twoBytes, 256), false},
      {"description", times("x", 65535), true},
      {"description", times("x", 65536), false},
      {"description_short", times(twoBytes, 32768), false},  // 32,768 characters, 65,536 bytes
      {"usage", "<p>" + times("u", 65528) + "</p>", true},
      {"usage", "<p>" + times("u", 65529) + "</p>", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column + " of " + std::to_string(c.text.size()) + " bytes");
    Reply r = saveJson("productID=11&productShopID=1&productLangID=1", bj::object{{c.column, c.text}});
    if (c.fits) {
      ASSERT_EQ(r.status, 200) << r.body;
      // Reading the text back in full shows that it was stored without being cut.
      EXPECT_EQ(readRow(11, 1, 1)->at(c.column), c.text);
      continue;
    }
    expectError(r, 400, "error.err_bad_field");
    // An accepted text of an earlier case may still be in the column, so this compares with the
    // refused text and doesn't expect the original one.
    EXPECT_NE(readRow(11, 1, 1)->at(c.column), c.text);
    // Nor is a missing row made.
    expectError(saveJson("productID=12&productShopID=1&productLangID=1", bj::object{{c.column, c.text}}), 400,
                "error.err_bad_field");
    EXPECT_FALSE(readRow(12, 1, 1).has_value());
  }
}

TEST_F(ProductDescriptionApi, SaveBodiesByContentType) {
  insertRow(8, 1, 1, {});
  const std::string q = "productID=8&productShopID=1&productLangID=1";
  // The cases build on each other. The last field is the name stored after the case, and a refused
  // body keeps the name of the case before, so moving a case changes what the following ones
  // expect. The empty form is accepted but changes nothing: "Mug & Cup" stays.
  struct {
    const char* what;
    std::string contentType;
    std::string body;
    int status;
    std::string name;  // the stored name afterwards
  } cases[] = {
      {"text/plain", "text/plain", R"({"name":"x"})", 400, ""},
      {"no content type", "", R"({"name":"x"})", 400, ""},
      {"number value", "application/json", R"({"name":5})", 400, ""},
      {"null value", "application/json", R"({"name":null})", 400, ""},
      {"nested value", "application/json", R"({"name":{"a":"b"}})", 400, ""},
      {"array body", "application/json", R"(["name"])", 400, ""},
      {"empty JSON body", "application/json", "", 400, ""},
      {"malformed JSON", "application/json", R"({"name":"x")", 400, ""},
      {"JSON with charset", "application/json; charset=utf-8", R"({"name":"json"})", 200, "json"},
      {"URL-encoded form", "application/x-www-form-urlencoded", "name=Mug+%26+Cup&meta_title=T%C3%A9", 200, "Mug & Cup"},
      {"empty form", "application/x-www-form-urlencoded", "", 200, "Mug & Cup"},
      {"multipart form", "multipart/form-data; boundary=XX",
       "--XX\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nFrom <form>\r\n--XX--\r\n", 200, "From <form>"},
      {"malformed multipart", "multipart/form-data; boundary=XX", "--XX\r\nno end", 400, "From <form>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reply r = save(q, c.contentType, c.body);
    if (c.status == 400) {
      expectError(r, 400, "error.err_invalid_body");
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
    EXPECT_EQ(readRow(8, 1, 1)->at("name"), c.name);
  }
  // The URL-encoded case set this title from "T%C3%A9", and the later forms didn't name it, so it
  // is still stored.
  EXPECT_EQ(readRow(8, 1, 1)->at("meta_title"), "T\xC3\xA9");
}

TEST_F(ProductDescriptionApi, HostileValuesAreStoredVerbatim) {
  const std::string q = "productID=9&productShopID=1&productLangID=1";
  // The texts contain what SQL or a statement builder might read as syntax: quotes, backslashes,
  // comment marks and placeholders such as ? and $1. The script text in usage is written with
  // entities because that column accepts only well-formed markup.
  Row hostile = {{"name", "'; DROP TABLE `ps_product_lang`; --"},
                 {"meta_title", "\" OR \"1\"=\"1"},
                 {"meta_description", "\\' \\\" \\\\ %s ? ?? $1"},
                 {"available_now", "Robert'); DELETE FROM kelmo_language; --"},
                 {"usage", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"}};
  bj::object body;
  for (const auto& [k, v] : hostile) body[k] = v;
  Reply r = saveJson(q, body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto row = readRow(9, 1, 1);
  // The row didn't exist before the save, so its presence also shows that creating it works with
  // these texts.
  ASSERT_TRUE(row.has_value());
  for (const auto& [k, v] : hostile) EXPECT_EQ(row->at(k), v) << k;
  expectRecord(get("/get-product-description", q), 9, 1, 1, *row);
  // One of the texts names this table in a DELETE statement. The two demo languages must still be
  // there.
  auto langs = db::DB->Query("SELECT COUNT(*) AS n FROM `kelmo_language`");
  ASSERT_TRUE(langs.has_value());
  EXPECT_EQ(sql::RowView(*langs, 0).Uint("n"), 2u);
}

// ---- translating ----

TEST_F(ProductDescriptionApi, TranslationSendsTheReducedPromptAndMergesTheAnswer) {
  insertRow(7, 1, 1, kSource);
  Reply r = translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2");
  // The answer is the source record with the eight fields replaced, and it keeps the source's
  // lang_id 1 although the texts are in language 2. The other four columns come back unchanged.
  expectRecord(r, 7, 1, 1, with(kSource, kMerged));

  auto seen = model_->Requests();
  // Has to hold before seen[0] is read. It also shows that all eight fields travel in one request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/responses");
  EXPECT_EQ(seen[0].Header("Authorization"), std::string("Bearer ") + kKey);
  bj::value sent = bj::parse(seen[0].body);
  // Comparing the whole body means that a further parameter in the request would fail the test
  // too. Language 2 appears in the prompt by its code, "pl".
  EXPECT_EQ(sent, (bj::object{{"model", "gpt-4.1-mini"}, {"input", expectedPrompt("pl")}}));
  // Nothing written.
  EXPECT_EQ(readRow(7, 1, 1), kSource);
  // One row means that no row was made for the target language either. Storing the translation
  // takes a separate save.
  EXPECT_EQ(rowCount(), 1u);
}

TEST_F(ProductDescriptionApi, AnswerSplitOverSeveralPartsIsReadAsOneText) {
  insertRow(7, 1, 1, kSource);
  std::string text = answerText(kPolish);
  // The cuts fall at awkward places: after the first character, inside the name of an opening tag,
  // between "<" and "a>", and three characters before the end. A server that read the parts one by
  // one, or put something between them, would lose a tag.
  for (size_t cut : {size_t{1}, text.find("<translation_of_product_name>") + 5, text.find("<a>") + 1, text.size() - 3}) {
    SCOPED_TRACE(cut);
    // The limit is needed for the last cut: size - 3 + 17 lies past the end, and substr throws
    // when it starts there. The final part is then empty.
    size_t second = std::min(cut + 17, text.size());
    // The script runs later, while the server handles the request, so it takes copies of the text
    // and both positions.
    model_->SetScript([=](const PeerRequest&) {
      return completed({text.substr(0, cut), text.substr(cut, second - cut), "", text.substr(second)});
    });
    expectRecord(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 7, 1, 1,
                 with(kSource, kMerged));
  }
}

TEST_F(ProductDescriptionApi, TranslateThenSaveRoundTrip) {
  insertRow(7, 1, 1, kSource);
  Reply translated = translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2");
  ASSERT_EQ(translated.status, 200) << translated.body;
  bj::object record = parse(translated).as_object();
  bj::object fields;
  // Only the eight translated fields are sent back. The record also has ids and columns such as
  // link_rewrite, and a save that names one of those is refused.
  for (const auto& [column, tag] : kTags) fields[column] = record.at(column);
  // The save goes to language 2, which has no row yet, so it creates the row and fills it.
  Reply saved = saveJson("productID=7&productShopID=1&productLangID=2", fields);
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto row = readRow(7, 1, 2);
  ASSERT_TRUE(row.has_value());
  for (const auto& [column, tag] : kTags) EXPECT_EQ(row->at(column), record.at(column).as_string()) << column;
}

TEST_F(ProductDescriptionApi, PromptInstructionsAndTheLanguageLookup) {
  insertRow(7, 1, 1, kSource);
  // Source and target may be the same language. The request is made all the same, with the code
  // "en". The peer answers with kPolish whatever it is asked, so the expected record doesn't
  // change.
  expectRecord(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=1"), 7, 1, 1,
               with(kSource, kMerged));
  ASSERT_EQ(model_->Count(), 1u);
  EXPECT_EQ(bj::parse(model_->Requests()[0].body).at("input").as_string(), expectedPrompt("en"));

  // Target 0 names the live language with the lowest id (English here).
  expectRecord(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=0"), 7, 1, 1,
               with(kSource, kMerged));
  ASSERT_EQ(model_->Count(), 2u);
  EXPECT_EQ(bj::parse(model_->Requests()[1].body).at("input").as_string(), expectedPrompt("en"));

  // A language that does not exist, or a missing source row: no request is sent.
  expectError(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=99"), 500,
              "error.err_internal_server_error");
  expectError(translate("productID=7&productShopID=1&productFromLangID=2&productToLangID=1"), 500,
              "error.err_internal_server_error");
  // Still the two requests of the successful translations: both failures happened before the model
  // was called.
  EXPECT_EQ(model_->Count(), 2u);

  // Empty fields still make a request with every wrapper.
  insertRow(70, 1, 1, {});
  // The answer has all eight pairs with nothing in them, which matches the empty row and so merges
  // into an empty record.
  model_->SetScript([](const PeerRequest&) { return completed({answerText({})}); });
  expectRecord(translate("productID=70&productShopID=1&productFromLangID=1&productToLangID=2"), 70, 1, 1, {});
  ASSERT_EQ(model_->Count(), 3u);
  std::string input(bj::parse(model_->Requests()[2].body).at("input").as_string());
  // The second section follows directly after the empty first one, so an empty field is neither
  // skipped nor does it take away its instruction.
  EXPECT_TRUE(input.starts_with(instruction(true, "pl") + "\n\n<translation_of_product_description></translation_of_product_description>\n\n" +
                                instruction(false, "pl") + "\n\n<translation_of_product_short_description>"))
      << input;
  EXPECT_TRUE(input.ends_with("<translation_of_product_usage></translation_of_product_usage>")) << input;
}

TEST_F(ProductDescriptionApi, PlainTextIsEscapedForThePromptAndStoredMarkupIsCheckedBeforeTheCall) {
  // A plain-text ampersand is escaped and comes back as plain text.
  insertRow(7, 1, 1, with(kSource, {{"name", "Fish & Chips"}}));
  // The name makes the whole trip: "Fish & Chips" is sent as "Fish &amp; Chips", "Ryba &amp;
  // frytki" comes back, and the record has "Ryba & frytki".
  expectRecord(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 7, 1, 1,
               with(kSource, kMerged));
  // The model answering a bare ampersand breaks the format.
  model_->SetScript([](const PeerRequest&) { return completed({answerText(with(kPolish, {{"name", "Ryba & frytki"}}))}); });
  expectError(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 503,
              "error.err_openai_bad_output");

  // Stored markup that is not well-formed could never be merged: it is answered as such, and the
  // model is not paid for.
  model_->SetScript([](const PeerRequest&) { return completed({answerText(kPolish)}); });
  // Each entry spoils one markup column: an unclosed tag, a bare ampersand, a list item that is
  // never closed, and an entity without its semicolon.
  const Row broken[] = {{{"description", "<p>Hello"}},
                        {{"description_short", "Fish & chips"}},
                        {{"usage", "<ul><li>Wash</ul>"}},
                        {{"usage", "&nbsp without semicolon"}}};
  for (const Row& b : broken) {
    SCOPED_TRACE(b.begin()->first + ": " + b.begin()->second);
    // Each round inserts the same product, shop and language again, so the row of the round before
    // has to go first.
    exec("DELETE FROM `ps_product_lang`");
    model_->ClearRequests();
    insertRow(7, 1, 1, with(kSource, b));
    expectError(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 400,
                "error.err_invalid_html");
    EXPECT_EQ(model_->Count(), 0u);
  }
}

TEST_F(ProductDescriptionApi, ModelFailuresAnswer503) {
  insertRow(7, 1, 1, kSource);
  // The extra header asks for a wait of one millisecond before the next try, which keeps the cases
  // with retries short.
  auto error = [](int status) {
    PeerAnswer a = JsonAnswer(status, R"({"error":{"message":"no","type":"server_error"}})");
    a.headers.emplace_back("retry-after-ms", "1");
    return a;
  };
  std::string noUsage = answerText(kPolish);
  // Usage is the last pair, so cutting at the separator before it leaves the other seven whole and
  // the text otherwise well-formed.
  noUsage.resize(noUsage.find("\n\n<translation_of_product_usage>"));
  // The two keys tell apart a call that gave no completed answer and a completed answer that can't
  // be merged. The last number is how many requests the peer should see: three where trying again
  // can help, as with status 500 or a dropped connection, and one where it can't, as with status
  // 400 or an unusable text.
  struct {
    const char* what;
    HttpPeer::Script script;
    std::string key;
    size_t requests;
  } cases[] = {
      {"incomplete with text", [](const PeerRequest&) { return completed({answerText(kPolish)}, "incomplete"); },
       "error.err_openai_response_fail", 1},
      {"failed", [](const PeerRequest&) { return completed({}, "failed"); }, "error.err_openai_response_fail", 1},
      {"no status", [](const PeerRequest&) { return JsonAnswer(200, R"({"output":[]})"); }, "error.err_openai_response_fail", 1},
      {"not JSON", [](const PeerRequest&) { return JsonAnswer(200, "<html>"); }, "error.err_openai_response_fail", 1},
      {"server errors on every try", [&](const PeerRequest&) { return error(500); }, "error.err_openai_response_fail", 3},
      {"bad request", [&](const PeerRequest&) { return error(400); }, "error.err_openai_response_fail", 1},
      {"hang-up on every try", [](const PeerRequest&) { return PeerAnswer{.hangUp = true}; }, "error.err_openai_response_fail", 3},
      {"usage pair missing", [=](const PeerRequest&) { return completed({noUsage}); }, "error.err_openai_bad_output", 1},
      {"no output", [](const PeerRequest&) { return JsonAnswer(200, R"({"status":"completed"})"); }, "error.err_openai_bad_output", 1},
      {"another structure", [](const PeerRequest&) {
         // The source has a ul and this answer an ol around the same item, so the tags no longer
         // match those of the source.
         return completed({answerText(with(kPolish, {{"usage", "<ol><li>Umyc</li></ol>"}}))});
       }, "error.err_openai_bad_output", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    model_->ClearRequests();
    model_->SetScript(c.script);
    expectError(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 503, c.key);
    if (std::string_view(c.what) == "hang-up on every try") {
      // The first try may go out on a connection kept from the case before; when the peer drops
      // it unanswered, the transport sends the request once more on a new one.
      EXPECT_GE(model_->Count(), c.requests);
      EXPECT_LE(model_->Count(), c.requests + 1);
    } else {
      EXPECT_EQ(model_->Count(), c.requests);
    }
  }
  // A refusal that is tried again, then an answer.
  model_->ClearRequests();
  // The peer gives one answer after the other: 429, 503, then the translation. The success on the
  // third request also shows that both refusals are tried again.
  model_->SetScript(testsupport::Sequence({error(429), error(503), completed({answerText(kPolish)})}));
  expectRecord(translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2"), 7, 1, 1,
               with(kSource, kMerged));
  EXPECT_EQ(model_->Count(), 3u);
  EXPECT_EQ(readRow(7, 1, 1), kSource);
}

TEST_F(ProductDescriptionApi, TheKeyNeverReachesTheLogs) {
  insertRow(7, 1, 1, kSource);
  // The peer repeats the key in its error message, so passing that message on to the log or to the
  // reply would reveal it.
  model_->SetScript([](const PeerRequest&) {
    return JsonAnswer(401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kKey +
                               R"(","type":"invalid_request_error","code":"invalid_api_key"}})");
  });
  testsupport::CaptureFd out(1), err(2);
  Reply r = translate("productID=7&productShopID=1&productFromLangID=1&productToLangID=2");
  // Both captures end before the checks, so that the messages of a failing check go to the real
  // output.
  std::string logged = out.Stop() + err.Stop();
  expectError(r, 503, "error.err_openai_response_fail");
  // Proves that the capture caught the request's log line. Without it, an empty log would satisfy
  // the next check.
  EXPECT_NE(logged.find("/translate-product-description"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(kKey), std::string::npos) << logged;
  EXPECT_EQ(r.body.find(kKey), std::string::npos);
}

TEST_F(ProductDescriptionApi, OtherRequestsAreServedWhileATranslationWaits) {
  insertRow(7, 1, 1, kSource);
  model_->SetScript([](const PeerRequest&) {
    PeerAnswer a = completed({answerText(kPolish)});
    a.hold = true;
    return a;
  });
  // The thread writes this reply and the test reads it after join, so the two never use it at the
  // same time.
  Reply slow;
  std::thread waiting([&] {
    // The thread needs a connection of its own, because the shared client is sending other
    // requests while this one waits.
    Client own("127.0.0.1", port_);
    slow = own.Get(std::string(kBase) + "/translate-product-description?productID=7&productShopID=1&productFromLangID=1&productToLangID=2",
                   {{"Authorization", bearer_}});
  });
  // Waits until the peer has the request, so that the requests below really run while the
  // translation is pending.
  model_->WaitForRequests(1);
  EXPECT_EQ(client().Get("/health").status, 200);
  expectRecord(get("/get-product-description", "productID=7&productShopID=1&productLangID=1"), 7, 1, 1, kSource);
  // Must come before join: the thread is waiting for the held answer and wouldn't end without it.
  model_->Release();
  waiting.join();
  expectRecord(slow, 7, 1, 1, with(kSource, kMerged));
}

// A client that shuts its sending side and waits gets the translation, however long the model takes.
TEST_F(ProductDescriptionApi, AClientThatOnlyStopsSendingGetsTheTranslation) {
  insertRow(7, 1, 1, kSource);
  const std::string target =
      std::string(kBase) + "/translate-product-description?productID=7&productShopID=1&productFromLangID=1&productToLangID=2";
  // The same translation over an ordinary connection gives the body that the raw client's reply is
  // compared with below.
  Reply direct = client().Get(target, signedIn());
  ASSERT_EQ(direct.status, 200) << direct.body;
  model_->SetScript([](const PeerRequest&) {
    PeerAnswer a = completed({answerText(kPolish)});
    // The delay keeps the translation open well after the client has closed its sending side, so
    // the server sees the end of input while it is still working.
    a.delay = std::chrono::milliseconds(1500);
    return a;
  });
  testhttp::RawClient raw(port_);
  ASSERT_TRUE(raw.Send(testhttp::RequestText("GET", target, "Authorization: " + bearer_ + "\r\n")));
  // Closes one direction only, after the complete request was sent. The client can still read, so
  // the server must not take this for a client that has left.
  raw.CloseWrite();
  auto r = raw.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, direct.body);
}

// A client whose connection is reset while its translation waits is gone: its work ends, nothing
// is answered, and the request's log line says the client left instead of a status it never got.
TEST_F(ProductDescriptionApi, AClientGoneMidTranslationIsLoggedAsGone) {
  insertRow(7, 1, 1, kSource);
  // The answer is held until after the log line was looked for, so the translation can't finish
  // normally before the reset.
  model_->SetScript([](const PeerRequest&) {
    PeerAnswer a = completed({answerText(kPolish)});
    a.hold = true;
    return a;
  });
  testsupport::CaptureFd out(1);
  {
    testhttp::RawClient raw(port_);
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send(testhttp::RequestText(
        "GET", std::string(kBase) + "/translate-product-description?productID=7&productShopID=1&productFromLangID=1&productToLangID=2",
        "Authorization: " + bearer_ + "\r\n")));
    // The reset has to come while the server waits for the model. Sent earlier, it could arrive
    // before the translation had begun.
    model_->WaitForRequests(1);
    raw.Reset();
  }
  // The line is written once the cancelled work has ended.
  std::string line;
  // Looks up to 1,000 times with 10 milliseconds between, about ten seconds in all, and stops at
  // the first complete line.
  for (int i = 0; i < 1000 && line.empty(); ++i) {
    std::string text = out.SoFar();
    size_t at = text.find("/translate-product-description");
    // A path without a line break after it is a line still being written, so the loop waits for
    // the rest and doesn't take half a line.
    size_t end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      size_t begin = text.rfind('\n', at);
      // The line starts after the break before the path, or at 0 if it is the first one captured.
      // Taking the whole line matters because the status stands in it as a field of its own.
      line = text.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Lets go of the held answer whether or not a line was found, before an ASSERT can leave the
  // test.
  model_->Release();
  const std::string& logged = out.Stop();  // the test's own messages go to standard output too
  ASSERT_FALSE(line.empty()) << logged;
  EXPECT_NE(line.find("| 499 |"), std::string::npos) << line;
  EXPECT_NE(line.find("client closed the connection"), std::string::npos) << line;
}

}  // namespace
