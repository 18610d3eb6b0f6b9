// Accounts through the real endpoints, as a user meets them: registration, the verification mail
// and its link, the signed-in session with its cookies, /me, refresh rotation and sign-out;
// sign-in's order of checks; forgotten passwords; refusals of bad input; clients that stop sending
// before their answer.
#include <latch>
#include <thread>

#include "api/AuthFixture.hpp"
#include "lib/http/RawClient.hpp"
#include "support/CaptureFd.hpp"

namespace {

using namespace authtest;

// No settings are changed here, so the tests see the fixture's defaults. Each test makes its own
// addresses and narrows its counts to them, to the customer's id or to a token, so rows left by
// another test do not disturb it.
class Accounts : public AuthApi {};

// One account goes through its whole life, and the steps cannot be reordered: the link's token
// comes from the mail, the id and first refresh token from the completion's reply, and the token
// that signs out from the rotation.
TEST_F(Accounts, RegisterVerifySignInRefreshAndSignOut) {
  std::string email = UniqueAddress("flow");
  // The brackets in the last name are there for the administrator's notice, which must escape
  // them, and "pl" is a language other than the default "en", so the mail's subject and the link's
  // path show that the choice was kept.
  std::string body = bj::serialize(bj::object{{"first_name", "Ann"}, {"last_name", "<Lee>"}, {"email", email},
                                              {"password", "Correct-Horse-9"}, {"confirm_password", "Correct-Horse-9"},
                                              {"lang", "pl"}});
  Reply reg = post(std::string(kAuth) + "/register", body);
  ASSERT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(parse(reg).at("message").as_string(), tr("auth.auth_registration_successful"));
  // Registering starts no session. The first cookies come with the completed verification.
  EXPECT_TRUE(setCookies(reg).empty());

  // The mail, in the registration's language, with a link into the front end.
  auto mails = peers_.AwaitMailsTo("auth", email);
  // This has to be an assertion that ends the test, because mails[0] is read right after it and an
  // empty list would be indexed out of bounds.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Potwierdź swój adres e-mail");
  EXPECT_EQ(mails[0].Header("From"), "Trellan Manager <noreply@trellan.test>");
  Link link = linkIn(mails[0], "http://front.test");
  EXPECT_EQ(link.path, "/pl/verify-email");
  ASSERT_EQ(link.token.size(), 64u);
  EXPECT_NE(mails[0].Body().find("<div class=\"link-container\">http://front.test/pl/verify-email?token=" + link.token),
            std::string::npos);
  // The row keeps only the token's digest and the password's bcrypt hash.
  EXPECT_EQ(text("SELECT email_verification_token AS v FROM kelmo_customers WHERE email = ?", {email}),
            authService::hashToken(link.token));
  // The first seven characters of a bcrypt hash hold its version and cost, here 10. What follows
  // depends on a random salt and differs at each hashing, so only the prefix can be compared.
  EXPECT_EQ(text("SELECT SUBSTRING(password, 1, 7) AS v FROM kelmo_customers WHERE email = ?", {email}), "$2b$10$");
  // Five columns are read as one text: is_active 1, email_verified 0, lang "pl", role "user",
  // provider "local". In MySQL CONCAT yields NULL as soon as one part is NULL, so an unset column
  // fails the comparison too.
  EXPECT_EQ(text("SELECT CONCAT(is_active, email_verified, lang, role, provider) AS v FROM kelmo_customers "
                 "WHERE email = ?",
                 {email}),
            "10pluserlocal");

  // Not signed in until verified.
  Reply early = login({email, "Correct-Horse-9"});
  // The password is the right one, so the missing verification alone is the reason for this
  // refusal.
  EXPECT_EQ(early.status, 400);
  EXPECT_EQ(errorOf(early), tr("error.err_email_not_verified"));

  // The front end sends the link's token back.
  Clock::time_point before = Clock::now();
  Reply done = post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", link.token}}));
  // The server sets the cookies' expiry at some moment during the request, so the clock is read on
  // both sides of it and the expiry is checked against that window.
  Clock::time_point after = Clock::now();
  ASSERT_EQ(done.status, 201) << done.body;
  bj::object auth = parse(done).as_object();
  std::vector<std::string> keys;
  // The keys are collected in the order of the reply, so the comparison fails on an added, missing
  // or moved field alike.
  for (const auto& kv : auth) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "token_type", "expires_in", "user"}));
  EXPECT_EQ(auth.at("token_type"), "Bearer");
  EXPECT_EQ(auth.at("expires_in"), kAccessLifetime);
  uint64_t id = auth.at("user").at("user_id").to_number<uint64_t>();
  // Comparing the serialized text checks order and types as well as values. The id is taken from
  // this same reply and so proves nothing here; the count of refresh tokens by customer_id further
  // down ties it to the database.
  EXPECT_EQ(bj::serialize(auth.at("user")),
            bj::serialize(bj::object{{"user_id", id}, {"email", email}, {"username", ""}, {"role", "user"},
                                     {"first_name", "Ann"}, {"last_name", "<Lee>"}, {"lang", "pl"}}));

  // The three cookies with every attribute.
  auto cookies = setCookies(done);
  ASSERT_EQ(cookies.size(), 3u);
  struct Want {
    const char* name;
    int64_t lifetime;
    bool httpOnly;
  } wants[] = {{"access_token", kAccessLifetime, true},
               {"refresh_token", kRefreshLifetime, true},
               {"is_authenticated", kAccessLifetime, false}};
  for (const Want& w : wants) {
    // The loop looks cookies up by name, and attrs.at throws when an attribute is absent, so a
    // missing path or samesite fails the test rather than passing as an empty value.
    const SetCookie& c = cookies[w.name];
    EXPECT_EQ(c.attrs.at("path"), "/") << w.name;
    EXPECT_EQ(c.attrs.at("samesite"), "Lax") << w.name;
    // Only is_authenticated may be read by the page's scripts, and it carries no more than a "1".
    // The two cookies that hold tokens are kept from them.
    EXPECT_EQ(c.Has("httponly"), w.httpOnly) << w.name;
    EXPECT_FALSE(c.Has("secure")) << w.name;
    EXPECT_FALSE(c.Has("domain")) << w.name;
    EXPECT_FALSE(c.Has("max-age")) << w.name;
    // Expires has whole seconds: between the second before the request and the one after it.
    auto lo = std::chrono::floor<std::chrono::seconds>(before) + std::chrono::seconds(w.lifetime);
    // With a lifetime of 900 s, a request sent at 10.7 and answered at 10.9 gives an expiry near
    // 910.8, written as 910. The lower bound is 10 + 900 = 910 and the upper 910.9, so it fits;
    // without the floor the lower bound would be 910.7 and a correct cookie would fail.
    auto hi = after + std::chrono::seconds(w.lifetime);
    EXPECT_GE(c.Expires(), lo) << w.name;
    EXPECT_LE(c.Expires(), hi) << w.name;
  }
  EXPECT_EQ(cookies["access_token"].value, auth.at("access_token").as_string());
  EXPECT_EQ(cookies["is_authenticated"].value, "1");
  std::string refreshToken = cookies["refresh_token"].value;
  ASSERT_EQ(refreshToken.size(), 64u);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ? AND customer_id = ?",
                  {authService::hashToken(refreshToken), id}),
            1);
  // The digest finds one row and the token itself none, which shows that the cookie's value is not
  // what the table stores.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?", {refreshToken}), 0);

  // The access token's claims, in their order; username repeats the address.
  std::string access = cookies["access_token"].value;
  bj::object claims = claimsOf(access);
  keys.clear();
  for (const auto& kv : claims) keys.emplace_back(kv.key());
  // These claims differ from the reply's user object in more than order: the role is called
  // customer_role here, and username holds the address where the reply leaves it empty.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "username", "customer_role", "first_name",
                                            "last_name", "exp", "iat"}));
  EXPECT_EQ(claims.at("username").as_string(), email);
  EXPECT_EQ(claims.at("exp").as_int64() - claims.at("iat").as_int64(), kAccessLifetime);

  // The administrator is told, with the name escaped.
  auto notices = peers_.AwaitMailsTo("auth", cfg_->Email.AdminEmail, 1,
                                     [&](const testsupport::Mail& m) { return m.Body().find(email) != std::string::npos; });
  // Every completed registration sends its notice to the same administrator's address, so the
  // mails are filtered by this account's address before they are counted.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices.back().Header("Subject"), "New User Registration - Repository Assignment Required");
  EXPECT_NE(notices.back().Body().find("<strong>Name:</strong> Ann &lt;Lee&gt;</p><p><strong>Email:</strong> " + email),
            std::string::npos);
  EXPECT_NE(notices.back().Body().find("href=\"http://front.test/admin/users\""), std::string::npos);

  // The token works, from the header and from the cookie alone; the link cannot be used twice.
  Reply who = me(access);
  ASSERT_EQ(who.status, 200) << who.body;
  // The endpoint wraps the same user object the completion returned, so the two must match to the
  // byte once serialized.
  EXPECT_EQ(bj::serialize(parse(who)), bj::serialize(bj::object{{"user", auth.at("user")}}));
  EXPECT_EQ(get(std::string(kAuth) + "/me", {{"Cookie", "access_token=" + access}}).status, 200);
  Reply again = post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", link.token}}));
  // The first completion used the token up. The answer is therefore that the token is invalid, not
  // that it has expired or that the account is already verified.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errorOf(again), tr("error.err_invalid_verification_token"));

  // Rotation: the new pair replaces the old one, which is then refused with cleared cookies.
  Reply rotated = refresh(refreshToken);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  auto next = setCookies(rotated);
  ASSERT_EQ(next.size(), 3u);
  EXPECT_NE(next["refresh_token"].value, refreshToken);
  // Still one row: rotation puts the new token in the place of the old one and does not add a
  // second session.
  EXPECT_EQ(refreshRows(id), 1);
  Reply replay = refresh(refreshToken);
  EXPECT_EQ(replay.status, 401);
  EXPECT_EQ(errorOf(replay), tr("error.err_invalid_token"));
  expectCleared(replay);

  // Sign-out revokes the refresh token and clears the cookies; the access token lives on.
  Reply out = client().Do("POST", std::string(kAuth) + "/logout",
                          {{"Cookie", "refresh_token=" + next["refresh_token"].value}});
  // The request carries the refresh cookie alone and no access token, so sign-out must find the
  // session to end by the refresh token.
  ASSERT_EQ(out.status, 200);
  EXPECT_EQ(parse(out).at("message").as_string(), tr("auth.auth_logged_out_successfully"));
  expectCleared(out);
  EXPECT_EQ(refreshRows(id), 0);
  EXPECT_EQ(me(next["access_token"].value).status, 200);
}

