// The mail service: the three documents and their escaping and link filter, the message as the
// SMTP server receives it (the aiosmtpd peers), the switch, and the language of a mail.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/db/Db.hpp"
#include "app/service/emailService/EmailService.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "support/Mailbox.hpp"
#include "support/TestDb.hpp"

namespace {

using testsupport::UniqueAddress;

// Runs the mail service against a seeded test database and SMTP peers whose ports and login come
// from the environment. The suite setup fills the global pool, language service and translation
// store once, and the tests share them. Document tests call the template methods and compare the
// HTML; delivery tests send to a fresh address and read the message back from the peer. Each test
// builds its own configuration, so it can change the host, port or switch without touching the
// others.
model::Translation text(uint64_t lang, std::string key, std::string data) {
  model::Translation t;
  t.LangID = lang;
  // Scope and component are the same for all texts here. The component is also what stands before
  // the key when a text is missing, as in "email.email_footer".
  t.Scope.Name = "Backend";
  t.Component.Name = "email";
  t.Key = std::move(key);
  t.Data = std::move(data);
  return t;
}

// The members are static, so a change to the database, such as the language row added by
// LanguageOfAMail, stays for the tests that run after it.
class Mail : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = testsupport::TestDb::Create(/*withSeed=*/true);
    // An ASSERT leaves the function at once, so a failed creation is never moved from below.
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
    db::DB = db_->Pool();
    langsService::LangSrv = langsService::NewLangService();
    i18n::TransStore = i18n::newTranslationsStore();
    // The language 1 texts contain markup characters, quotes and Polish letters on purpose, to
    // make escaping and encoding visible. Language 2 has just two texts; a test that needs others
    // from it would see keys.
    ASSERT_FALSE(i18n::TransStore->LoadTranslations({
        text(1, "email_verification_title", "Confirm <yours> & more"),
        text(1, "email_greeting", "Hello"),
        text(1, "email_verification_message1", "Msg \"quoted\" 'single'"),
        text(1, "email_verify_button", "Verify"),
        text(1, "email_or_copy", "Or copy"),
        text(1, "email_verification_note", "24 hours"),
        text(1, "email_ignore", "Ignore"),
        text(1, "email_footer", "Footer"),
        text(1, "email_verification_subject", "Zażółć gęślą jaźń"),
        text(2, "email_admin_notification_title", "Nowe konto"),
        text(2, "email_verification_subject", "Potwierdź"),
    }));
    auto peers = testsupport::SmtpPeers::FromEnv();
    ASSERT_TRUE(peers.has_value()) << peers.error().Message();
    peers_ = *peers;
  }
  static void TearDownTestSuite() {
    // Lets go of the global hold on the pool before the test database that handed it out is
    // destroyed.
    db::DB.reset();
    db_.reset();
  }

  static std::shared_ptr<config::Config> mailConfig() {
    auto cfg = std::make_shared<config::Config>();
    // The values go by position, so a change in the order of the fields would shift them. The
    // empty one is the administrator address, which FailuresAndTheSwitch needs unset at first.
    cfg->Email = {"127.0.0.1", peers_.AuthPort, peers_.User, peers_.Password, "noreply@example.test",
                  "Trellan Manager", "", true};
    return cfg;
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline testsupport::SmtpPeers peers_;
};

