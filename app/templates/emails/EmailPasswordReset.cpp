// The password-reset mail: the link to choose a new password.
#include "app/templates/emails/Emails.hpp"
#include "app/templates/emails/Parts.hpp"
#include "app/templates/layout/Base.hpp"
#include "app/utils/i18n/Translations.hpp"

namespace emails {

// Builds the password-reset mail from texts looked up in the language of l.LangID: message, link,
// warning, then the advice on ignoring it, framed by card() and layout::Base().
std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& l) {
  using namespace detail;
  auto t = [&](std::string_view key) { return i18n::T___(l.LangID, key); };
  const std::string& url = l.Data.ResetURL;
  std::string body;
  paragraph(body, t("email.email_password_reset_message1"));
  linkWithCopy(body, url, t("email.email_reset_button"), t("email.email_or_copy"));
  // Put together by hand because paragraph() escapes its whole text and would show the strong tags
  // as characters; both translated parts are therefore escaped one by one.
  body += "<div class=\"warning\"><strong>";
  html::AppendEscaped(body, t("email.email_warning_title"));
  body += "</strong> ";
  html::AppendEscaped(body, t("email.email_password_reset_warning"));
  body += "</div>";
  paragraph(body, t("email.email_ignore_reset"));
  return layout::Base(t("email.email_password_reset_title"),
                      card(t("email.email_greeting"), body, t("email.email_footer")));
}

}  // namespace emails
