// The service object, customer lookup by id and the session issue.
#include "app/service/authService/AuthService.hpp"

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/repo/CustomerRepo.hpp"
#include "app/repo/MailOutboxRepo.hpp"
#include "app/service/emailService/Outbox.hpp"
#include "app/repo/OAuthStateRepo.hpp"
#include "app/repo/RefreshTokenRepo.hpp"
#include "app/repo/ThrottleRepo.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "log/Log.hpp"
#include "text/Utf8.hpp"

namespace authService {

namespace rerr = responseErrors;

// Builds the login service from its configuration and database, issues sessions, commits database
// writes together with the mail they cause, and purges expired rows. In commitWithMail the write
// and the queued mail share one transaction, and the outbox is woken only after the commit. A mail
// refused by the mail service does not undo the write; it is logged through noteMailFailure, which
// stays silent when mail is disabled.
void noteMailFailure(std::string_view mail, const errors::Error& err) {
  if (err && !errors::Is(err, emailService::ErrEmailDisabled)) logger::Print(fmt::format("{} not sent: {}", mail, text::EscapeForLog(err.Message())));
}

namespace {
// Ends the transaction of a unit that was run only for the work it costs.
const errors::Error errRehearsal = errors::New("rehearsal");
}  // namespace

// With keep false, the same work is done and then rolled back, and no mail goes out; success is
// reported unless a step really failed.
errors::Error AuthService::commitWithMail(const std::function<errors::Error(sql::Tx&)>& write,
                                          const std::optional<emailService::Mail>& mail,
                                          std::chrono::system_clock::time_point validUntil, std::string_view what,
                                          bool keep) const {
  errors::Error refused;
  // Comes before the transaction because MySQL commits implicitly on a table definition statement,
  // which would split the unit.
  repo::EnsureMailOutboxTable(db_, repo::TableCheck::BeforeUse);
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) -> errors::Error {
    // Cleared on entry, so that a refusal from an earlier run of the body could not outlast it.
    refused = {};
    if (errors::Error e = write(tx)) return e;
    errors::Error queued = mail ? email_->Enqueue(tx, *mail, validUntil) : errors::Error{};
    // Only a refusal lets the write stand; any other queueing error is returned and rolls it back.
    if (queued && !emailService::Refused(queued)) return queued;
    refused = queued;
    return keep ? errors::Error{} : errRehearsal;
  });
  // errRehearsal here means that every step worked, so it becomes success; other errors pass
  // through.
  if (!keep) return errors::Is(err, errRehearsal) ? errors::Error{} : err;
  if (err) return err;
  if (!mail) return {};
  if (refused)
    noteMailFailure(what, refused);
  else
    emailService::WakeOutbox();
  return {};
}

// Members are initialised in the order the class declares them, so email_, which moves cfg away,
// must be declared after config and cfg_, and throttle_ after db_.
AuthService::AuthService(std::shared_ptr<sql::Pool> db, std::shared_ptr<const config::Config> cfg)
    : config(cfg->Auth),
      db_(std::move(db)),
      cfg_(cfg),
      email_(std::make_shared<emailService::EmailService>(std::move(cfg))),
      throttle_(db_) {}

// db::DB must be set before this call, as the table checks and the service both use it.
std::shared_ptr<AuthService> NewAuthService(std::shared_ptr<const config::Config> cfg) {
  repo::EnsureRefreshTokenTable(db::DB, repo::TableCheck::AtStart);
  repo::EnsureMailOutboxTable(db::DB, repo::TableCheck::AtStart);
  repo::EnsureThrottleTable(db::DB, repo::TableCheck::AtStart);
  repo::EnsureOAuthStateTable(db::DB, repo::TableCheck::AtStart);
  return std::make_shared<AuthService>(db::DB, std::move(cfg));
}

void WarnIfSecretEmpty(const config::AuthConfig& cfg) {
  if (cfg.JWTSecret.empty())
    logger::Print("Warning: AUTH_JWT_SECRET is empty: no access token will be issued or accepted");
}

// Only a missing row becomes ErrUserNotFound; other failures keep their cause, so an outage does
// not look like an unknown user.
errors::Result<model::Customer> AuthService::GetUserByID(uint64_t id) const {
  auto c = repo::CustomerRepo(*db_).Find(repo::CustomerKey::ID, id);
  if (c) return c;
  if (errors::Is(c.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrUserNotFound);
  return errors::Fail(errors::Errorf("database error: {}", c.error()));
}

// The refresh token is made last, so a failed access token leaves none behind. It is kept outside
// Response, apart from what that carries.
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

// All the deletions run even if one fails, and the first error is returned. They share one `now`,
// so a single cut-off applies.
errors::Error PurgeExpired(sql::Pool& db) {
  auto now = std::chrono::system_clock::now();
  errors::Error first;
  auto note = [&](const auto& res) {
    if (!res && !first) first = res.error();
  };
  note(repo::RefreshTokenRepo(db).DeleteExpired(now));
  note(repo::RefreshTokenRepo(db).DeleteExpiredUsed(now));
  note(repo::OAuthStateRepo(db).DeleteExpired(now));
  note(repo::ThrottleRepo(db).DeleteExpired(now));
  return first;
}

// The callback holds its own shared_ptr, which keeps the pool alive for as long as the callback
// exists.
std::unique_ptr<async::Ticker> PurgeExpiredEvery(std::shared_ptr<sql::Pool> db, std::chrono::seconds interval) {
  return std::make_unique<async::Ticker>(interval, [db = std::move(db)] {
    // The failed-statement log has the details; the next run tries again.
    (void)PurgeExpired(*db);
  });
}

}  // namespace authService