TEST_F(Mail, VerificationDocument) {
  emailService::EmailService s(mailConfig());
  std::string doc = s.verificationEmailTemplate("https://shop.test/en/verify-email?token=a&b", 1);
  const std::string head =
      "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1.0\"><title>Confirm &lt;yours&gt; &amp; more</title><style>";
  // Fatal because the style slice below is cut by the lengths of head and body and means nothing
  // if either does not match.
  ASSERT_EQ(doc.substr(0, head.size()), head);
  // Quotes come out as the numeric references &#34; and &#39;, and the link's & is escaped both in
  // the href and in the visible copy.
  const std::string body =
      "</style></head><body style=\"margin:0;padding:0;background:#f4f4f4;\"><div class=\"container\"><div "
      "class=\"email-wrapper\"><div class=\"email-header\"><h1>Confirm &lt;yours&gt; &amp; more</h1></div><div "
      "class=\"email-body\"><p>Hello</p><p>Msg &#34;quoted&#34; &#39;single&#39;</p><div style=\"text-align: "
      "center;\"><a href=\"https://shop.test/en/verify-email?token=a&amp;b\" class=\"button\">Verify</a></div>"
      "<p>Or copy</p><div class=\"link-container\">https://shop.test/en/verify-email?token=a&amp;b</div><p><strong>"
      "24 hours</strong></p><p>Ignore</p></div><div class=\"email-footer\"><p>&copy; 2024 Trellan Manager. "
      "Footer</p></div></div></div></body></html>";
  // Without this check a short document would make the subtraction below wrap around to a huge
  // offset, and substr would throw.
  ASSERT_GE(doc.size(), body.size());
  EXPECT_EQ(doc.substr(doc.size() - body.size()), body);
  // The style sheet has its ten rules and none for the classes the notices use without styling.
  std::string style = doc.substr(head.size(), doc.size() - head.size() - body.size());
  for (const char* rule : {"body {", ".container {", ".email-wrapper {", ".email-header {", ".email-header h1 {",
                           ".email-body {", ".email-body p {", ".button {", ".email-footer {", ".link-container {"})
    EXPECT_NE(style.find(rule), std::string::npos) << rule;
  EXPECT_EQ(style.find(".warning"), std::string::npos);
  EXPECT_EQ(style.find(".info-box"), std::string::npos);
  // A "<" here would mean that some element slipped in between the expected head and body.
  EXPECT_EQ(style.find('<'), std::string::npos);
}

TEST_F(Mail, ButtonsFilterSchemesWhileTheCopyShowsTheLink) {
  emailService::EmailService s(mailConfig());
  std::string doc = s.verificationEmailTemplate("localhost:8080/en/verify-email?token=t", 1);
  EXPECT_NE(doc.find("<a href=\"about:invalid#unsafe-url\" class=\"button\">"), std::string::npos);
  EXPECT_NE(doc.find("<div class=\"link-container\">localhost:8080/en/verify-email?token=t</div>"),
            std::string::npos);
  std::string js = s.passwordResetEmailTemplate("javascript:alert(1)//", 1);
  EXPECT_EQ(js.find("href=\"javascript"), std::string::npos);
  EXPECT_NE(js.find("<div class=\"link-container\">javascript:alert(1)//</div>"), std::string::npos);
}

TEST_F(Mail, ResetAndAdminDocuments) {
  emailService::EmailService s(mailConfig());
  // No texts in language 7: every text shows as its key.
  std::string reset = s.passwordResetEmailTemplate("https://x.test/pl/reset-password?token=t", 7);
  EXPECT_NE(reset.find("<title>email.email_password_reset_title</title>"), std::string::npos);
  const std::string resetBody =
      "<h1>email.email_greeting</h1></div><div class=\"email-body\"><p>email.email_password_reset_message1</p><div "
      "style=\"text-align: center;\"><a href=\"https://x.test/pl/reset-password?token=t\" class=\"button\">"
      "email.email_reset_button</a></div><p>email.email_or_copy</p><div class=\"link-container\">"
      "https://x.test/pl/reset-password?token=t</div><div class=\"warning\"><strong>email.email_warning_title"
      "</strong> email.email_password_reset_warning</div><p>email.email_ignore_reset</p></div><div "
      "class=\"email-footer\"><p>&copy; 2024 Trellan Manager. email.email_footer</p></div>";
  EXPECT_NE(reset.find(resetBody), std::string::npos) << reset;

  // Takes no language: the title comes from the language 2 text, while the heading, sentences and
  // footer are fixed English in the template. The button's address is the base address with
  // "/admin/users" added.
  std::string admin = s.newUserAdminNotificationTemplate("<b>@x.test", "Ann & <i>Lee</i>", "https://bo.test");
  EXPECT_NE(admin.find("<title>Nowe konto</title>"), std::string::npos);
  const std::string adminBody =
      "<h1>New User Registration</h1></div><div class=\"email-body\"><p>Hello Administrator,</p><p>A new user has "
      "completed their registration and requires repository access.</p><div class=\"info-box\"><strong>User "
      "Details:</strong><p><strong>Name:</strong> Ann &amp; &lt;i&gt;Lee&lt;/i&gt;</p><p><strong>Email:</strong> "
      "&lt;b&gt;@x.test</p></div><p>Please assign the appropriate repositories to this user in the admin "
      "panel.</p><div style=\"text-align: center;\"><a href=\"https://bo.test/admin/users\" class=\"button\">Go to "
      "Admin Panel</a></div></div><div class=\"email-footer\"><p>&copy; 2024 Trellan Manager. All rights "
      "reserved.</p></div>";
  EXPECT_NE(admin.find(adminBody), std::string::npos) << admin;
}

