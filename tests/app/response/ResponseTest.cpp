// The envelope's JSON form and the error catalogue's keys, statuses and translated messages.
#include <gtest/gtest.h>

#include <set>

#include "app/utils/i18n/Translations.hpp"
#include "app/utils/nullable/Nullable.hpp"
#include "app/utils/response/Response.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "http/Ctx.hpp"

namespace {

using namespace responseErrors;

// Pins down, by exact value, the JSON text an envelope is written as and what an error is answered
// with: its translation key, HTTP status and message. The Envelope tests turn an envelope into
// text through jsonOf and compare strings. The Catalogue fixture loads a fresh global translation
// store from the table that catalogue() returns, so its tests look up texts derived from the same
// rows they check. The store has to be loaded before a message is looked up, since without a text
// the lookup answers with the key itself.
template <class T>
std::string jsonOf(const response::Response<T>& r) {
  json::Writer w;
  response::ToJson(w, r);
  return std::move(w).str();
}

TEST(Envelope, FieldsLeftOutWhenEmptyOrAbsent) {
  using Map = std::map<std::string, std::string>;
  // The pairs go in as b, a and come out as a, b because std::map sorts them. The count is zero
  // but present, so it is written.
  auto full = response::Make(201, nullable::GetNil(Map{{"b", "2"}, {"a", "<1>"}}), nullable::GetNil(int64_t{0}),
                             "ok & done");
  EXPECT_EQ(full.Status, 201);
  EXPECT_EQ(jsonOf(full), R"({"message":"ok \u0026 done","items":{"a":"\u003c1\u003e","b":"2"},"count":0})");

  // Map has to be named here, since empty braces give the template nothing to deduce it from. The
  // status is kept in the envelope but is no part of the JSON.
  auto bare = response::Make<Map>(400, {}, {}, "");
  EXPECT_EQ(bare.Status, 400);
  EXPECT_EQ(jsonOf(bare), "{}");

  // Present but empty differs from absent: this map is written as an empty object, whereas the
  // absent one above leaves no items field.
  auto emptyItems = response::Make(200, nullable::GetNil(Map{}), {}, "m");
  EXPECT_EQ(jsonOf(emptyItems), R"({"message":"m","items":{}})");
}

TEST(Envelope, TranslationsSortLanguageIdsAsText) {
  auto keys = std::make_shared<const i18n::KeyMap>(i18n::KeyMap{{"k", "v"}});
  auto comps = std::make_shared<const i18n::ComponentMap>(i18n::ComponentMap{{"be", keys}});
  auto scopes = std::make_shared<const i18n::ScopeMap>(i18n::ScopeMap{{"Backend", comps}});
  // JSON object keys are text, so 10 comes before 2: the character 1 sorts before the character 2.
  auto t = std::make_shared<const i18n::TranslationResponse>(i18n::TranslationResponse{{2, scopes}, {10, scopes}});
  auto env = response::Make(200, nullable::GetNil(t), {}, "");
  EXPECT_EQ(jsonOf(env), R"({"items":{"10":{"Backend":{"be":{"k":"v"}}},"2":{"Backend":{"be":{"k":"v"}}}}})");
}

TEST(Envelope, StoreBuiltTranslationsWriteAsTheirMaps) {
  // The store encodes each component once when it loads; the answer must be what writing the
  // maps themselves gives.
  i18n::TranslationsStore store;
  std::vector<model::Translation> rows;
  auto add = [&](uint64_t lang, std::string comp, std::string key, std::string text) {
    model::Translation t;
    t.LangID = lang;
    t.Scope.Name = "Backend";
    t.Component.Name = std::move(comp);
    t.Key = std::move(key);
    t.Data = std::move(text);
    rows.push_back(std::move(t));
  };
  add(1, "be", "b", "<b>&\"quoted\"</b>");
  // Covers non-ASCII letters, the line separator U+2028 and a lone byte that is not valid UTF-8,
  // where two ways of encoding could easily differ.
  add(1, "be", "a", "zażółć \xE2\x80\xA8 \xff");
  add(10, "error", "e", "");
  ASSERT_FALSE(store.LoadTranslations(rows));
  auto built = store.GetTranslations(0, "", {});
  ASSERT_TRUE(built.has_value());

  i18n::TranslationResponse plain;
  for (const auto& [lang, scopes] : **built) {
    auto scopeCopy = std::make_shared<i18n::ScopeMap>();
    for (const auto& [scope, comps] : *scopes) {
      auto compCopy = std::make_shared<i18n::ComponentMap>();
      // Building the KeyMap from the range of pairs, not by copying the object, hands the plain
      // side nothing but keys and texts.
      for (const auto& [comp, keys] : *comps)
        compCopy->emplace(comp, std::make_shared<const i18n::KeyMap>(keys->begin(), keys->end()));
      scopeCopy->emplace(scope, std::move(compCopy));
    }
    plain.emplace(lang, std::move(scopeCopy));
  }
  json::Writer a, b;
  response::ToJson(a, **built);
  response::ToJson(b, plain);
  EXPECT_EQ(a.str(), b.str());
  // Two equal but wrong outputs would pass the comparison above, so one escaped text is also
  // checked against a literal.
  EXPECT_NE(a.str().find(R"("b":"\u003cb\u003e\u0026\"quoted\"\u003c/b\u003e")"), std::string::npos) << a.str();
}

// Points at the catalogue's own object because a copy with the same text does not match. The key
// is held without the "error." that ErrorKey puts before it.
struct Entry {
  const errors::Error* err;
  std::string key;
  int status;
};

// SetUp loads a text for each row and the tests walk the same rows, so a new row is both loaded
// and checked.
const std::vector<Entry>& catalogue() {
  static const std::vector<Entry> all = {
      {&ErrInvalidBody, "err_invalid_body", 400},
      {&ErrInvalidCredentials, "err_invalid_credentials", 401},
      {&ErrNotAuthenticated, "err_not_authenticated", 401},
      {&ErrUserNotFound, "err_user_not_found", 400},
      {&ErrUserInactive, "err_user_inactive", 400},
      {&ErrEmailNotVerified, "err_email_not_verified", 400},
      {&ErrEmailExists, "err_email_exists", 409},
      {&ErrInvalidToken, "err_invalid_token", 401},
      {&ErrTokenExpired, "err_token_expired", 401},
      {&ErrFirstLastNameRequired, "err_first_last_name_required", 400},
      {&ErrEmailRequired, "err_email_required", 400},
      {&ErrEmailPasswordRequired, "err_email_password_required", 400},
      {&ErrTokenRequired, "err_token_required", 400},
      {&ErrRefreshTokenRequired, "err_refresh_token_required", 400},
      {&ErrInvalidResetToken, "err_invalid_reset_token", 400},
      {&ErrResetTokenExpired, "err_reset_token_expired", 400},
      {&ErrPasswordsDoNotMatch, "err_passwords_do_not_match", 400},
      {&ErrInvalidPassword, "err_invalid_password", 400},
      {&ErrTokenPasswordRequired, "err_token_password_required", 400},
      {&ErrInvalidVerificationToken, "err_invalid_verification_token", 400},
      {&ErrVerificationTokenExpired, "err_verification_token_expired", 400},
      {&ErrBadAttribute, "err_bad_attribute", 400},
      {&ErrBadField, "err_bad_field", 400},
      {&ErrInvalidXHTML, "err_invalid_html", 400},
      {&ErrOpenAIResponseFail, "err_openai_response_fail", 503},
      {&ErrOpenAIBadOutput, "err_openai_bad_output", 503},
      {&ErrCrossSiteRequest, "err_cross_site_request", 403},
      {&ErrInvalidEmail, "err_invalid_email", 400},
      {&ErrTooManyAttempts, "err_too_many_attempts", 429},
  };
  return all;
}

// The language of the catalogue's texts below, and of the request that c_ stands for.
constexpr uint64_t kEnglish = 1;

// A new fixture object, and so a new c_, is made for each test, but the store is global and
// outlives it. SetUp therefore replaces the store, which also undoes a test that swapped in an
// empty one.
class Catalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::TransStore = i18n::newTranslationsStore();
    std::vector<model::Translation> rows;
    for (const auto& e : catalogue()) {
      model::Translation t;
      t.LangID = 1;
      t.Scope.Name = "Backend";
      t.Component.Name = "error";
      t.Key = e.key;
      t.Data = "text of " + e.key;
      rows.push_back(t);
    }
    // The text given for errors outside the catalogue, so it has no row in the table.
    model::Translation internal;
    internal.LangID = 1;
    internal.Scope.Name = "Backend";
    internal.Component.Name = "error";
    internal.Key = "err_internal_server_error";
    internal.Data = "Internal";
    rows.push_back(internal);
    ASSERT_FALSE(i18n::TransStore->LoadTranslations(rows));
    // std::any gives a value back only as the exact type it was stored with, here uint64_t; a
    // plain 1 would be stored as int.
    c_.Locals("langID", std::any(kEnglish));
  }
  http::Ctx c_;
};

