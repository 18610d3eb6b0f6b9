// Sign-in with Google through the real endpoints, with a local HTTP server in Google's place that
// records what it is sent and answers as Google does.
#include <algorithm>
#include <mutex>

#include "api/AuthFixture.hpp"
#include "http/Ctx.hpp"
#include "support/HttpPeer.hpp"

namespace {

using namespace authtest;
using testsupport::HttpPeer;
using testsupport::JsonAnswer;
using testsupport::PeerAnswer;
using testsupport::PeerRequest;

// Signs customers in through the server's Google endpoints and checks the answers, the cookies,
// the database rows and the mails that follow. The suite starts one FakeGoogle behind an HttpPeer
// and points the server's three Google addresses at it. A test sets the profile to be answered,
// start() fetches a state cookie, and callback() plays the browser coming back with that cookie
// and a query. Afterwards the test can look at what the peer recorded and at the kelmo_ tables.
// The peer and its answers are shared by the whole suite: recorded requests are cleared before
// each test, the answers are not.
constexpr const char* kClientID = "client-1.apps.test";
constexpr const char* kClientSecret = "se+cret&=/ x";  // every character a form must encode
// Nothing is fetched from this address: the tests call the callback themselves, and it only
// travels as text in the authorization URL and in the token form.
constexpr const char* kRedirect = "http://127.0.0.1:3000/api/v1/public/auth/google/callback";
constexpr const char* kGoogleToken = "ya29.a0-token";

// Google's two back-channel endpoints; the token answer and the profile are set by each test.
struct FakeGoogle {
  // Guards both answers, which tests replace while the peer may be reading them through Answer.
  std::mutex mu;
  PeerAnswer token = JsonAnswer(200, bj::serialize(bj::object{{"access_token", kGoogleToken}, {"expires_in", 3599},
                                                              {"token_type", "Bearer"}}));
  // Until a test calls answerProfile, asking for the profile fails.
  PeerAnswer profile = JsonAnswer(500, "{}");

  // Returns a copy made under the lock. Targets must match exactly, so a request to a wrong path,
  // or with a query added, gets the 404.
  PeerAnswer Answer(const PeerRequest& r) {
    std::lock_guard lock(mu);
    if (r.target == "/token") return token;
    if (r.target == "/oauth2/v2/userinfo") return profile;
    return JsonAnswer(404, R"({"error":"not_found"})");
  }
};

// The names are the same for each profile, so tests tell customers apart by id and email and can
// expect "Gia" and "Rossi" for whoever is created from one.
bj::object profileOf(const std::string& id, const std::string& email, bool verified = true,
                     const std::string& picture = "https://pics.test/a.png") {
  return {{"id", id},           {"email", email},         {"verified_email", verified}, {"name", "Gia Rossi"},
          {"given_name", "Gia"}, {"family_name", "Rossi"}, {"picture", picture},      {"locale", "it"}};
}

class GoogleSignIn : public AuthApi {
 protected:
  // The order matters: the peer's handler reads google_, and the server's configuration needs the
  // URL of a peer that already exists.
  static void SetUpTestSuite() {
    google_ = new FakeGoogle;
    peer_ = new HttpPeer([](const PeerRequest& r) { return google_->Answer(r); });
    startSuite([](config::Config& c) {
      c.OAuth.Google = {kClientID, kClientSecret, kRedirect, {}, peer_->URL() + "/o/oauth2/auth",
                        peer_->URL() + "/token", peer_->URL() + "/oauth2/v2/userinfo"};
    });
  }
  // Undone in the reverse order of the setup, so that the peer outlives its use by the suite and
  // google_ outlives the handler that reads it.
  static void TearDownTestSuite() {
    Api::TearDownTestSuite();
    delete peer_;
    delete google_;
  }
  // Lets Count() and Requests() speak of the current test alone.
  void SetUp() override { peer_->ClearRequests(); }

