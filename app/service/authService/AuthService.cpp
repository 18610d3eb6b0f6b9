// The service object, its table of refresh tokens, customer lookup by id and the session issue.
#include "app/service/authService/AuthService.hpp"

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/service/authService/Customers.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "log/Log.hpp"

namespace authService {

namespace rerr = responseErrors;

void noteMailFailure(std::string_view mail, const errors::Error& err) {
  if (err && !errors::Is(err, emailService::ErrEmailDisabled)) logger::Print(fmt::format("{} not sent: {}", mail, err));
}

const sql::TableDef& RefreshTokenTable() {
  static const sql::TableDef table{
      std::string(model::RefreshToken::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL"},
          {"token_hash", "VARCHAR(64) NOT NULL"},
          {"expires_at", "DATETIME(3) NOT NULL"},
          {"created_at", "DATETIME(3) NULL"},
      },
      "id",
      {
          {"idx_kelmo_refresh_tokens_customer_id", {"customer_id"}, false},
          {"idx_kelmo_refresh_tokens_token_hash", {"token_hash"}, true},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

AuthService::AuthService(std::shared_ptr<sql::Pool> db, std::shared_ptr<const config::Config> cfg)
    : config(cfg->Auth),
      db_(std::move(db)),
      cfg_(cfg),
      email_(std::make_shared<emailService::EmailService>(std::move(cfg))) {}

bool AuthService::ensureRefreshTokenTable() const {
  if (tableInLine_.load(std::memory_order_acquire)) return true;
  if (!db_) return false;
  // Concurrent first callers may each run it; every statement of it is idempotent.
  sql::MigrateResult r = sql::Migrate(*db_, RefreshTokenTable());
  if (r.reached) tableInLine_.store(true, std::memory_order_release);
  return r.reached;
}

std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<const config::Config> cfg) {
  auto s = std::make_shared<AuthService>(db::DB, std::move(cfg));
  (void)s->ensureRefreshTokenTable();  // without a database now, the first refresh-token statement retries
  return s;
}

void WarnIfSecretEmpty(const config::AuthConfig& cfg) {
  if (cfg.JWTSecret.empty())
    logger::Print("Warning: AUTH_JWT_SECRET is empty: no access token will be issued or accepted");
}

errors::Result<model::Customer> AuthService::GetUserByID(uint64_t id) const {
  auto c = findCustomer(*db_, CustomerKey::ID, id);
  if (c) return c;
  if (errors::Is(c.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrUserNotFound);
  return errors::Fail(errors::Errorf("database error: {}", c.error()));
}

errors::Result<Session> AuthService::issueSession(const model::Customer& customer) const {
  auto access = generateAccessToken(customer);
  if (!access) return errors::Fail(errors::Errorf("failed to generate access token: {}", access.error()));
  auto refresh = createRefreshToken(customer.ID);
  if (!refresh) return errors::Fail(errors::Errorf("failed to create refresh token: {}", refresh.error()));
  Session s;
  s.Response = model::AuthResponse{std::move(*access), "Bearer", config.JWTExpiration, customer.ToSession()};
  s.RefreshToken = std::move(*refresh);
  return s;
}

}  // namespace authService
