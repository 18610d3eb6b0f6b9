// Mail transport and the three messages.
#include "app/service/emailService/EmailService.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/metrics/Metrics.hpp"
#include "app/repo/MailOutboxRepo.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/templates/emails/Emails.hpp"
#include "smtp/Client.hpp"
#include "smtp/Mime.hpp"

namespace emailService {

const errors::Error ErrEmailDisabled = errors::New("email service is disabled");

namespace {

// A lone carriage return or a lone line feed counts as well as the pair.
bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

// Enqueue wraps the SMTP errors in its own message, so they are looked for with errors::Is inside
// the chain instead of being compared directly.
bool Refused(const errors::Error& err) {
  return errors::Is(err, ErrEmailDisabled) || errors::Is(err, smtp::ErrLineBreak) || errors::Is(err, smtp::ErrBadAddress);
}

// config refers into the object that cfg_ keeps alive. It is declared before cfg_ and so bound
// first, while cfg still holds the pointer; with the members swapped, cfg would already be moved
// from.
EmailService::EmailService(std::shared_ptr<const config::Config> cfg) : config(cfg->Email), cfg_(std::move(cfg)) {}

// Header values are written exactly as given, so a caller must have refused line breaks in them,
// as SendEmailWithin does.
std::string EmailService::buildMessage(const std::string& to, const std::string& subject,
                                       const std::string& body) const {
  std::string msg;
  msg.reserve(body.size() + to.size() + subject.size() + 256);
  auto header = [&](std::string_view name, std::string_view value) {
    msg.append(name).append(": ").append(value).append("\r\n");
  };
  header("From", fmt::format("{} <{}>", config.FromName, config.FromEmail));
  header("To", to);
  header("Subject", subject);
  header("MIME-Version", "1.0");
  header("Content-Type", "text/html; charset=utf-8");
  // SMTP servers refuse lines over 998 octets, and the templates write each document's body as
  // one line: such a body goes quoted-printable, which mail readers turn back into the same bytes.
  if (smtp::HasLongLine(body)) {
    // This header has to come before the empty line that ends the headers; after it, the line
    // would be read as part of the body.
    header("Content-Transfer-Encoding", "quoted-printable");
    msg.append("\r\n").append(smtp::EncodeQuotedPrintable(body));
    return msg;
  }
  msg.append("\r\n").append(body);
  return msg;
}

errors::Error EmailService::SendEmail(const std::string& to, const std::string& subject,
                                      const std::string& body) const {
  // A year stands for no limit of the caller's own, so a configured timeout shorter than that
  // decides.
  return SendEmailWithin(to, subject, body, std::chrono::hours(24 * 365));
}

errors::Error EmailService::SendEmailWithin(const std::string& to, const std::string& subject, const std::string& body,
                                            std::chrono::milliseconds limit) const {
  // Tested before the attempt is created, so mail that is switched off is not counted as a
  // failure. Every later return short of Sent() is, a bad port or a line break included.
  if (!config.Enabled) return ErrEmailDisabled;
  metrics::MailAttempt attempt;  // counted as failed unless it reaches the end
  smtp::Options opts;
  opts.host = config.SMTPHost;
  // Authentication is prepared whatever the user name; the client tries it whenever the server
  // announces it.
  opts.auth = smtp::PlainAuth{"", config.SMTPUser, config.SMTPPassword};
  opts.caFile = cfg_->TLS.CertFile;
  // Without a configured limit, each step's own limits (and the caller's) hold.
  opts.exchangeTimeout = limit;
  // The shorter limit wins: 60 s from the caller and 10 s configured give 10 s. Rounding up keeps
  // a positive timeout below one millisecond from becoming 0.
  if (config.Timeout.count() > 0)
    opts.exchangeTimeout = std::min(limit, std::chrono::ceil<std::chrono::milliseconds>(config.Timeout));
  // The range is tested before the cast to 16 bits, which would turn 65561 into port 25.
  if (config.SMTPPort < 1 || config.SMTPPort > 65535)
    return errors::Errorf("failed to send email: {}", errors::Errorf("invalid port {}", config.SMTPPort));
  opts.port = static_cast<uint16_t>(config.SMTPPort);
  // A line break in a header value would start a header (or the body) of the sender's choosing.
  for (std::string_view value : {std::string_view(to), std::string_view(subject),
                                 std::string_view(config.FromName), std::string_view(config.FromEmail)})
    if (hasLineBreak(value)) return errors::Errorf("failed to send email: {}", smtp::ErrLineBreak);

  std::string msg = buildMessage(to, subject, body);
  // On the request's coroutine: every wait of the exchange yields to the loop, so a silent server
  // holds no thread and no other request.
  errors::Error err = smtp::SendMail(opts, config.FromEmail, {to}, msg);
  if (err) return errors::Errorf("failed to send email: {}", err);
  attempt.Sent();
  return {};
}

// A failed lookup and an unknown code give the same fallback, so a mail is still rendered and the
// caller sees no error.
uint64_t EmailService::getLangID(std::string_view isoCode) const {
  if (isoCode.empty()) isoCode = "en";
  auto lang = langsService::LangSrv->GetLanguageByISOCode(isoCode);
  if (!lang) return kFallbackLangID;
  return lang->ID;
}

std::string EmailService::verificationEmailTemplate(const std::string& verificationURL, uint64_t langID) const {
  return emails::EmailVerificationWrapper({langID, {verificationURL}});
}

std::string EmailService::passwordResetEmailTemplate(const std::string& resetURL, uint64_t langID) const {
  return emails::EmailPasswordResetWrapper({langID, {resetURL}});
}

// The template takes the name before the address, the reverse of this method's parameters. Both
// are strings, so the compiler would not notice them swapped.
std::string EmailService::newUserAdminNotificationTemplate(const std::string& userEmail, const std::string& userName,
                                                           const std::string& baseURL) const {
  return emails::EmailAdminNotificationWrapper({kAdminNotificationLangID, {userName, userEmail, baseURL}});
}

// Builds either customer mail; render is the member template that gets the finished link. With
// lang "pl", path "verify-email" and token "T1" the link ends in "/pl/verify-email?token=T1". The
// parts are joined unescaped, so baseURL comes without a closing slash and the token must already
// be fit for a query.
Mail EmailService::linkMail(std::string_view kind, const std::string& to, std::string_view path,
                            std::string_view token, std::string_view baseURL, std::string_view lang,
                            std::string_view subjectKey, LinkTemplate render) const {
  std::string_view code = lang.empty() ? "en" : lang;
  std::string link = fmt::format("{}/{}/{}?token={}", baseURL, code, path, token);
  // The link keeps the code as given even when no live language has it; only the subject and body
  // then use the fallback language.
  uint64_t langID = getLangID(code);
  return Mail{std::string(kind), to, i18n::T___(langID, subjectKey), (this->*render)(link, langID)};
}

Mail EmailService::VerificationEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                                     std::string_view lang) const {
  return linkMail(kKindVerification, to, "verify-email", token, baseURL, lang, "email.email_verification_subject",
                  &EmailService::verificationEmailTemplate);
}

Mail EmailService::PasswordResetEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                                      std::string_view lang) const {
  // The kind, path, subject key and template belong together and are all that sets this mail apart
  // from the verification one.
  return linkMail(kKindPasswordReset, to, "reset-password", token, baseURL, lang,
                  "email.email_password_reset_subject", &EmailService::passwordResetEmailTemplate);
}