  // Stays in force for later sign-ins, also those of later tests, until it is replaced.
  static void answerProfile(const bj::object& p, int status = 200) {
    std::lock_guard lock(google_->mu);
    google_->profile = JsonAnswer(status, bj::serialize(p));
  }

  // The state of a started sign-in (the cookie that GET /google set).
  std::string start() {
    Reply r = get(std::string(kAuth) + "/google");
    EXPECT_EQ(r.status, 303) << r.body;
    return setCookies(r)["oauth_state"].value;
  }
  // An empty cookie means that no Cookie header is sent at all, not one with an empty value.
  Reply callback(const std::string& cookie, const std::string& query) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!cookie.empty()) headers.emplace_back("Cookie", "oauth_state=" + cookie);
    return get(std::string(kAuth) + "/google/callback?" + query, headers);
  }
  // A whole sign-in with Google for the profile the peer answers with.
  Reply signInWithGoogle(const std::string& code = "4/0Ab+c d") {
    std::string state = start();
    // The code holds a slash, a plus and a space, which must be encoded to come through the query
    // unchanged; the state is hexadecimal and needs no encoding.
    return callback(state, "state=" + state + "&code=" + http::PercentEncode(code));
  }
  // The administrator's notices about the address: every one queued, once it arrived.
  static size_t noticesFor(const std::string& email) {
    // Counts the outbox rows first, so that the wait below knows how many mails to expect. The
    // address has to be unique to the test, or notices of another one would be counted as well.
    auto queuedNotices = static_cast<size_t>(
        count("SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE recipient = ? AND LOCATE(?, body) > 0",
              {cfg_->Email.AdminEmail, email}));
    auto mails = peers_.AwaitMailsTo("auth", cfg_->Email.AdminEmail, queuedNotices,
                                     [&](const testsupport::Mail& m) { return m.Body().find(email) != std::string::npos; });
    EXPECT_EQ(mails.size(), queuedNotices) << "sent as often as queued";
    return mails.size();
  }
  // The cast lets a single helper read any expression as text. expr goes into the statement as it
  // is, so only literals belong there; the address is bound as a parameter.
  static std::string column(const std::string& email, const std::string& expr) {
    return text("SELECT CAST(" + expr + " AS CHAR) AS v FROM kelmo_customers WHERE email = ?", {email});
  }

  static inline FakeGoogle* google_ = nullptr;
  static inline HttpPeer* peer_ = nullptr;
};

TEST_F(GoogleSignIn, StartSendsTheBrowserToGoogleWithAFreshState) {
  Reply r = get(std::string(kAuth) + "/google");
  ASSERT_EQ(r.status, 303) << r.body;
  auto cookies = setCookies(r);
  ASSERT_TRUE(cookies.contains("oauth_state"));
  const SetCookie& c = cookies["oauth_state"];
  EXPECT_EQ(c.value.size(), 32u);
  // With the length above this means 32 lowercase hexadecimal digits.
  EXPECT_EQ(c.value.find_first_not_of("0123456789abcdef"), std::string::npos) << c.value;
  EXPECT_TRUE(c.Has("httponly"));
  EXPECT_FALSE(c.Has("secure"));
  EXPECT_EQ(c.attrs.at("samesite"), "Lax");
  EXPECT_EQ(c.attrs.at("path"), "/");
  // The cookie lives for ten minutes. The lower bound leaves a slow run room, and the extra second
  // above allows for rounding.
  EXPECT_GT(c.Expires(), Clock::now() + std::chrono::minutes(9));
  EXPECT_LE(c.Expires(), Clock::now() + std::chrono::minutes(10) + std::chrono::seconds(1));

  // The complete address is compared, so the order of the parameters and the encoding of the space
  // between the scopes as %20 count too. The state in it must be the one in the cookie.
  EXPECT_EQ(r.Header("Location"),
            peer_->URL() + "/o/oauth2/auth?access_type=online&client_id=client-1.apps.test&redirect_uri=" +
                "http%3A%2F%2F127.0.0.1%3A3000%2Fapi%2Fv1%2Fpublic%2Fauth%2Fgoogle%2Fcallback&response_type=code" +
                "&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fuserinfo.email%20https%3A%2F%2Fwww.googleapis.com" +
                "%2Fauth%2Fuserinfo.profile&state=" + c.value);
  EXPECT_NE(start(), c.value);
  // Starting only redirects the browser; the server itself has not yet asked Google for anything.
  EXPECT_EQ(peer_->Count(), 0u);
}

