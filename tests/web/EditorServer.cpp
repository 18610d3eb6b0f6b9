// The server of the editor's browser test: the real server, access guard included, over a fresh
// demo database with two signed-up customers (7 and 8) and a stand-in for
// /api/v1/public/auth/refresh that turns the cookie test_refresh (a customer id) into a real
// session of that customer. So the editor meets the real product-description routes and the real
// guard without going through the sign-up mails.
// Serves the folders of its working directory; prints "listening <port> <database> <token>" (an
// access token of customer 7) once it answers, and stops when its standard input closes.
#include <cstdlib>
#include <iostream>
#include <string>

#include "api/Suite.hpp"
#include "app/db/Db.hpp"
#include "app/service/authService/AuthService.hpp"
#include "json/Writer.hpp"

namespace {

constexpr const char* kRefreshCookie = "test_refresh";
constexpr const char* kSecret = "editor-test-secret-0123456789abcdef";

bool isId(const std::string& text) {
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

http::Handler refreshStandIn(std::shared_ptr<authService::AuthService> auth) {
  return [auth](http::Ctx& c) -> errors::Error {
    std::string id = c.Cookies(kRefreshCookie);
    if (!isId(id)) {
      json::Writer w;
      w.BeginObject().Field("error", "refresh token is required").EndObject();
      c.Status(401);
      return c.SendJSON(std::move(w).str());
    }
    auto customer = auth->GetUserByID(std::stoull(id));
    if (!customer) return customer.error();
    auto token = auth->generateAccessToken(*customer);
    if (!token) return token.error();
    c.SetCookie({.Name = "access_token", .Value = *token, .Path = "/", .HTTPOnly = true, .SameSite = "Lax"});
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
  cfg->Auth = {kSecret, 900, 604800};
  if (auto r = db::DB->Exec(
          "INSERT INTO kelmo_customers (id, email, first_name, last_name, is_active, email_verified, lang, created_at, "
          "updated_at) VALUES (7, 'editor@trellan.test', 'Ewa', 'Editor', 1, 1, 'en', NOW(3), NOW(3)), "
          "(8, 'second@trellan.test', 'Ewa', 'Second', 1, 1, 'en', NOW(3), NOW(3))");
      !r) {
    std::cerr << "customers: " << r.error().Message() << "\n";
    return 1;
  }
  auto auth = authService::NewAuthService(cfg);
  auto customer = auth->GetUserByID(7);
  if (!customer) {
    std::cerr << "customer: " << customer.error().Message() << "\n";
    return 1;
  }
  auto token = auth->generateAccessToken(*customer);
  if (!token) {
    std::cerr << "token: " << token.error().Message() << "\n";
    return 1;
  }

  auto app = std::make_shared<http::App>(web::customErrorHandler);
  app->Post("/api/v1/public/auth/refresh", refreshStandIn(auth));
  auto started = testhttp::StartServer(app, cfg);
  if (!started) {
    std::cerr << "server: " << started.error().Message() << "\n";
    return 1;
  }
  std::unique_ptr<web::Server> server = std::move(started->server);
  std::cout << "listening " << started->port << " " << db->Name() << " " << *token << std::endl;

  for (std::string line; std::getline(std::cin, line);) {
  }
  if (errors::Error err = testhttp::StopAll(server, db)) {
    std::cerr << "stop: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}