TEST_F(Mail, MessageAsTheServerReceivesIt) {
  emailService::EmailService s(mailConfig());
  // The peers are shared by the tests, so a fresh recipient is what keeps the count below at
  // exactly one.
  std::string to = UniqueAddress("mail");
  ASSERT_FALSE(s.SendVerificationEmail(to, "0123abcd", "http://localhost:5173/", ""));
  auto mails = peers_.MailsTo("auth", to);
  ASSERT_EQ(mails.size(), 1u);
  // Qualified because plain Mail means the fixture inside these tests.
  const testsupport::Mail& m = mails[0];
  EXPECT_EQ(m.From, "noreply@example.test");
  EXPECT_EQ(m.To, std::vector<std::string>{to});
  // Shows that the client logged in with the configured user and was not merely let through.
  EXPECT_EQ(m.Login, peers_.User);
  std::vector<std::string> names = m.HeaderNames();
  // Sorted so that the order of the headers does not matter, while an extra or missing one still
  // fails the comparison of the whole list.
  std::sort(names.begin(), names.end());
  // A document too long for one SMTP line would add Content-Transfer-Encoding; these texts are short.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "From", "MIME-Version", "Subject", "To"}));
  EXPECT_EQ(m.Header("From"), "Trellan Manager <noreply@example.test>");
  EXPECT_EQ(m.Header("To"), to);
  EXPECT_EQ(m.Header("Subject"), "Zażółć gęślą jaźń");  // raw UTF-8
  EXPECT_EQ(m.Header("MIME-Version"), "1.0");
  EXPECT_EQ(m.Header("Content-Type"), "text/html; charset=utf-8");
  // Joined as they are: the base address's slash and the default language code.
  EXPECT_NE(m.Body().find("href=\"http://localhost:5173//en/verify-email?token=0123abcd\""), std::string::npos);
  EXPECT_EQ(m.Body().substr(0, 15), "<!doctype html>");
}

TEST_F(Mail, LinesTooLongForSmtpGoQuotedPrintable) {
  emailService::EmailService s(mailConfig());
  std::string to = UniqueAddress("mail-long");
  std::string body = "<!doctype html><p>";
  // Each round adds 11 bytes, as four of the letters take two bytes in UTF-8, so the body is one
  // line of over 3300 bytes, far above the 998 that SMTP allows. The "=" is there because
  // quoted-printable uses it as its escape character and must encode it too.
  for (int i = 0; i < 300; ++i) body += "zażółć=";
  body += "</p>";
  ASSERT_FALSE(s.SendEmail(to, "long", body));
  auto mails = peers_.MailsTo("auth", to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(mails[0].Header("Content-Type"), "text/html; charset=utf-8");
  // Decoding has to give back the exact bytes; the one addition is the line break that ends the
  // message.
  EXPECT_EQ(mails[0].Body(), body + "\r\n");
  std::string raw = mails[0].RawBody();
  for (size_t start = 0, end; start < raw.size(); start = end + 2) {
    end = raw.find("\r\n", start);
    // Also guards the loop: npos plus 2 wraps around to 1, and the walk would start again without
    // end.
    ASSERT_NE(end, std::string::npos);
    // Quoted-printable allows 76 characters a line, not counting the line break.
    EXPECT_LE(end - start, 76u);
  }
}

TEST_F(Mail, StartTlsPeerTrustedThroughTheCAFile) {
  auto cfg = mailConfig();
  cfg->Email.SMTPHost = "localhost";
  cfg->Email.SMTPPort = peers_.TLSPort;
  // The peers' CA file goes in here, so the setting names whom to trust when the server shows its
  // certificate.
  cfg->TLS.CertFile = peers_.CAFile;
  emailService::EmailService s(cfg);
  std::string to = UniqueAddress("mail-tls");
  ASSERT_FALSE(s.SendEmail(to, "s", "<p>b</p>"));
  auto mails = peers_.MailsTo("tls", to);
  ASSERT_EQ(mails.size(), 1u);
  // Without this check a delivery in plain text would pass the test as well.
  EXPECT_TRUE(mails[0].TLS);
  // A short body goes byte for byte under the five header lines.
  std::vector<std::string> names = mails[0].HeaderNames();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "From", "MIME-Version", "Subject", "To"}));
  EXPECT_EQ(mails[0].RawBody(), "<p>b</p>\r\n");
}

