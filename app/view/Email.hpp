// The records handed to the mail templates: the language the texts are looked up in, and each
// mail's own data.
#pragma once

#include <cstdint>
#include <string>

namespace view {

template <class T>
struct EmailLayout {
  uint64_t LangID = 0;
  T Data;
};

struct EmailVerificationData {
  std::string VerificationURL;
};

struct EmailPasswordResetData {
  std::string ResetURL;
};

struct EmailAdminNotificationData {
  std::string UserName;
  std::string UserEmail;
  std::string BaseURL;
};

}  // namespace view