std::optional<Mail> EmailService::NewUserAdminNotification(const std::string& userEmail, const std::string& userName,
                                                           const std::string& baseURL) const {
  // No administrator address is a valid setting, so it gives no mail instead of an error.
  if (config.AdminEmail.empty()) return std::nullopt;
  return Mail{std::string(kKindAdminNotification), config.AdminEmail, std::string(kAdminNotificationSubject),
              newUserAdminNotificationTemplate(userEmail, userName, baseURL)};
}

// Sends over SMTP while the caller waits and leaves no row in the outbox, unlike Enqueue.
errors::Error EmailService::SendVerificationEmail(const std::string& to, std::string_view token,
                                                  std::string_view baseURL, std::string_view lang) const {
  return send(VerificationEmail(to, token, baseURL, lang));
}

errors::Error EmailService::SendPasswordResetEmail(const std::string& to, std::string_view token,
                                                   std::string_view baseURL, std::string_view lang) const {
  return send(PasswordResetEmail(to, token, baseURL, lang));
}

errors::Error EmailService::SendNewUserAdminNotification(const std::string& userEmail, const std::string& userName,
                                                         const std::string& baseURL) const {
  std::optional<Mail> mail = NewUserAdminNotification(userEmail, userName, baseURL);
  // With nobody to notify this reports success, so an empty error does not prove that a mail went
  // out.
  if (!mail) return {};
  return send(*mail);
}

// All refusals come before the insert, so a refused mail leaves the caller's transaction untouched
// and Refused() can tell it from a failed write.
errors::Error EmailService::Enqueue(sql::Runner& db, const Mail& mail,
                                    std::chrono::system_clock::time_point validUntil) const {
  if (!config.Enabled) return ErrEmailDisabled;
  // Tested ahead of the address check, so that a line break is reported as ErrLineBreak.
  if (hasLineBreak(mail.To)) return errors::Errorf("failed to send email: {}", smtp::ErrLineBreak);
  // Such a recipient would reach RCPT TO with parameters of its own; it is never sent.
  if (!smtp::ValidAddress(mail.To)) return errors::Errorf("failed to send email: {}", smtp::ErrBadAddress);
  // The mail is stored fully rendered, so later changes to templates or translations do not reach
  // a queued row. Members not set here keep the model's defaults.
  model::OutboxMail row;
  row.Kind = mail.Kind;
  row.Recipient = mail.To;
  row.Subject = mail.Subject;
  row.Body = mail.Body;
  row.ValidUntil = validUntil;
  // The insert runs on the caller's db, so the row stands or falls with that transaction. The
  // different wording marks a failed write, not a refused mail.
  if (errors::Error err = repo::MailOutboxRepo(db).Insert(row)) return errors::Errorf("failed to queue email: {}", err);
  return {};
}

}  // namespace emailService