// Several cases break more than one rule at once, and the error they get tells which check comes
// first. A wrong password for an inactive account, for instance, is answered with the inactive
// account.
TEST_F(Accounts, SignInChecksInOrder) {
  Account ok = makeCustomer("login-ok");
  Account inactive = makeCustomer("login-inactive", /*active=*/false);
  Account unverified = makeCustomer("login-unverified", true, /*verified=*/false);
  Account google = makeCustomer("login-google", true, true, "google", /*password=*/"");
  // The Google account has no password: an empty one is refused as missing input before any
  // comparison, and any other matches nothing. The long case is 13 + 60 = 73 bytes, one more than
  // the 72 bcrypt takes in; it must fail rather than match on its beginning, and here as a wrong
  // password, not as a server error.
  struct Case {
    std::string email;
    std::string password;
    int status;
    std::string error;
  } cases[] = {
      {UniqueAddress("nobody"), "Secret-Pass-1", 401, tr("error.err_invalid_credentials")},
      {inactive.email, "wrong", 400, tr("error.err_user_inactive")},
      {unverified.email, "wrong", 400, tr("error.err_email_not_verified")},
      {google.email, "", 400, tr("error.err_email_password_required")},
      {google.email, "anything", 401, tr("error.err_invalid_credentials")},
      {ok.email, "Secret-Pass-2", 401, tr("error.err_invalid_credentials")},
      {ok.email, "Secret-Pass-1" + std::string(60, 'x'), 401, tr("error.err_invalid_credentials")},
      {"", "Secret-Pass-1", 400, tr("error.err_email_password_required")},
  };
  for (const Case& c : cases) {
    Reply r = login({c.email, c.password});
    EXPECT_EQ(r.status, c.status) << c.email << " / " << c.password << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.email;
    EXPECT_TRUE(setCookies(r).empty()) << c.email;
  }
  // None of the refused sign-ins may have left a session behind. This also makes zero the starting
  // point for the count of two below.
  EXPECT_EQ(refreshRows(ok.id), 0);

  // Two sign-ins leave two refresh tokens and record the time.
  EXPECT_EQ(text("SELECT IFNULL(last_login_at, 'null') AS v FROM kelmo_customers WHERE id = ?", {ok.id}), "null");
  signIn(ok);
  signIn(ok);
  EXPECT_EQ(refreshRows(ok.id), 2);
  // IFNULL turns an unset time into the text "null", so the same query can be compared before and
  // after the sign-ins.
  EXPECT_NE(text("SELECT IFNULL(last_login_at, 'null') AS v FROM kelmo_customers WHERE id = ?", {ok.id}), "null");

  // A form body binds as well; a body that is not JSON does not.
  Reply form = client().Do("POST", std::string(kAuth) + "/login",
                           {{"Content-Type", "application/x-www-form-urlencoded"}},
                           "email=" + http::PercentEncode(ok.email) + "&password=Secret-Pass-1");
  EXPECT_EQ(form.status, 200) << form.body;
  // The declared content type picks how a body is read: the text/plain case holds a well-formed
  // form and is still refused. A number is not turned into a string, the byte 0xFF never occurs in
  // valid UTF-8, and "{}" does parse but then lacks both fields.
  struct Bad {
    std::string type;
    std::string body;
    std::string error;
  } bad[] = {
      {"application/json", "{}", tr("error.err_email_password_required")},
      {"text/plain", "email=a&password=b", tr("error.err_invalid_body")},
      {"application/json", "{\"email\": 1, \"password\": \"x\"}", tr("error.err_invalid_body")},
      {"application/json", "{\"email\": \"a\xff\", \"password\": \"x\"}", tr("error.err_invalid_body")},
      {"application/json", "[\"email\"]", tr("error.err_invalid_body")},
  };
  for (const Bad& b : bad) {
    Reply r = client().Do("POST", std::string(kAuth) + "/login", {{"Content-Type", b.type}}, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(errorOf(r), b.error) << b.body;
  }
}

TEST_F(Accounts, RegistrationRefusals) {
  Account existing = makeCustomer("reg-existing");
  Account deleted = makeCustomer("reg-deleted");
  sql("UPDATE kelmo_customers SET deleted_at = NOW() WHERE id = " + std::to_string(deleted.id));
  // This has 3 + 70 = 73 bytes, one over bcrypt's limit of 72. It passes the password rule and
  // fails only at the hashing, hence a 500 and not a 400. "Abcdefgh1" below has the same three
  // kinds of character in nine places and is refused by the rule itself.
  std::string long73 = "Aa1" + std::string(70, 'x');
  auto body = [](const std::string& email, const std::string& pw, const std::string& confirm,
                 const std::string& last = "Lee") {
    return bj::serialize(bj::object{{"first_name", "Ann"}, {"last_name", last}, {"email", email},
                                    {"password", pw}, {"confirm_password", confirm}});
  };
  // The order of the checks shows here as well. A body lacking both last name and password is told
  // about the name, and a weak password that differs from its confirmation is told about the
  // difference.
  struct Case {
    std::string body;
    int status;
    std::string error;
    bool logged;  // refusals of the service are logged once, refusals of the input not
  } cases[] = {
      {R"({"first_name":"Ann","email":"x@y.test"})", 400, tr("error.err_first_last_name_required"), false},
      {body("", "Secret-Pass-1", "Secret-Pass-1"), 400, tr("error.err_email_password_required"), false},
      {body(UniqueAddress("reg"), "weak", "other"), 400, tr("error.err_passwords_do_not_match"), true},
      {body(UniqueAddress("reg"), "Abcdefgh1", "Abcdefgh1"), 400, tr("error.err_invalid_password"), true},
      {body(existing.email, "Secret-Pass-1", "Secret-Pass-1"), 409, tr("error.err_email_exists"), true},
      {body(UniqueAddress("reg-long"), long73, long73), 500, tr("error.err_internal_server_error"), true},
      // The soft-deleted account still holds its address in the unique index.
      {body(deleted.email, "Secret-Pass-1", "Secret-Pass-1"), 409, tr("error.err_email_exists"), true},
      {body(std::string(250, 'a') + UniqueAddress("x"), "Secret-Pass-1", "Secret-Pass-1"), 500,
       tr("error.err_internal_server_error"), true},
      {"not json", 400, tr("error.err_invalid_body"), false},
  };
  for (const Case& c : cases) {
    // The capture is opened anew for each case, so the lines counted below belong to this one
    // request.
    testsupport::CaptureFd err(2);
    Reply r = post(std::string(kAuth) + "/register", c.body);
    std::string log = err.Stop();
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(errorOf(r), c.error) << c.body;
    size_t lines = 0;
    // The search resumes one character after the last hit, so each occurrence is counted once and
    // the loop ends when none is left.
    for (size_t at = log.find("Register error: "); at != std::string::npos; at = log.find("Register error: ", at + 1))
      ++lines;
    EXPECT_EQ(lines, c.logged ? 1u : 0u) << c.body << "\n" << log;
    EXPECT_EQ(log.find("Secret-Pass-1"), std::string::npos);
  }
  // The refusals stored nothing: the long address is not there in any shortened form either.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email LIKE 'aaaaaaaaaa%'"), 0);
}

// Registrations of one new address that reach the server together: the unique address lets one
// through and every other one is told that the address exists.
TEST_F(Accounts, ParallelRegistrationsOfOneAddressMakeOneAccount) {
  // A single round might let the requests pass one after another without meeting, so the race is
  // run several times, each round with a fresh address.
  constexpr int kRacers = 8;
  constexpr int kRounds = 3;
  int created = 0, exists = 0, other = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::string email = UniqueAddress("reg-race");
    std::string body = bj::serialize(bj::object{{"first_name", "A"}, {"last_name", "B"}, {"email", email},
                                                {"password", "Secret-Pass-1"}, {"confirm_password", "Secret-Pass-1"}});
    auto replies = testhttp::AllAtOnce(port_, kRacers, [&](Client& c, int) {
      return c.Do("POST", std::string(kAuth) + "/register", {{"Content-Type", "application/json"}}, body);
    });
    int won = 0;
    for (const Reply& r : replies) {
      if (r.status == 201) {
        ++won;
      } else if (r.status == 409 && errorOf(r) == tr("error.err_email_exists")) {
        ++exists;
      } else {
        // Any other answer, such as a 500 from the duplicate key, is a failure. It is recorded
        // without ending the test, so the remaining replies are still counted.
        ++other;
        ADD_FAILURE() << r.status << " " << r.body;
      }
    }
    created += won;
    // The replies and the table are checked separately: exactly one racer is told it succeeded,
    // and exactly one row exists for the address.
    EXPECT_EQ(won, 1) << "round " << round;
    EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {email}), 1);
  }
  // The totals are printed only when this fails. A good run of 3 rounds with 8 racers has 3
  // created and 21 told that the address exists.
  EXPECT_EQ(other, 0) << created << " created, " << exists << " told the address exists";
}

