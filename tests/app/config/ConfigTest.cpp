// Loading the whole settings record: .env and environment, defaults, and the log line of each
// group that fails.
#include "app/config/Config.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>

#include <boost/json.hpp>

#include "Fixtures.hpp"

namespace config {
namespace {

using configtest::EnvGuard;
using configtest::LogCapture;
using configtest::TempCwd;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;

// Collects the variable name of each field of one settings group: the key in its tag, or the
// field's own name when the tag has no key. That fallback is why spellings such as MaxIdleConns,
// ConnMaxLifetime and Scopes are variable names in the tests below.
template <class S>
void addKeys(std::vector<std::string>& out) {
  for (const auto& f : EnvFields<S>::Get()) {
    EnvTag tag = parseEnvTag(f.Tag);
    out.push_back(tag.Key.empty() ? std::string(f.Name) : tag.Key);
  }
}

// Every variable the loader reads, taken from the field tables themselves.
std::vector<std::string> allKeys() {
  // One call per settings group. A new group needs its own call, or a value from the surrounding
  // shell could reach the tests that expect defaults.
  std::vector<std::string> keys;
  addKeys<ServerConfig>(keys);
  addKeys<DatabaseConfig>(keys);
  addKeys<AuthConfig>(keys);
  addKeys<GoogleOAuthConfig>(keys);
  addKeys<AppConfig>(keys);
  addKeys<EmailConfig>(keys);
  addKeys<I18n>(keys);
  addKeys<PdfPrinter>(keys);
  addKeys<OpenAIConfig>(keys);
  addKeys<TLSConfig>(keys);
  addKeys<LogConfig>(keys);
  // The tables do not yield this name, since the pool limit is read as MaxOpenConns. It is added
  // by hand because PoolLimitIsReadFromTheFieldName sets it, so the guard has to cover it too.
  keys.push_back("DB_MAX_OPEN_CONNS");
  return keys;
}

const std::string kNoDotEnv = "not possible to load env: open .env: no such file or directory";

// Each test runs in an empty directory with none of the settings in the environment.
class LoadTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test. The members are made in this order, directory,
  // environment, log capture, and are destroyed in reverse order after the test.
  TempCwd cwd;
  EnvGuard env{allKeys()};
  LogCapture log;

  // The messages of the captured error lines, after checking each line's prefix.
  std::vector<std::string> errorMessages() const {
    // The whole line has to match: a timestamp, the word ERROR, then the message as group 1. Any
    // line of another level fails the check, so these tests also notice unexpected warnings.
    static const std::regex line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ERROR (.*)$)");
    std::vector<std::string> out;
    for (const std::string& l : log.Lines()) {
      std::smatch m;
      // EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value.
      // Without a match the result has size 0, and the raw line is kept so that the caller's
      // comparison shows it.
      EXPECT_TRUE(std::regex_match(l, m, line)) << l;
      out.push_back(m.size() > 1 ? m[1].str() : l);
    }
    return out;
  }
};

