// The verification mail: the link that completes a registration.
#include "app/templates/emails/Emails.hpp"
#include "app/templates/emails/Parts.hpp"
#include "app/templates/layout/Base.hpp"
#include "app/utils/i18n/Translations.hpp"

namespace emails {

// Builds the verification mail in the language of l.LangID, with the greeting as the first
// paragraph of the body and the link given both as a button and as text to copy.
std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& l) {
  using namespace detail;
  auto t = [&](std::string_view key) { return i18n::T___(l.LangID, key); };
  const std::string& url = l.Data.VerificationURL;
  std::string body;
  paragraph(body, t("email.email_greeting"));
  paragraph(body, t("email.email_verification_message1"));
  linkWithCopy(body, url, t("email.email_verify_button"), t("email.email_or_copy"));
  body += "<p><strong>";
  html::AppendEscaped(body, t("email.email_verification_note"));
  body += "</strong></p>";
  paragraph(body, t("email.email_ignore"));
  // One text serves as document title and card heading; it is passed unescaped, since Base() and
  // card() each escape it themselves.
  std::string title = t("email.email_verification_title");
  return layout::Base(title, card(title, body, t("email.email_footer")));
}

}  // namespace emails
