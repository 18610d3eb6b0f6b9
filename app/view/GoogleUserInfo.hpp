// The profile Google's user-information endpoint answers with.
#pragma once

#include <string>

namespace view {

struct GoogleUserInfo {
  std::string ID;  // the Google account, kept as provider_id
  std::string Email;
  bool VerifiedEmail = false;
  std::string Name;
  std::string GivenName;
  std::string FamilyName;
  std::string Picture;
};

}  // namespace view