// The only line logged is the one about .env: unset variables are not errors, even where the field
// has no default.
TEST_F(LoadTest, WithoutDotEnvEveryDefaultApplies) {
  auto cfg = load();
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv));

  EXPECT_EQ(cfg->Server.Port, 3000);
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg->Server.MetricsAddr, "127.0.0.1:9464");

  const DatabaseConfig& db = cfg->Database;
  EXPECT_EQ(db.Host, "localhost");
  // DB_PORT has no default, so leaving it unset gives 0 without an error. Setting it to an empty
  // text is different and fails, see EmptyDatabasePortIsAConversionError.
  EXPECT_EQ(db.Port, 0);
  EXPECT_EQ(db.User, "");
  EXPECT_EQ(db.Password, "");
  EXPECT_EQ(db.Name, "");
  EXPECT_EQ(db.SSLMode, "disable");
  EXPECT_EQ(db.MaxIdleConns, 10);
  EXPECT_EQ(db.MaxOpenConns, 100);
  EXPECT_EQ(db.ConnMaxLifetime, hours(1));
  EXPECT_EQ(db.Timeout, seconds(30));
  EXPECT_EQ(db.SyncWait, 0);

  EXPECT_EQ(cfg->Auth.JWTSecret, "");
  EXPECT_EQ(cfg->Auth.JWTExpiration, 0);
  EXPECT_EQ(cfg->Auth.RefreshExpiration, 0);

  const GoogleOAuthConfig& g = cfg->OAuth.Google;
  EXPECT_EQ(g.ClientID, "");
  EXPECT_TRUE(g.Scopes.empty());
  EXPECT_EQ(g.AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(g.TokenURL, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(g.UserInfoURL, "https://www.googleapis.com/oauth2/v2/userinfo");

  EXPECT_EQ(cfg->App.Name, "Trellan Manager");
  EXPECT_EQ(cfg->App.Version, "1.0.0");
  EXPECT_EQ(cfg->App.Environment, "development");
  EXPECT_EQ(cfg->App.BaseURL, "http://localhost:5173");

  const EmailConfig& e = cfg->Email;
  EXPECT_EQ(e.SMTPHost, "localhost");
  EXPECT_EQ(e.SMTPPort, 587);
  EXPECT_EQ(e.SMTPUser, "");
  EXPECT_EQ(e.SMTPPassword, "");
  EXPECT_EQ(e.FromEmail, "noreply@localhost");
  EXPECT_EQ(e.FromName, "Trellan Manager");
  EXPECT_EQ(e.AdminEmail, "admin@localhost");
  EXPECT_FALSE(e.Enabled);

  EXPECT_THAT(cfg->I18n.Langs, ElementsAre("en", "pl"));
  EXPECT_EQ(cfg->I18n.LookupTimeout, milliseconds(300));
  EXPECT_EQ(cfg->Pdf.ServerUrl, "http://localhost:8000");
  EXPECT_EQ(cfg->OpenAI.APIKey, "");
  EXPECT_EQ(cfg->OpenAI.BaseURL, "https://api.openai.com/v1");
  EXPECT_EQ(cfg->TLS.CertFile, "");
}

// SERVER_PORT is given in both places, and 4000 from the environment beats 5000 from the file.
// SERVER_HOST is only in the file and is taken from there. DB_USER shows that presence decides,
// not content: the empty environment value keeps root out.
TEST_F(LoadTest, EnvironmentWinsOverDotEnv) {
  env.Set("SERVER_PORT", "4000");
  env.Set("DB_USER", "");  // present though empty
  // The text covers the accepted line forms: a comment, a plain pair, an export prefix, double
  // quotes that protect a # from starting a comment, and single quotes.
  cwd.Write(".env",
            "# local settings\n"
            "SERVER_PORT=5000\n"
            "SERVER_HOST=127.0.0.1\n"
            "DB_USER=root\n"
            "export DB_PASSWORD=\"s3cret # kept\"\n"
            "OPENAI_API_KEY='sk-test'\n");
  auto cfg = load();
  EXPECT_TRUE(errorMessages().empty());
  EXPECT_EQ(cfg->Server.Port, 4000);
  EXPECT_EQ(cfg->Server.Host, "127.0.0.1");
  EXPECT_EQ(cfg->Database.User, "");
  EXPECT_EQ(cfg->Database.Password, "s3cret # kept");
  EXPECT_EQ(cfg->OpenAI.APIKey, "sk-test");
}

TEST_F(LoadTest, UnparsableDotEnvSetsNothing) {
  cwd.Write(".env", "SERVER_HOST=10.0.0.1\nBROKEN LINE\n");
  auto cfg = load();
  EXPECT_THAT(errorMessages(), ElementsAre("not possible to load env: .env:2: expected \"=\" after the variable name"));
  EXPECT_EQ(cfg->Server.Host, "0.0.0.0");
}

// A group is filled field by field and stops at the first failure. DB_HOST comes before DB_PORT
// and is kept; DB_USER and MaxIdleConns come later, so their set values are never read. The server
// and app groups still load.
TEST_F(LoadTest, BadDatabasePortStopsTheGroupOnly) {
  env.Set("DB_HOST", "db.internal");
  env.Set("DB_PORT", "abc");
  env.Set("DB_USER", "app");
  env.Set("MaxIdleConns", "3");
  env.Set("SERVER_PORT", "8080");
  auto cfg = load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for database : env DB_PORT: "
                                     "strconv.ParseInt: parsing \"abc\": invalid syntax"));
  const DatabaseConfig& db = cfg->Database;
  EXPECT_EQ(db.Host, "db.internal");
  EXPECT_EQ(db.Port, 0);
  EXPECT_EQ(db.User, "");
  EXPECT_EQ(db.Password, "");
  EXPECT_EQ(db.Name, "");
  // Defaults are applied as each field is reached, not beforehand. The fields after the failure
  // are therefore empty or zero, not "disable", 10, 100, one hour and 30 seconds.
  EXPECT_EQ(db.SSLMode, "");
  EXPECT_EQ(db.MaxIdleConns, 0);
  EXPECT_EQ(db.MaxOpenConns, 0);
  EXPECT_EQ(db.ConnMaxLifetime.count(), 0);
  EXPECT_EQ(db.Timeout.count(), 0);
  EXPECT_EQ(cfg->Server.Port, 8080);
  EXPECT_EQ(cfg->App.Name, "Trellan Manager");
}