TEST_F(GoogleSignIn, CallbackWithoutTheMatchingStateIsRefusedBeforeGoogle) {
  std::string state = start();
  std::string oneOff = state;
  // Changes only the last digit and keeps it hexadecimal, so that length and form stay right and
  // just the comparison can fail.
  oneOff.back() = oneOff.back() == '0' ? '1' : '0';
  // In the last case both sides are empty: they are equal, yet must not pass as a match.
  struct Case {
    const char* name;
    std::string cookie, query;
  } cases[] = {
      {"no cookie", "", "state=" + state + "&code=abc"},
      {"one character differs", state, "state=" + oneOff + "&code=abc"},
      {"no state parameter", state, "code=abc"},
      {"empty cookie and state", "", "state=&code=abc"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Reply r = callback(k.cookie, k.query);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), tr("error.err_invalid_token"));
    // The refusal leaves the browser's state cookie alone: it is neither replaced nor deleted.
    EXPECT_FALSE(setCookies(r).contains("oauth_state"));
  }
  // Checked after the loop, so it covers all the cases: no code was exchanged in any of them.
  EXPECT_EQ(peer_->Count(), 0u);
}

TEST_F(GoogleSignIn, RefusedConsentEndsWithTheStateSpent) {
  std::string state = start();
  Reply r = callback(state, "error=access_denied&state=" + state);
  EXPECT_EQ(r.status, 400) << r.body;
  // Another error than for a wrong state, which shows that the state was accepted and the refusal
  // came afterwards.
  EXPECT_EQ(errorOf(r), tr("error.err_invalid_body"));
  auto c = setCookies(r);
  ASSERT_TRUE(c.contains("oauth_state"));
  // An empty value with an expiry in the past makes the browser delete the cookie.
  EXPECT_EQ(c["oauth_state"].value, "");
  EXPECT_LT(c["oauth_state"].Expires(), Clock::now());
  EXPECT_TRUE(c["oauth_state"].Has("httponly"));
  EXPECT_FALSE(c.contains("access_token"));
  EXPECT_EQ(peer_->Count(), 0u);
}