// The insert's duplicate-key error quotes the address: a soft-deleted account's address answers
// that it exists, and the log says why.
TEST_F(Accounts, ADuplicateAddressAtTheInsertAnswersThatItExists) {
  std::string email = UniqueAddress("dup");
  // The row is planted directly and already marked as deleted, so the registration gets as far as
  // its own insert and only the unique index stops it. The "Duplicate entry" expected in the log
  // proves that the insert was reached.
  ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_customers (email, password, is_active, email_verified, created_at, "
                           "updated_at, deleted_at) VALUES (?, '', 1, 1, NOW(), NOW(), NOW())",
                           {email}));
  // Both output streams are captured and joined, since it does not matter here which of them a
  // line was written to.
  testsupport::CaptureFd out(1), err(2);
  Reply r = registerAccount(email);
  std::string logged = out.Stop() + err.Stop();
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(errorOf(r), tr("error.err_email_exists"));
  EXPECT_NE(logged.find("Duplicate entry"), std::string::npos) << "the failed insert is logged: " << logged;
  EXPECT_NE(logged.find("Register error: "), std::string::npos) << logged;
  // MySQL's message for a duplicate key quotes the offending value, so the address would reach the
  // log unless it is taken out of the text first.
  EXPECT_EQ(logged.find(email), std::string::npos) << "the address is no operator's business here: " << logged;
}