// A variable that is set but empty still goes through the conversion, and an empty text is no
// number. The failure ends the group, so MaxOpenConns is 0 instead of its default 100.
TEST_F(LoadTest, EmptyDatabasePortIsAConversionError) {
  env.Set("DB_PORT", "");
  auto cfg = load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for database : env DB_PORT: "
                                     "strconv.ParseInt: parsing \"\": invalid syntax"));
  EXPECT_EQ(cfg->Database.MaxOpenConns, 0);
}

// An unset port passes without an error and is written into the string as 0. The host in the same
// string is the default localhost.
TEST_F(LoadTest, UnsetDatabasePortGivesPortZeroInTheConnectionString) {
  env.Set("DB_USER", "u");
  env.Set("DB_PASSWORD", "p");
  env.Set("DB_NAME", "shop");
  auto cfg = load();
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv));
  EXPECT_EQ(cfg->Database.GetDSN(), "u:p@tcp(localhost:0)/shop?charset=utf8mb4&parseTime=True&loc=Local");
}

TEST_F(LoadTest, BadServerPortLeavesTheHostUnread) {
  env.Set("SERVER_PORT", "abc");
  env.Set("SERVER_HOST", "10.1.1.1");
  auto cfg = load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for server : env SERVER_PORT: "
                                     "strconv.ParseInt: parsing \"abc\": invalid syntax"));
  EXPECT_EQ(cfg->Server.Port, 0);
  EXPECT_EQ(cfg->Server.Host, "");
}

// With both names set, 20 from MaxOpenConns is used. After that one is unset, DB_MAX_OPEN_CONNS
// still holds 30, yet the default 100 comes back, which proves that it is ignored.
TEST_F(LoadTest, PoolLimitIsReadFromTheFieldName) {
  env.Set("MaxOpenConns", "20");
  env.Set("DB_MAX_OPEN_CONNS", "30");
  auto cfg = load();
  EXPECT_EQ(cfg->Database.MaxOpenConns, 20);

  env.Unset("MaxOpenConns");
  auto again = load();
  EXPECT_EQ(again->Database.MaxOpenConns, 100);
}

