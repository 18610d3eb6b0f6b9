// The three mail templates, each rendering the whole document into memory: the verification
// link, the password-reset link and the administrator's notice of a new user.
#pragma once

#include <string>

#include "app/view/Email.hpp"

namespace emails {

std::string EmailVerificationWrapper(const view::EmailLayout<view::EmailVerificationData>& l);
std::string EmailPasswordResetWrapper(const view::EmailLayout<view::EmailPasswordResetData>& l);
std::string EmailAdminNotificationWrapper(const view::EmailLayout<view::EmailAdminNotificationData>& l);

}  // namespace emails