// An address that would carry more than itself into a mail's envelope or headers, or into a log
// line, is no address: refused at registration, no account, no mail, no forged log line.
TEST_F(Accounts, AnAddressWithBlanksBracketsOrControlsIsRefused) {
  std::string victim = UniqueAddress("victim");
  // The last three cases are easily missed by a simple check: 0x7F lies above the printable range,
  // not below the space, and the no-break space and the next-line control are two bytes each in
  // UTF-8, none of them an ASCII blank.
  const std::string cases[] = {
      victim + "\r\nBcc: " + UniqueAddress("bcc"),
      victim + "\n2030/01/01 00:00:00 forged",
      victim + "> NOTIFY=NEVER",
      "<" + victim + ">",
      "a b" + victim,
      victim + "\t",
      victim + "\x7f",
      victim + "\xc2\xa0",  // no-break space
      victim + "\xc2\x85",  // next line (C1)
  };
  for (const std::string& address : cases) {
    SCOPED_TRACE(address);
    testsupport::CaptureFd out(1), err(2);
    Reply r = registerAccount(address);
    std::string logged = out.Stop() + err.Stop();
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorOf(r), tr("error.err_invalid_email"));
    // The second case carries a line break followed by a date. Written to the log as it is, it
    // would start a line that looks like the server's own.
    EXPECT_EQ(logged.find("\n2030/01/01"), std::string::npos) << logged;
  }
  // Each case contains the victim's address, so LOCATE finds an account stored under any variant,
  // whether trimmed, cut short after it or with something in front.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE LOCATE(?, email) > 0", {victim}), 0);
  EXPECT_EQ(queued(victim), 0);
  EXPECT_TRUE(peers_.MailsTo("auth", victim).empty());
}