TEST_F(GoogleSignIn, NewCustomerIsCreatedNotifiedAndSignedIn) {
  std::string email = UniqueAddress("gnew");
  // The Google id is derived from the unique address, so it is unique as well and cannot match a
  // customer of another test.
  answerProfile(profileOf("g-" + email, email));
  Reply r = signInWithGoogle("4/0Ab+c d");
  ASSERT_EQ(r.status, 303) << r.body;
  EXPECT_EQ(r.Header("Location"), "http://front.test/en");
  auto c = setCookies(r);
  for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) EXPECT_FALSE(c[name].value.empty());
  EXPECT_EQ(claimsOf(c["access_token"].value).at("email").as_string(), email);

  // What Google was sent: the code grant with the credentials in the form, then the bearer token.
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/token");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  // The credentials go in the form only, not in a Basic header as well.
  EXPECT_EQ(reqs[0].Header("Authorization"), "");
  auto form = http::ParseQuery(reqs[0].body);
  // Compared after decoding, in order. The secret and the code come back intact only if their
  // special characters were encoded.
  EXPECT_EQ(form, (std::vector<std::pair<std::string, std::string>>{{"grant_type", "authorization_code"},
                                                                    {"code", "4/0Ab+c d"},
                                                                    {"redirect_uri", kRedirect},
                                                                    {"client_id", kClientID},
                                                                    {"client_secret", kClientSecret}}));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/oauth2/v2/userinfo");
  EXPECT_EQ(reqs[1].Header("Authorization"), std::string("Bearer ") + kGoogleToken);

  // CONCAT_WS skips NULL but keeps empty strings, so the expected "en|||1" also proves that
  // password and verification token are empty rather than NULL; with one of them NULL it would be
  // "en||1".
  EXPECT_EQ(column(email, "CONCAT_WS('|', first_name, last_name, role, provider, provider_id, avatar_url, is_active, "
                          "email_verified, lang, password, email_verification_token, last_login_at IS NOT NULL)"),
            "Gia|Rossi|user|google|g-" + email + "|https://pics.test/a.png|1|1|en||" + "|1");
  EXPECT_EQ(noticesFor(email), 1u);

  // A later sign-in finds the same customer by the Google id and refreshes the picture only.
  std::string before = column(email, "last_login_at");
  bj::object later = profileOf("g-" + email, email, true, "https://pics.test/b.png");
  // A changed name at Google must not reach the customer: the row is expected to say "Gia" still.
  later["given_name"] = "Other";
  answerProfile(later);
  Reply again = signInWithGoogle();
  ASSERT_EQ(again.status, 303) << again.body;
  EXPECT_EQ(again.Header("Location"), "http://front.test/en");
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {email}), 1);
  EXPECT_EQ(column(email, "CONCAT_WS('|', first_name, avatar_url)"), "Gia|https://pics.test/b.png");
  // The times compare as text, in which later ones sort higher. Equal is allowed, as both sign-ins
  // may fall within the same second.
  EXPECT_GE(column(email, "last_login_at"), before);
  // Still the one notice from the creation: a returning customer causes no other.
  EXPECT_EQ(noticesFor(email), 1u);
}

TEST_F(GoogleSignIn, LocalAccountIsLinkedByItsAddress) {
  // An unverified account's password may be someone else's: it ends with its sessions; a verified
  // one keeps both.
  struct Case {
    bool verified;
    size_t notices;
    int passwordSignIn;
    int64_t sessionsLeft;
  } cases[] = {{false, 1, 401, 0}, {true, 0, 200, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.verified ? "verified" : "unverified");
    Account a = makeCustomer("glink", /*active=*/true, k.verified);
    // Differs from the "en" of a new customer, so the redirect to /de below shows that the
    // account's own language is used.
    ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_customers SET lang = 'de' WHERE id = ?", {a.id}).has_value());
    // Stands for a session opened before the link. The table holds hashes, so the row is written,
    // and later found, by the hash of a known text.
    ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_refresh_tokens (customer_id, token_hash, expires_at, created_at) "
                             "VALUES (?, ?, NOW() + INTERVAL 1 DAY, NOW())",
                             {a.id, authService::hashToken("before-" + a.email)}));
    answerProfile(profileOf("g-" + a.email, a.email));
    Reply r = signInWithGoogle();
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), "http://front.test/de");
    // Provider, id and picture come from Google, while the names and the language remain those of
    // the local account.
    EXPECT_EQ(column(a.email, "CONCAT_WS('|', provider, provider_id, avatar_url, is_active, email_verified, "
                              "first_name, last_name, lang)"),
              "google|g-" + a.email + "|https://pics.test/a.png|1|1|Ann|Lee|de");
    EXPECT_EQ(noticesFor(a.email), k.notices);
    // Looks for the planted token only, so that any token issued by the Google sign-in itself does
    // not count.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?",
                    {authService::hashToken("before-" + a.email)}),
              k.sessionsLeft);
    // The password is tried after the token count: 401 shows that it was removed, 200 that it
    // still works beside Google.
    EXPECT_EQ(login(a).status, k.passwordSignIn);
    // The next Google sign-in finds it by the Google id, whatever the address says now.
    answerProfile(profileOf("g-" + a.email, "changed-" + a.email));
    EXPECT_EQ(signInWithGoogle().status, 303);
    // Had the customer been looked up by address, this sign-in would have created a second one.
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {"changed-" + a.email}), 0);
    EXPECT_EQ(noticesFor(a.email), k.notices);
  }
}