// The text is split at commas, each item is trimmed, and items left empty are dropped. " en , ,pl
// " gives " en ", " " and "pl ", of which "en" and "pl" remain.
TEST_F(LoadTest, ListsAreTrimmedAndEmptyItemsDropped) {
  env.Set("I18N_LANGS", " en , ,pl ");
  env.Set("Scopes", "openid, email,,profile ");
  auto cfg = load();
  EXPECT_THAT(cfg->I18n.Langs, ElementsAre("en", "pl"));
  EXPECT_THAT(cfg->OAuth.Google.Scopes, ElementsAre("openid", "email", "profile"));
}

// Set but empty means an empty list; only an unset variable brings the default languages back.
TEST_F(LoadTest, EmptyLanguageListIsNotTheDefault) {
  env.Set("I18N_LANGS", "");
  EXPECT_TRUE(load()->I18n.Langs.empty());
  env.Unset("I18N_LANGS");
  EXPECT_THAT(load()->I18n.Langs, ElementsAre("en", "pl"));
}

// The switch is read after the other mail fields checked here. Host, port and sender keep their
// set values, FromName and AdminEmail already have their defaults, and only the switch stays
// false.
TEST_F(LoadTest, BadMailSwitchKeepsTheFieldsBeforeIt) {
  env.Set("EMAIL_SMTP_HOST", "smtp.internal");
  env.Set("EMAIL_SMTP_PORT", "2525");
  env.Set("EMAIL_FROM", "shop@example.test");
  env.Set("EMAIL_ENABLED", "yes");
  auto cfg = load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for email : env EMAIL_ENABLED: "
                                     "strconv.ParseBool: parsing \"yes\": invalid syntax"));
  const EmailConfig& e = cfg->Email;
  EXPECT_EQ(e.SMTPHost, "smtp.internal");
  EXPECT_EQ(e.SMTPPort, 2525);
  EXPECT_EQ(e.FromEmail, "shop@example.test");
  EXPECT_EQ(e.FromName, "Trellan Manager");
  EXPECT_EQ(e.AdminEmail, "admin@localhost");
  EXPECT_FALSE(e.Enabled);
}

TEST_F(LoadTest, MailSwitchOn) {
  env.Set("EMAIL_ENABLED", "True");
  EXPECT_TRUE(load()->Email.Enabled);
}

// A bad timeout becomes zero, not the default of 30 seconds. The connection lifetime is read
// earlier and keeps its default of one hour.
TEST_F(LoadTest, DatabaseTimeoutIsADurationThatCostsNoOtherField) {
  env.Set("DB_TIMEOUT", "2500ms");
  EXPECT_EQ(load()->Database.Timeout, milliseconds(2500));
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv));

  env.Set("DB_TIMEOUT", "5");
  auto cfg = load();
  EXPECT_EQ(cfg->Database.Timeout.count(), 0);
  EXPECT_EQ(cfg->Database.ConnMaxLifetime, hours(1));
  // The capture runs for the whole test and reading it does not empty it, so the missing .env is
  // listed once for each of the two loads.
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, kNoDotEnv,
                          "not possible to load env variables for database : env DB_TIMEOUT: "
                          "time: missing unit in duration \"5\""));
}

// The field is a number, so "on" fails like any other text. The timeout is read before it and
// keeps its 2 seconds.
TEST_F(LoadTest, DatabaseSyncWaitIsANumberThatCostsNoOtherField) {
  env.Set("DB_SYNC_WAIT", "1");
  EXPECT_EQ(load()->Database.SyncWait, 1);
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv));

  env.Set("DB_SYNC_WAIT", "on");
  env.Set("DB_TIMEOUT", "2s");
  auto cfg = load();
  EXPECT_EQ(cfg->Database.SyncWait, 0);
  EXPECT_EQ(cfg->Database.Timeout, seconds(2));
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv, kNoDotEnv,
                                           "not possible to load env variables for database : env DB_SYNC_WAIT: "
                                           "strconv.ParseInt: parsing \"on\": invalid syntax"));
}