// The form does send lang, but empty. An empty value must count as no choice, so that the row
// holds "en" and the mail and its link have a language to use.
TEST_F(Accounts, RegistrationWithoutLanguageIsEnglish) {
  std::string email = UniqueAddress("reg-en");
  Reply r = client().Do("POST", std::string(kAuth) + "/register", {{"Content-Type", "application/x-www-form-urlencoded"}},
                        "first_name=Ann&last_name=Lee&email=" + email + "&password=Secret-Pass-1&confirm_password=Secret-Pass-1&lang=");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(text("SELECT lang AS v FROM kelmo_customers WHERE email = ?", {email}), "en");
  auto mails = peers_.AwaitMailsTo("auth", email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Verify your e-mail address");
  EXPECT_EQ(linkIn(mails[0], "http://front.test").path, "/en/verify-email");
}

TEST_F(Accounts, VerificationLinkExpires) {
  std::string email = UniqueAddress("expiring");
  ASSERT_EQ(registerAccount(email).status, 201);
  auto mails = peers_.AwaitMailsTo("auth", email);
  ASSERT_EQ(mails.size(), 1u);
  std::string token = mails[0].Token();
  // The expiry is moved into the past in the table, which spares the test waiting for the real
  // one.
  sql("UPDATE kelmo_customers SET email_verification_expires = NOW() - INTERVAL 1 SECOND WHERE email = '" + email + "'");
  // The second round shows that a refusal does not use the token up: it is again told the expiry
  // and not that the token is unknown.
  for (int i = 0; i < 2; ++i) {
    Reply r = post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", token}}));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(errorOf(r), tr("error.err_verification_token_expired"));
  }
  EXPECT_EQ(text("SELECT email_verification_token AS v FROM kelmo_customers WHERE email = ?", {email}),
            authService::hashToken(token));
  // Without an expiry the token does not expire.
  sql("UPDATE kelmo_customers SET email_verification_expires = NULL WHERE email = '" + email + "'");
  // The same token that was refused twice now succeeds, so the expiry had been the only obstacle.
  EXPECT_EQ(post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", token}})).status,
            201);
  Reply empty = post(std::string(kAuth) + "/complete-registration", "{}");
  EXPECT_EQ(errorOf(empty), tr("error.err_token_required"));
}

TEST_F(Accounts, ForgottenPasswordAndReset) {
  Account a = makeCustomer("reset");
  // Two sessions are opened before the reset, because afterwards the refresh token of the first
  // and the access token of the second are tried.
  auto s1 = signIn(a);
  auto s2 = signIn(a);
  const std::string forgot = std::string(kAuth) + "/forgot-password";
  const std::string reset = std::string(kAuth) + "/reset-password";
  auto ask = [&](const std::string& email) { return post(forgot, bj::serialize(bj::object{{"email", email}})); };

  // Whatever the account, the answer is the same and only the verified local one gets mail.
  Account unverified = makeCustomer("reset-unverified", true, false);
  Account inactive = makeCustomer("reset-inactive", false);
  Account google = makeCustomer("reset-google", true, true, "google");
  for (const std::string& email : {UniqueAddress("reset-nobody"), unverified.email, inactive.email, google.email}) {
    Reply r = ask(email);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(parse(r).at("message").as_string(), tr("auth.auth_if_account_exists"));
    // The arrival of no mail cannot be waited for, so the queue is checked for the address instead
    // of the inbox.
    EXPECT_EQ(queued(email), 0) << email;
  }
  ASSERT_EQ(ask(a.email).status, 200);
  auto mails = peers_.AwaitMailsTo("auth", a.email);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Reset your password");
  EXPECT_EQ(linkIn(mails[0], "http://front.test").path, "/en/reset-password");
  std::string token = mails[0].Token();
  ASSERT_EQ(token.size(), 64u);
  std::string digest = text("SELECT password_reset_token AS v FROM kelmo_customers WHERE id = ?", {a.id});
  EXPECT_EQ(digest, authService::hashToken(token));

  // Within the hour a second request changes nothing; from the hour on it is served.
  EXPECT_EQ(ask(a.email).status, 200);
  // Both the queue and the stored digest are unchanged, so the link already sent stays valid and
  // the second request does not replace it.
  EXPECT_EQ(queued(a.email), 1);
  EXPECT_EQ(text("SELECT password_reset_token AS v FROM kelmo_customers WHERE id = ?", {a.id}), digest);
  // The last request is dated back instead of waiting. When the next one arrives its age is an
  // hour or a moment more, which tests the limit close to its edge.
  sql("UPDATE kelmo_customers SET last_password_reset_request = NOW() - INTERVAL 1 HOUR WHERE id = " +
      std::to_string(a.id));
  EXPECT_EQ(ask(a.email).status, 200);
  // The wait is for two mails because the first one still counts; the new link is in the second.
  mails = peers_.AwaitMailsTo("auth", a.email, 2);
  ASSERT_EQ(mails.size(), 2u);
  std::string fresh = mails[1].Token();
  EXPECT_NE(fresh, token);
  auto resetWith = [&](const std::string& t, const std::string& pw) {
    return post(reset, bj::serialize(bj::object{{"token", t}, {"password", pw}}));
  };
  // An account has room for one reset digest. The second request overwrote the first, so the older
  // link fails although its own time had not run out.
  EXPECT_EQ(errorOf(resetWith(token, "New-Secret-1")), tr("error.err_invalid_reset_token"));  // replaced

  // Refusals: a weak password with an expired token is told the expiry first.
  std::string requested = text("SELECT last_password_reset_request AS v FROM kelmo_customers WHERE id = ?", {a.id});
  sql("UPDATE kelmo_customers SET password_reset_expires = NOW() - INTERVAL 1 SECOND WHERE id = " + std::to_string(a.id));
  EXPECT_EQ(errorOf(resetWith(fresh, "weak")), tr("error.err_reset_token_expired"));
  // With the expiry back in the future, the same weak password is now refused on its own account.
  // Neither refusal may use the token up, since the successful reset below needs it.
  sql("UPDATE kelmo_customers SET password_reset_expires = NOW() + INTERVAL 1 HOUR WHERE id = " + std::to_string(a.id));
  EXPECT_EQ(resetWith(fresh, "weak").status, 400);
  EXPECT_EQ(errorOf(post(reset, R"({"token":"abc"})")), tr("error.err_token_password_required"));
  EXPECT_EQ(errorOf(post(forgot, "{}")), tr("error.err_email_required"));

  Reply ok = resetWith(fresh, "New-Secret-1");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parse(ok).at("message").as_string(), tr("auth.auth_password_reset_successfully"));
  // A reset does not sign anyone in; the new password has to be used for that.
  EXPECT_TRUE(setCookies(ok).empty());
  // Every refresh token is gone; the access tokens live until they expire.
  EXPECT_EQ(refreshRows(a.id), 0);
  EXPECT_EQ(refresh(s1.second).status, 401);
  EXPECT_EQ(me(s2.first).status, 200);
  EXPECT_EQ(login(a).status, 401);
  EXPECT_EQ(login({a.email, "New-Secret-1"}).status, 200);
  // The password is acceptable, so only the token can be the reason: the first reset used it up.
  EXPECT_EQ(errorOf(resetWith(fresh, "New-Secret-2")), tr("error.err_invalid_reset_token"));
  // The reset leaves the time of the last request alone, so the hour between two requests keeps
  // running from the request itself.
  EXPECT_EQ(text("SELECT last_password_reset_request AS v FROM kelmo_customers WHERE id = ?", {a.id}), requested);
}