// Someone registers the victim's address with their own password and leaves it unverified; the
// victim then signs in with Google. The attacker's password no longer signs in.
TEST_F(GoogleSignIn, ARegistrationOfAnotherOnesAddressIsNotTakenOver) {
  std::string victim = UniqueAddress("gvictim");
  ASSERT_EQ(registerAccount(victim).status, 201);
  Account attacker{victim, "Secret-Pass-1", 0};
  // Refused for the missing verification. The 401 after the Google sign-in is a different refusal,
  // this time of the credentials.
  EXPECT_EQ(login(attacker).status, 400) << "not verified yet";
  answerProfile(profileOf("g-" + victim, victim));
  ASSERT_EQ(signInWithGoogle().status, 303);
  Reply last = login(attacker);
  EXPECT_EQ(last.status, 401) << last.body;
  EXPECT_EQ(errorOf(last), tr("error.err_invalid_credentials"));
  // A lone bar means two empty strings; if either column were NULL, CONCAT_WS would leave the bar
  // out.
  EXPECT_EQ(column(victim, "CONCAT_WS('|', password, email_verification_token)"), "|");
}

TEST_F(GoogleSignIn, ADeactivatedAccountIsRefusedWithoutASession) {
  // One account would be found by its address, the other by its Google id, so both ways to an
  // existing customer meet the check for deactivated ones.
  Account unlinked = makeCustomer("ginactive", /*active=*/false, /*verified=*/false);
  Account linked = makeCustomer("ginactive-linked", /*active=*/false, /*verified=*/true, "google", "");
  // The id contains the generated address, which is known only once the account exists.
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_customers SET provider_id = ? WHERE id = ?", {"g-" + linked.email, linked.id}));
  struct Case {
    const Account* a;
    std::string row;  // provider, password kept, verified: nothing changes
  } cases[] = {{&unlinked, "local|1|0"}, {&linked, "google|0|1"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.a->email);
    answerProfile(profileOf("g-" + k.a->email, k.a->email));
    Reply r = signInWithGoogle();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), tr("error.err_user_inactive"));
    auto c = setCookies(r);
    for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) EXPECT_FALSE(c.contains(name)) << name;
    // No refresh token was stored either, so the refusal came before a session was made and not
    // just before the cookies were sent.
    EXPECT_EQ(refreshRows(k.a->id), 0);
    EXPECT_EQ(column(k.a->email, "CONCAT_WS('|', provider, password <> '', email_verified)"), k.row);
  }
}

TEST_F(GoogleSignIn, AProfileWithoutAnIdOrAUsableAddressMakesNoCustomer) {
  std::string email = UniqueAddress("gempty");
  // Each case spoils one field and leaves the other usable, so the refusal can be traced to that
  // field.
  struct Case {
    const char* name;
    std::string id, email;
  } cases[] = {{"no id", "", email},
               {"no address", "g-" + email, ""},
               {"an address with an SMTP parameter", "g2-" + email, email + "> NOTIFY=NEVER"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answerProfile(profileOf(k.id, k.email));
    Reply r = signInWithGoogle();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_FALSE(setCookies(r).contains("access_token"));
  }
  // LOCATE also finds the address inside a longer one, such as the case with the parameter
  // appended; the comparison with '' covers the profile without an address.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE LOCATE(?, email) > 0 OR email = ''", {email}), 0);
}

TEST_F(GoogleSignIn, AStateIsTakenOnce) {
  std::string email = UniqueAddress("greplay");
  answerProfile(profileOf("g-" + email, email));
  std::string state = start();
  std::string query = "state=" + state + "&code=abc";
  // The state has to work once first, or the refusal of the replay would prove nothing.
  ASSERT_EQ(callback(state, query).status, 303);
  // The same callback again, the old cookie with it: a recorded sign-in played back.
  Reply replay = callback(state, query);
  EXPECT_EQ(replay.status, 400) << replay.body;
  EXPECT_EQ(errorOf(replay), tr("error.err_invalid_token"));
  EXPECT_FALSE(setCookies(replay).contains("access_token"));
  // A state the server never gave out, even with a matching cookie.
  std::string made(32, 'a');
  EXPECT_EQ(callback(made, "state=" + made + "&code=abc").status, 400);
  // An expired one.
  std::string late = start();
  // Moves the stored expiry into the past instead of waiting. States are kept as hashes, so the
  // row is found by the hash of the cookie's value.
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_oauth_states SET expires_at = NOW() - INTERVAL 1 SECOND WHERE state_hash = ?",
                           {authService::hashToken(late)}));
  EXPECT_EQ(callback(late, "state=" + late + "&code=abc").status, 400);
}

