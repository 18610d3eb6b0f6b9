// Settings handler.
#include "app/delivery/web/api/SettingsHandler.hpp"

#include "app/utils/i18n/Translations.hpp"
#include "app/utils/nullable/Nullable.hpp"
#include "app/utils/response/Response.hpp"
#include "async/Async.hpp"
#include "json/Writer.hpp"

namespace api {

// The nesting and key names here are what the front end receives, and they are independent of the
// C++ member names. A new setting needs its field in the struct, its value in makeSettings and its
// key here.
void ToJson(json::Writer& w, const SettingsResponse& s) {
  w.BeginObject();
  w.Key("app").BeginObject();
  w.Field("name", s.App.Name)
      .Field("environment", s.App.Environment)
      .Field("base_url", s.App.BaseURL)
      .Field("password_regex", s.App.PasswordRegex);
  w.EndObject();
  w.Key("server").BeginObject().Field("port", s.Server.Port).Field("host", s.Server.Host).EndObject();
  w.Key("auth").BeginObject();
  w.Field("jwt_expiration", s.Auth.JWTExpiration).Field("refresh_expiration", s.Auth.RefreshExpiration);
  w.EndObject();
  w.Key("features").BeginObject();
  w.Field("email_enabled", s.Features.EmailEnabled).Field("oauth_google", s.Features.OAuthGoogle);
  w.EndObject();
  // The key is written alone because version::ToJson supplies its value; nothing may be written
  // between the two.
  w.Key("version");
  version::ToJson(w, s.Version);
  w.EndObject();
}

// Copies chosen values one by one, so a new config entry stays private until it is added here.
SettingsResponse makeSettings(const config::Config& cfg, version::Info info) {
  SettingsResponse s;
  // These lists fill the structs by position: swapping two strings would still compile and send
  // them under the wrong keys.
  s.App = {cfg.App.Name, cfg.App.Environment, cfg.App.BaseURL, kPasswordRegex};
  s.Server = {cfg.Server.Port, cfg.Server.Host};
  s.Auth = {cfg.Auth.JWTExpiration, cfg.Auth.RefreshExpiration};
  // Only whether a Google client ID is set goes out, not the ID itself: an empty one gives
  // oauth_google false.
  s.Features = {cfg.Email.Enabled, !cfg.OAuth.Google.ClientID.empty()};
  s.Version = std::move(info);
  return s;
}

void SettingsHandler::InitSettings(http::Group& api, std::shared_ptr<const config::Config> cfg) {
  http::Group settings = api.MakeGroup("/settings");
  settings.Get("", GetSettings(std::move(cfg)));
}

http::Handler SettingsHandler::GetSettings(std::shared_ptr<const config::Config> cfg) const {
  // The handler shares ownership of the configuration and builds the answer anew for each request.
  return [cfg](http::Ctx& c) -> errors::Error {
    // Without fixed build values the version is read from the repository on disk: "files" work.
    auto info = async::Offload(async::Work::Files, [] { return version::GetInfo(); });
    if (!info) return info.error();
    auto env = response::Make(200, nullable::GetNil(makeSettings(*cfg, std::move(*info))),
                              nullable::GetNil(int64_t{0}), i18n::T_(c, response::MessageOK));
    return response::Send(c, env);
  };
}

}  // namespace api