TEST_F(LoadTest, ConnectionLifetimeNeedsAUnit) {
  env.Set("ConnMaxLifetime", "30m");
  EXPECT_EQ(load()->Database.ConnMaxLifetime, minutes(30));
  EXPECT_THAT(errorMessages(), ElementsAre(kNoDotEnv));

  env.Set("ConnMaxLifetime", "30");
  auto cfg = load();
  // The failed field is zero; the default of one hour is not put in its place.
  EXPECT_EQ(cfg->Database.ConnMaxLifetime.count(), 0);
  EXPECT_EQ(cfg->Database.MaxOpenConns, 100);  // fields before it are loaded
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, kNoDotEnv,
                          "not possible to load env variables for database : env ConnMaxLifetime: "
                          "time: missing unit in duration \"30\""));
}

// The expirations are plain numbers, so the duration text "15m" is refused. The secret was read
// before it and stays, while 604800 is valid but is never reached.
TEST_F(LoadTest, AuthFailureKeepsTheSecretAndDropsLaterFields) {
  env.Set("AUTH_JWT_SECRET", "k");
  env.Set("AUTH_JWT_EXPIRATION", "15m");
  env.Set("AUTH_REFRESH_EXPIRATION", "604800");
  auto cfg = load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for auth : env AUTH_JWT_EXPIRATION: "
                                     "strconv.ParseInt: parsing \"15m\": invalid syntax"));
  EXPECT_EQ(cfg->Auth.JWTSecret, "k");
  EXPECT_EQ(cfg->Auth.JWTExpiration, 0);
  EXPECT_EQ(cfg->Auth.RefreshExpiration, 0);
}

// The variables are set in a different order from the one expected in the log, so the result shows
// the loader's own order: database, server, auth, email. A failure in one group does not keep the
// next from being tried.
TEST_F(LoadTest, GroupFailuresAreLoggedInLoadOrder) {
  env.Set("EMAIL_SMTP_PORT", "x");
  env.Set("AUTH_JWT_EXPIRATION", "x");
  env.Set("SERVER_PORT", "x");
  env.Set("DB_PORT", "x");
  load();
  const std::string tail = ": strconv.ParseInt: parsing \"x\": invalid syntax";
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for database : env DB_PORT" + tail,
                          "not possible to load env variables for server : env SERVER_PORT" + tail,
                          "not possible to load env variables for auth : env AUTH_JWT_EXPIRATION" + tail,
                          "not possible to load env variables for email : env EMAIL_SMTP_PORT" + tail));
}

// Twenty digits exceed the 64-bit maximum of 9223372036854775807. The text is well formed, so the
// message says out of range, not invalid syntax.
TEST_F(LoadTest, OutOfRangeNumberIsReported) {
  env.Set("SERVER_PORT", "99999999999999999999");
  load();
  EXPECT_THAT(errorMessages(),
              ElementsAre(kNoDotEnv, "not possible to load env variables for server : env SERVER_PORT: "
                                     "strconv.ParseInt: parsing \"99999999999999999999\": value out of range"));
}

