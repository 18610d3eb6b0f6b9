// GET /api/v1/settings: the public settings, feature flags and build version for the front end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/config/Config.hpp"
#include "app/utils/version/Version.hpp"
#include "http/App.hpp"

namespace json {
class Writer;
}

namespace api {

// The password rule of registration, sent to the front end as it is.
inline constexpr const char* kPasswordRegex = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";

struct AppSettings {
  std::string Name;
  std::string Environment;
  std::string BaseURL;
  std::string PasswordRegex;
};
struct ServerSettings {
  int64_t Port = 0;
  std::string Host;
};
struct AuthSettings {
  int64_t JWTExpiration = 0;
  int64_t RefreshExpiration = 0;
};
struct FeatureFlags {
  bool EmailEnabled = false;
  bool OAuthGoogle = false;
};
struct SettingsResponse {
  AppSettings App;
  ServerSettings Server;
  AuthSettings Auth;
  FeatureFlags Features;
  version::Info Version;
};

void ToJson(json::Writer& w, const SettingsResponse& s);
SettingsResponse makeSettings(const config::Config& cfg, version::Info info);

class SettingsHandler {
 public:
  void InitSettings(http::Group& api, std::shared_ptr<const config::Config> cfg);
  http::Handler GetSettings(std::shared_ptr<const config::Config> cfg) const;
};

}  // namespace api
