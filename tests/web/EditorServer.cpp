// The server of the editor's browser test: the real server over a fresh demo database, with
// stand-ins for the access guard and for /api/v1/public/auth/me, both taking the signed-in
// customer's id from the header X-Test-User or the cookie test_access, and for
// /api/v1/public/auth/refresh, which turns the cookie test_refresh into test_access. So the editor
// meets the real product-description routes without the sign-in routes.
// Serves the folders of its working directory; prints "listening <port> <database>" once it
// answers, and stops when its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "api/Suite.hpp"
#include "json/Writer.hpp"

namespace {

constexpr const char* kUserHeader = "X-Test-User";
constexpr const char* kAccessCookie = "test_access";
constexpr const char* kRefreshCookie = "test_refresh";

bool isId(const std::string& text) {
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A decimal customer id from the header or the cookie; nothing for anything else.
std::optional<uint64_t> userOf(http::Ctx& c) {
  std::string text(c.Get(kUserHeader));
  if (text.empty()) text = c.Cookies(kAccessCookie);
  if (!isId(text)) return {};
  return std::stoull(text);
}

void refuse(http::Ctx& c, std::string_view text) {
  json::Writer w;
  w.BeginObject().Field("error", text).EndObject();
  c.Status(401);
  (void)c.SendJSON(std::move(w).str());  // never fails
}

http::Handler guardStandIn() {
  return [](http::Ctx& c) -> errors::Error {
    if (auto id = userOf(c)) c.Locals("userID", std::any(*id));
    return c.Next();
  };
}

http::Handler meStandIn() {
  return [](http::Ctx& c) -> errors::Error {
    auto id = userOf(c);
    if (!id) {
      refuse(c, "authorization token required");
      return {};
    }
    json::Writer w;
    w.BeginObject().Key("user").BeginObject();
    w.Field("user_id", *id).Field("email", "editor@trellan.test").Field("username", "").Field("role", "user");
    w.Field("first_name", "Ewa").Field("last_name", "Editor").Field("lang", "en");
    w.EndObject().EndObject();
    return c.SendJSON(std::move(w).str());
  };
}

http::Handler refreshStandIn() {
  return [](http::Ctx& c) -> errors::Error {
    std::string id = c.Cookies(kRefreshCookie);
    if (!isId(id)) {
      refuse(c, "refresh token is required");
      return {};
    }
    c.SetCookie({.Name = kAccessCookie, .Value = id, .Path = "/", .HTTPOnly = true, .SameSite = "Lax"});
    json::Writer w;
    w.BeginObject().Field("message", "refreshed").EndObject();
    return c.SendJSON(std::move(w).str());
  };
}

}  // namespace

int main() {
  const char* model = std::getenv("OPENAI_BASE_URL");
  if (!model || !*model) {
    std::cerr << "OPENAI_BASE_URL names no language-model stand-in\n";
    return 2;
  }
  auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/true);
  if (!opened) {
    std::cerr << "database: " << opened.error().Message() << "\n";
    return 1;
  }
  auto db = std::move(*opened);
  auto cfg = std::make_shared<config::Config>();
  cfg->Server = {0, "127.0.0.1"};
  cfg->App = {"Trellan Manager", "1.0.0", "development", "http://127.0.0.1"};
  cfg->OpenAI = {"sk-test-editor", model};

  auto app = std::make_shared<http::App>(web::customErrorHandler);
  app->Use("/api/v1/restricted", guardStandIn());
  app->Get("/api/v1/public/auth/me", meStandIn());
  app->Post("/api/v1/public/auth/refresh", refreshStandIn());
  auto started = testhttp::StartServer(app, cfg);
  if (!started) {
    std::cerr << "server: " << started.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<web::Server> server = std::move(started->server);
  std::cout << "listening " << started->port << " " << db->Name() << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
  }
  if (errors::Error err = testhttp::StopAll(server, db)) {
    std::cerr << "stop: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