TEST_F(Accounts, RefreshEdgeCases) {
  Account a = makeCustomer("refresh");
  const std::string path = std::string(kAuth) + "/refresh";

  // An expired token is refused and removed.
  auto [access1, expired] = signIn(a);
  sql("UPDATE kelmo_refresh_tokens SET expires_at = NOW() - INTERVAL 1 SECOND WHERE token_hash = '" +
      authService::hashToken(expired) + "'");
  Reply r = refresh(expired);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), tr("error.err_token_expired"));
  expectCleared(r);
  // The first attempt was told the token had expired. The second is told it is unknown, which
  // shows that the first removed the row.
  EXPECT_EQ(errorOf(refresh(expired)), tr("error.err_invalid_token"));

  // The customer's state is checked, and the token stays.
  auto [access2, kept] = signIn(a);
  // Each change is undone at the end of its round, so one state is tested at a time. Without that,
  // the second case would still meet the inactive account and get its error.
  struct State {
    std::string set;
    int status;
    std::string error;
  } states[] = {{"is_active = 0", 400, tr("error.err_user_inactive")},
                {"email_verified = 0", 400, tr("error.err_email_not_verified")},
                {"deleted_at = NOW()", 400, tr("error.err_user_not_found")}};
  for (const State& s : states) {
    sql("UPDATE kelmo_customers SET " + s.set + " WHERE id = " + std::to_string(a.id));
    Reply refused = refresh(kept);
    EXPECT_EQ(refused.status, s.status) << s.set;
    EXPECT_EQ(errorOf(refused), s.error) << s.set;
    // The one row is the kept token, the expired one being gone already. It must remain usable,
    // for it is rotated successfully further down.
    EXPECT_EQ(refreshRows(a.id), 1) << s.set;
    sql("UPDATE kelmo_customers SET is_active = 1, email_verified = 1, deleted_at = NULL WHERE id = " +
        std::to_string(a.id));
  }

  // The cookie wins over the body; without a cookie the body's token is taken.
  auto [access3, other] = signIn(a);
  Reply both = client().Do("POST", path, {{"Cookie", "refresh_token=" + kept}, {"Content-Type", "application/json"}},
                           bj::serialize(bj::object{{"refresh_token", other}}));
  ASSERT_EQ(both.status, 200) << both.body;
  // Which row vanished tells which token was used: the cookie's is gone, while the one from the
  // body is still stored and can be spent by the next request.
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?", {authService::hashToken(kept)}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE token_hash = ?", {authService::hashToken(other)}), 1);
  Reply byBody = post(path, bj::serialize(bj::object{{"refresh_token", other}}));
  EXPECT_EQ(byBody.status, 200) << byBody.body;

  // Unlike at sign-in, a body that cannot be read is not reported as such here. It counts as
  // carrying no token, just as an empty one does.
  for (const std::string& b : {std::string("{}"), std::string("not json"), std::string("")}) {
    Reply none = client().Do("POST", path, {{"Content-Type", "application/json"}}, b);
    EXPECT_EQ(none.status, 400) << b;
    EXPECT_EQ(errorOf(none), tr("error.err_refresh_token_required")) << b;
  }
  // The made-up token has the 64 characters of a real one, so its length cannot be the reason for
  // the refusal.
  Reply unknown = refresh(std::string(64, 'a'));
  EXPECT_EQ(unknown.status, 401);
  expectCleared(unknown);
  // A sign-out without any cookie still answers and expires the three cookies.
  Reply out = client().Do("POST", std::string(kAuth) + "/logout");
  EXPECT_EQ(out.status, 200);
  expectCleared(out);
}