TEST_F(GoogleSignIn, FailuresAtGoogleWriteNothing) {
  // Unverified and never signed in, so that a link made by mistake would show in the row checked
  // at the end.
  Account local = makeCustomer("gfail", /*active=*/true, /*verified=*/false);
  std::string fresh = UniqueAddress("gfresh");
  // profileAsked tells how far the sign-in got: the first three cases fail at the token and must
  // not ask for a profile, the others fail at the profile itself.
  struct Case {
    const char* name;
    PeerAnswer token;
    PeerAnswer profile;
    int status;
    std::string error;
    bool profileAsked;
  } cases[] = {
      {"code refused", JsonAnswer(400, R"({"error":"invalid_grant","error_description":"Bad Request"})"), {}, 500,
       tr("error.err_internal_server_error"), false},
      {"token endpoint down", PeerAnswer{.hangUp = true}, {}, 500, tr("error.err_internal_server_error"), false},
      {"answer without a token", JsonAnswer(200, R"({"token_type":"Bearer"})"), {}, 500,
       tr("error.err_internal_server_error"), false},
      {"profile not JSON", google_->token, PeerAnswer{.status = 200, .body = "<html>"}, 500,
       tr("error.err_internal_server_error"), true},
      {"profile refused", google_->token,
       JsonAnswer(401, R"({"error":{"code":401,"message":"Invalid Credentials"}})"), 400,
       tr("error.err_email_not_verified"), true},
      {"unverified new address", google_->token, JsonAnswer(200, bj::serialize(profileOf("g-x", fresh, false))), 400,
       tr("error.err_email_not_verified"), true},
      {"unverified existing address", google_->token,
       JsonAnswer(200, bj::serialize(profileOf("g-y", local.email, false))), 400, tr("error.err_email_not_verified"),
       true},
  };
  // Kept because the loop overwrites the answer that the other tests of the suite rely on.
  PeerAnswer goodToken = google_->token;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    {
      // Released before the sign-in starts: Answer takes the same mutex, and the peer could not
      // reply while the test held it.
      std::lock_guard lock(google_->mu);
      google_->token = k.token;
      google_->profile = k.profile;
    }
    // SetUp clears the requests once per test, but here they are counted for each case.
    peer_->ClearRequests();
    Reply r = signInWithGoogle();
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(errorOf(r), k.error);
    EXPECT_EQ(r.Header("Location"), "");
    EXPECT_FALSE(setCookies(r).contains("access_token"));
    // (A connection that broke may be tried again by the client, so the token requests are not counted.)
    auto reqs = peer_->Requests();
    EXPECT_EQ(std::ranges::count(reqs, std::string("/oauth2/v2/userinfo"), &PeerRequest::target), k.profileAsked ? 1 : 0);
  }
  std::lock_guard lock(google_->mu);
  // Put back for the tests that run after this one, since google_ belongs to the suite.
  google_->token = goodToken;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {fresh}), 0);
  // Provider still "local", an empty Google id, not verified, and no sign-in recorded: the row is
  // as it was created.
  EXPECT_EQ(column(local.email, "CONCAT_WS('|', provider, provider_id, email_verified, last_login_at IS NULL)"),
            "local||0|1");
  EXPECT_EQ(noticesFor(local.email), 0u);
}

}  // namespace