TEST_F(Catalogue, EveryValueHasItsKeyStatusAndText) {
  std::set<std::string> texts;
  for (const auto& e : catalogue()) {
    EXPECT_EQ(ErrorKey(*e.err), "error." + e.key) << e.err->Message();
    EXPECT_EQ(GetErrorStatus(*e.err), e.status) << e.err->Message();
    EXPECT_EQ(GetErrorCode(kEnglish, *e.err), "text of " + e.key);
    texts.insert(e.err->Message());
  }
  EXPECT_EQ(texts.size(), catalogue().size());  // distinct values with distinct texts
}

TEST_F(Catalogue, WrappedAndUnknownErrors) {
  auto wrapped = errors::Errorf("refresh failed: {}", ErrTokenExpired);
  EXPECT_EQ(GetErrorStatus(wrapped), 401);
  EXPECT_EQ(GetErrorCode(kEnglish, wrapped), "text of err_token_expired");

  // An error outside the catalogue becomes 500 with the general text, so the database's wording
  // does not reach the message.
  auto db = errors::New("Table 'x' doesn't exist");
  EXPECT_EQ(GetErrorStatus(db), 500);
  EXPECT_EQ(GetErrorCode(kEnglish, db), "Internal");

  // The two lookups test in different orders: the message takes ErrInvalidBody first, the status
  // takes ErrInvalidCredentials first.
  auto both = errors::Errorf("{} / {}", ErrInvalidBody, ErrInvalidCredentials);
  EXPECT_EQ(ErrorKey(both), std::string("error.err_invalid_body"));
  EXPECT_EQ(GetErrorStatus(both), 401);

  // A copy with the same text is not the catalogue value.
  EXPECT_EQ(GetErrorStatus(errors::New("token has expired")), 500);
}

// Two ways to have no text: language 0 with a loaded store, then a real language with an empty
// store. Both fall back to the key.
TEST_F(Catalogue, KeyWhenNothingIsLoadedOrNoLanguage) {
  EXPECT_EQ(GetErrorCode(0, ErrEmailExists), "error.err_email_exists");
  i18n::TransStore = i18n::newTranslationsStore();
  EXPECT_EQ(GetErrorCode(kEnglish, ErrEmailExists), "error.err_email_exists");
}

// SendError gives back no error once the answer is written. The call names no language, so the
// translated text also shows that it was taken from c_.
TEST_F(Catalogue, ErrorAnswer) {
  EXPECT_FALSE(SendError(c_, errors::Errorf("x: {}", ErrEmailExists)));
  EXPECT_EQ(c_.StatusCode(), 409);
  EXPECT_EQ(c_.ResponseBody(), R"({"error":"text of err_email_exists"})");
  EXPECT_EQ(c_.ResponseHeader("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