TEST_F(Accounts, ConcurrentRefreshesOfOneTokenHaveOneWinner) {
  Account a = makeCustomer("race");
  auto [access, token] = signIn(a);
  constexpr int kRacers = 8;
  // Every racer presents the same cookie on a connection of its own, so they compete for one row,
  // and only the request that removes it may issue a new pair.
  auto replies = testhttp::AllAtOnce(port_, kRacers, [&](Client& c, int) {
    return c.Do("POST", std::string(kAuth) + "/refresh", {{"Cookie", "refresh_token=" + token}});
  });
  int winners = 0;
  for (const Reply& r : replies) {
    if (r.status == 200) {
      ++winners;
      continue;
    }
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(errorOf(r), tr("error.err_invalid_token"));
    expectCleared(r);
  }
  EXPECT_EQ(winners, 1);
  // The one row left is the winner's new token. The losers neither issued tokens of their own nor
  // revoked the winner's.
  EXPECT_EQ(refreshRows(a.id), 1);
}

// A client that shuts its sending side after the request (and keeps reading) is not gone: it gets
// the answer it would have got otherwise.
TEST_F(Accounts, AClientThatOnlyStopsSendingGetsItsTrueAnswer) {
  Account a = makeCustomer("half-closed");
  // The name refresh hides the fixture's function of that name for the rest of this test, so it
  // cannot be called here without renaming the variable.
  auto [access, refresh] = signIn(a);
  std::string loginBody = bj::serialize(bj::object{{"email", a.email}, {"password", a.password}});
  struct Case {
    const char* what;
    std::string request;
  } cases[] = {
      {"/me with a valid token",
       testhttp::RequestText("GET", std::string(kAuth) + "/me", "Authorization: Bearer " + access + "\r\n")},
      {"sign-in", testhttp::RequestText("POST", std::string(kAuth) + "/login", "Content-Type: application/json\r\n",
                                        loginBody)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a new connection, because a closed sending side cannot be opened again.
    testhttp::RawClient raw(port_);
    ASSERT_TRUE(raw.Send(c.request));
    // The server now reads the end of the input while the client still waits. If it took that for
    // a lost connection, it would abandon the request and Read would get no true answer.
    raw.CloseWrite();
    auto r = raw.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    // Both replies contain the user's address, so finding it shows that the request was really
    // carried out and not merely answered with a 200.
    EXPECT_NE(r->body.find(a.email), std::string::npos) << r->body;
  }
}

}  // namespace
