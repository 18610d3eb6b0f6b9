// The administrator's notice that a new user completed registration and needs repositories.
#include "app/templates/emails/Emails.hpp"
#include "app/templates/emails/Parts.hpp"
#include "app/templates/layout/Base.hpp"
#include "app/utils/i18n/Translations.hpp"

namespace emails {

// Builds the notice for an administrator as one HTML string: body collects the fragments, card()
// frames them and layout::Base() makes the document. Only the document title is looked up by
// l.LangID; the other texts are fixed English.
std::string EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& l) {
  using namespace detail;
  const auto& d = l.Data;
  std::string body;
  paragraph(body, "Hello Administrator,");
  paragraph(body, "A new user has completed their registration and requires repository access.");
  body += "<div class=\"info-box\"><strong>User Details:</strong><p><strong>Name:</strong> ";
  // card() copies body in as markup, so values added outside paragraph() and button() must be
  // escaped here.
  html::AppendEscaped(body, d.UserName);
  body += "</p><p><strong>Email:</strong> ";
  html::AppendEscaped(body, d.UserEmail);
  body += "</p></div>";
  paragraph(body, "Please assign the appropriate repositories to this user in the admin panel.");
  button(body, d.BaseURL + "/admin/users", "Go to Admin Panel");
  return layout::Base(i18n::T___(l.LangID, "email.email_admin_notification_title"),
                      card("New User Registration", body, "All rights reserved."));
}

}  // namespace emails