TEST_F(LoadTest, ExtraSettingsAreRead) {
  env.Set("OPENAI_BASE_URL", "http://127.0.0.1:9/v1");
  env.Set("OAUTH_GOOGLE_TOKEN_URL", "http://127.0.0.1:9/token");
  env.Set("SSL_CERT_FILE", "certs/ca.pem");
  env.Set("LANG_LOOKUP_TIMEOUT", "1.5s");
  auto cfg = load();
  EXPECT_EQ(cfg->I18n.LookupTimeout, milliseconds(1500));
  EXPECT_EQ(cfg->OpenAI.BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(cfg->OAuth.Google.TokenURL, "http://127.0.0.1:9/token");
  // Overriding one address of the group leaves its neighbours at their defaults.
  EXPECT_EQ(cfg->OAuth.Google.AuthURL, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(cfg->TLS.CertFile, "certs/ca.pem");
}

// The log format belongs to the logger, not to the fixture, so it outlives a test. Resetting it in
// TearDown works even when an ASSERT leaves the body early; otherwise later tests would get JSON
// lines that errorMessages() cannot match.
class LogFormatTest : public LoadTest {
 protected:
  void TearDown() override { logger::SetFormat(logger::Format::Text); }
};

// The format is in force before the loader's own first line, whether the environment or .env
// names it; an unknown one is warned of first and text is kept.
TEST_F(LogFormatTest, ChosenBeforeTheFirstLine) {
  const std::string badPort = "not possible to load env variables for database : env DB_PORT: "
                              "strconv.ParseInt: parsing \"x\": invalid syntax";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string dotEnv;  // none when empty
    std::vector<std::string> jsonMessages;
  } cases[] = {
      {"environment", {{"LOG_FORMAT", "json"}, {"DB_PORT", "x"}}, "", {kNoDotEnv, badPort}},
      {".env", {}, "LOG_FORMAT=json\nDB_PORT=x\n", {badPort}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A guard for each case keeps one case's variables from the next. The environment wins over
    // .env, so a LOG_FORMAT left behind would hide what the second case checks.
    configtest::EnvGuard caseEnv{{"LOG_FORMAT", "DB_PORT"}};
    for (const auto& [k, v] : c.env) caseEnv.Set(k, v);
    if (!c.dotEnv.empty()) cwd.Write(".env", c.dotEnv);
    // Made before load(), because the loader's first line is the one in question.
    LogCapture capture;
    load();
    std::vector<std::string> lines = capture.Lines();
    // Fatal, because the loop below indexes both lists with the same i.
    ASSERT_EQ(lines.size(), c.jsonMessages.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(lines[i], ec);
      // With an error code, a failed parse returns a null value instead of throwing. Reading a
      // member of it would throw, so the test stops here first.
      ASSERT_FALSE(ec) << lines[i];
      EXPECT_EQ(v.at("level"), "error") << lines[i];
      EXPECT_EQ(v.at("msg"), boost::json::value(c.jsonMessages[i])) << lines[i];
    }
    // Text must be in force again before the next case. If JSON stayed on, the .env case would
    // pass even if the loader ignored the file.
    logger::SetFormat(logger::Format::Text);
    // The first case writes no file, and removing a missing file is no error. After the second
    // case the file has to go, since the part below expects the missing .env line.
    std::filesystem::remove(cwd.Dir() / ".env");
  }

  env.Set("LOG_FORMAT", "JSON\n");
  LogCapture capture;  // the cases' captures ended the fixture's
  auto cfg = load();
  EXPECT_EQ(logger::CurrentFormat(), logger::Format::Text);
  // The settings record keeps the text as it was given; only the logger falls back.
  EXPECT_EQ(cfg->Log.Format, "JSON\n");
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  // The value is logged quoted and escaped: the pattern expects a backslash and an n where the
  // value has a line feed, so the warning stays on one line.
  static const std::regex warning(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Warning: LOG_FORMAT "JSON\\n" is neither "text" nor "json": writing text$)");
  EXPECT_TRUE(std::regex_match(lines[0], warning)) << lines[0];
  EXPECT_NE(lines[1].find("ERROR " + kNoDotEnv), std::string::npos) << lines[1];
}

// The parts are joined as they are, so the @, :, / and ? of the password and the space of the user
// name appear unchanged. Nothing is percent-encoded.
TEST(GetDSNTest, InsertsEveryPartUnescaped) {
  DatabaseConfig db;
  db.User = "shop user";
  db.Password = "p@ss:/w?&";
  db.Host = "10.0.0.5";
  db.Port = 3307;
  db.Name = "ps_db";
  db.SSLMode = "require";  // not part of the string
  EXPECT_EQ(db.GetDSN(), "shop user:p@ss:/w?&@tcp(10.0.0.5:3307)/ps_db?charset=utf8mb4&parseTime=True&loc=Local");
}

}  // namespace
}  // namespace config
