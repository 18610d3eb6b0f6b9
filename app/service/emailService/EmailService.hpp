// The mail service: one HTML mail over SMTP per call (switched off unless configured), and the
// three messages the system sends, rendered in the customer's language.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/config/Config.hpp"
#include "errors/Error.hpp"

namespace emailService {

// The administrator notice's fixed subject.
inline constexpr std::string_view kAdminNotificationSubject = "New User Registration - Repository Assignment Required";
// The language of the administrator notice's title.
inline constexpr uint64_t kAdminNotificationLangID = 2;
// The language of a code that no live language has.
inline constexpr uint64_t kFallbackLangID = 1;

extern const errors::Error ErrEmailDisabled;  // "email service is disabled"

class EmailService {
 public:
  explicit EmailService(std::shared_ptr<const config::Config> cfg);

  // Sends one HTML mail to one recipient; the calling task waits (a coroutine yields) until the
  // server accepted it or the exchange failed, at most the configured limit.
  errors::Error SendEmail(const std::string& to, const std::string& subject, const std::string& body) const;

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
  errors::Error sendLinkMail(const std::string& to, std::string_view path, std::string_view token,
                             std::string_view baseURL, std::string_view lang, std::string_view subjectKey,
                             LinkTemplate render) const;

  std::shared_ptr<const config::Config> cfg_;
};

}  // namespace emailService