TEST_F(Mail, FailuresAndTheSwitch) {
  auto cfg = mailConfig();
  cfg->Email.SMTPUser = "";
  emailService::EmailService noUser(cfg);
  errors::Error err = noUser.SendEmail(UniqueAddress("x"), "s", "b");
  ASSERT_TRUE(err);
  // The prefix "failed to send email: " has 22 characters, so the comparison takes in two digits
  // of the server's reply: 530 and 535 both pass.
  EXPECT_EQ(err.Message().substr(0, 24), "failed to send email: 53") << err.Message();

  // A recipient with a line break never reaches the server.
  cfg = mailConfig();
  emailService::EmailService s(cfg);
  std::string to = UniqueAddress("inject");
  // Put into the message as it is, the second line would become a header of its own and add a
  // recipient.
  err = s.SendEmail(to + "\r\nBcc: victim@example.test", "s", "b");
  EXPECT_EQ(err.Message(), "failed to send email: smtp: A line must not contain CR or LF");
  EXPECT_TRUE(peers_.MailsTo("auth", to).empty());

  cfg->Email.Enabled = false;
  cfg->Email.SMTPPort = 1;  // a connection attempt would fail differently
  emailService::EmailService off(cfg);
  EXPECT_EQ(off.SendVerificationEmail("a@b.test", "t", "http://x", "en"), emailService::ErrEmailDisabled);
  EXPECT_EQ(off.SendPasswordResetEmail("a@b.test", "t", "http://x", "en"), emailService::ErrEmailDisabled);
  // With no administrator address there is nobody to notify, which counts as success even while
  // mail is switched off; the address is looked at before the switch.
  EXPECT_FALSE(off.SendNewUserAdminNotification("a@b.test", "A", "http://x"));  // no administrator address
  // Changed after the service was built, and the next call is expected to notice: the service
  // reads the shared configuration when it sends, not a copy made at construction.
  cfg->Email.AdminEmail = "admin@example.test";
  EXPECT_EQ(off.SendNewUserAdminNotification("a@b.test", "A", "http://x"), emailService::ErrEmailDisabled);
}

TEST_F(Mail, LanguageOfAMail) {
  emailService::EmailService s(mailConfig());
  EXPECT_EQ(s.getLangID(""), 1u);
  EXPECT_EQ(s.getLangID("en"), 1u);
  EXPECT_EQ(s.getLangID("pl"), 2u);
  EXPECT_EQ(s.getLangID("de"), 1u);  // no such language: 1, not the default
  // Sets active to 0 and leaves deleted_at out, to separate the two conditions: the lookup ignores
  // the first and respects the second.
  auto r = db::DB->Exec(
      "INSERT INTO kelmo_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, "
      "active, flag) VALUES (9, NOW(), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.Y', 0, 'de')");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(s.getLangID("de"), 9u);  // inactive but live
  // A soft delete, so the row stays in the table. The answer for "de" goes from 1 to 9 and back to
  // 1 with no reload in between, so the lookup follows the current rows.
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_language SET deleted_at = NOW() WHERE id = 9").has_value());
  EXPECT_EQ(s.getLangID("de"), 1u);

  // A code no language has stays in the link; the texts come from language 1.
  std::string to = UniqueAddress("mail-lang");
  ASSERT_FALSE(s.SendVerificationEmail(to, "tok", "https://shop.test", "de"));
  auto mails = peers_.MailsTo("auth", to);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Zażółć gęślą jaźń");
  EXPECT_NE(mails[0].Body().find("https://shop.test/de/verify-email?token=tok"), std::string::npos);
  std::string toPl = UniqueAddress("mail-pl");
  ASSERT_FALSE(s.SendVerificationEmail(toPl, "tok", "https://shop.test", "pl"));
  ASSERT_EQ(peers_.MailsTo("auth", toPl).size(), 1u);
  // The subject is the one text of this mail that language 2 has, so it alone can show which
  // language was chosen.
  EXPECT_EQ(peers_.MailsTo("auth", toPl)[0].Header("Subject"), "Potwierdź");
}

}  // namespace
