// The mail service: one HTML mail over SMTP per call (switched off unless configured), and the
// three messages the system sends, rendered in the customer's language. The account operations
// queue them in the outbox (Enqueue) within their own transaction; the outbox's sender sends them.
#pragma once

#include <cstdint>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config/Config.hpp"
#include "errors/Error.hpp"
#include "sql/Types.hpp"

namespace emailService {

// The administrator notice's fixed subject.
inline constexpr std::string_view kAdminNotificationSubject = "New User Registration - Repository Assignment Required";
// The language of the administrator notice's title.
inline constexpr uint64_t kAdminNotificationLangID = 2;
// The language of a code that no live language has.
inline constexpr uint64_t kFallbackLangID = 1;

extern const errors::Error ErrEmailDisabled;  // "email service is disabled"

// True for an Enqueue error that refuses the mail itself (mail switched off, a recipient it
// cannot have), as opposed to a failed write.
bool Refused(const errors::Error& err);

// How long the administrator notice is tried: it carries no link of its own that expires.
inline constexpr std::chrono::hours kAdminNotificationLife{24};

// Kinds of mail in the outbox.
inline constexpr std::string_view kKindVerification = "verification";
inline constexpr std::string_view kKindPasswordReset = "password_reset";
inline constexpr std::string_view kKindAdminNotification = "admin_notification";

// One rendered mail.
struct Mail {
  std::string Kind;
  std::string To;
  std::string Subject;
  std::string Body;
};

class EmailService {
 public:
  explicit EmailService(std::shared_ptr<const config::Config> cfg);

  // Sends one HTML mail to one recipient; the calling task waits (a coroutine yields) until the
  // server accepted it or the exchange failed, at most the configured limit.
  errors::Error SendEmail(const std::string& to, const std::string& subject, const std::string& body) const;
  // As SendEmail, with the whole exchange held to at most limit as well.
  errors::Error SendEmailWithin(const std::string& to, const std::string& subject, const std::string& body,
                                std::chrono::milliseconds limit) const;

  // The three messages, rendered (the language lookup reads the database: before a transaction).
  // The administrator notice is none when no administrator address is set.
  Mail VerificationEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                         std::string_view lang) const;
  Mail PasswordResetEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                          std::string_view lang) const;
  std::optional<Mail> NewUserAdminNotification(const std::string& userEmail, const std::string& userName,
                                               const std::string& baseURL) const;

  // Writes the mail into the outbox over db (the caller's transaction), to be sent until
  // validUntil; ErrEmailDisabled when mail is switched off, and nothing is written. A recipient
  // with a line break is refused here, as the send would refuse it. After the commit, WakeOutbox()
  // lets this instance's sender take it at once.
  errors::Error Enqueue(sql::Runner& db, const Mail& mail, std::chrono::system_clock::time_point validUntil) const;

  errors::Error SendVerificationEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                                      std::string_view lang) const;
  errors::Error SendPasswordResetEmail(const std::string& to, std::string_view token, std::string_view baseURL,
                                       std::string_view lang) const;
  errors::Error SendNewUserAdminNotification(const std::string& userEmail, const std::string& userName,
                                             const std::string& baseURL) const;

  std::string verificationEmailTemplate(const std::string& verificationURL, uint64_t langID) const;
  std::string passwordResetEmailTemplate(const std::string& resetURL, uint64_t langID) const;
  std::string newUserAdminNotificationTemplate(const std::string& userEmail, const std::string& userName,
                                               const std::string& baseURL) const;

  // The id of the live language with that two-letter code ("en" when empty), else 1.
  uint64_t getLangID(std::string_view isoCode) const;

  // The message as it is handed to the server: five header lines, an empty line, the body; a body
  // with a line too long for SMTP goes quoted-printable under a sixth header line saying so.
  std::string buildMessage(const std::string& to, const std::string& subject, const std::string& body) const;

  const config::EmailConfig& config;

 private:
  using LinkTemplate = std::string (EmailService::*)(const std::string&, uint64_t) const;
  // A customer mail with the link "<baseURL>/<lang or en>/<path>?token=<token>".
  Mail linkMail(std::string_view kind, const std::string& to, std::string_view path, std::string_view token,
                std::string_view baseURL, std::string_view lang, std::string_view subjectKey,
                LinkTemplate render) const;
  errors::Error send(const Mail& mail) const { return SendEmail(mail.To, mail.Subject, mail.Body); }

  std::shared_ptr<const config::Config> cfg_;
};

}  // namespace emailService
