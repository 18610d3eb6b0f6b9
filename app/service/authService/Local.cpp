// Accounts that sign in with an e-mail address and a password: sign-in, registration and its
// completion through the verification mail, and the password reset.
#include <chrono>

#include <fmt/format.h>

#include "app/repo/CustomerRepo.hpp"
#include "app/repo/RefreshTokenRepo.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/authService/Password.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "log/Log.hpp"
#include "smtp/Client.hpp"
#include "sql/Tx.hpp"

namespace authService {

namespace rerr = responseErrors;
using Clock = std::chrono::system_clock;
using repo::CustomerKey;

namespace {

std::string orEnglish(const std::string& lang) { return lang.empty() ? "en" : lang; }

// A local registration never completed whose link has expired.
bool pendingExpired(const model::Customer& c, Clock::time_point now) {
  return c.Provider == model::ProviderLocal && !c.EmailVerified && c.EmailVerificationExpires &&
         *c.EmailVerificationExpires < now;
}

// Ends the transaction of a replacement that another request changed first.
const errors::Error errLostRace = errors::New("the registration changed meanwhile");

// Characters (not bytes) of a valid UTF-8 text.
size_t characters(std::string_view s) {
  size_t n = 0;
  for (unsigned char b : s)
    if ((b & 0xC0) != 0x80) ++n;
  return n;
}

// The column limits of kelmo_customers, checked before the insert so that a server without strict
// mode cannot cut an address short.
errors::Error checkColumnLengths(const model::RegisterRequest& r) {
  struct Limit {
    const std::string& value;
    const char* column;
    size_t max;
  } limits[] = {{r.Email, "email", 255}, {r.FirstName, "first_name", 100}, {r.LastName, "last_name", 100},
                {r.Lang, "lang", 10}};
  for (const Limit& l : limits)
    if (characters(l.value) > l.max) return errors::Errorf("{} is longer than {} characters", l.column, l.max);
  return {};
}

}  // namespace

errors::Result<Session> AuthService::Login(const model::LoginRequest& req) const {
  repo::CustomerRepo customers(*db_);
  auto customer = customers.Find(CustomerKey::Email, req.Email);
  if (!customer && !errors::Is(customer.error(), sql::ErrNoRows))
    return errors::Fail(errors::Errorf("database error: {}", customer.error()));
  // One bcrypt comparison whatever the account's state, against a stand-in when there is no usable
  // hash: the answer's time tells nothing about the address.
  bool usable = customer && isBcryptHash(customer->Password);
  auto matches = checkPassword(req.Password, usable ? std::string_view(customer->Password) : kStandInHash);
  if (!matches) return errors::Fail(matches.error());
  if (!customer) return errors::Fail(rerr::ErrInvalidCredentials);
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  if (!customer->EmailVerified) return errors::Fail(rerr::ErrEmailNotVerified);
  if (!usable || !*matches) return errors::Fail(rerr::ErrInvalidCredentials);
  customer->LastLoginAt = Clock::now();
  // A sign-in time that is not recorded does not stop the sign-in; the failed-statement log has it.
  errors::Error missed = customers.Save(*customer);
  (void)missed;
  return issueSession(*customer);
}

errors::Error AuthService::Register(const model::RegisterRequest& req) const {
  // An address that mail could not carry as it is would never get its link.
  if (!smtp::ValidAddress(req.Email)) return rerr::ErrInvalidEmail;
  repo::CustomerRepo customers(*db_);
  auto existing = customers.Find(CustomerKey::Email, req.Email);
  // A failed read other than "no row" lets the insert decide. A local registration that was never
  // completed and whose link expired is replaced: otherwise a lost mail would block the address
  // for good.
  bool replace = existing && pendingExpired(*existing, Clock::now());
  if (existing && !replace) return rerr::ErrEmailExists;
  if (req.Password != req.ConfirmPassword) return rerr::ErrPasswordsDoNotMatch;
  if (validatePassword(req.Password)) return rerr::ErrInvalidPassword;
  if (errors::Error err = checkColumnLengths(req)) return errors::Errorf("failed to create user: {}", err);
  auto hash = hashPassword(req.Password);
  if (!hash) return errors::Errorf("failed to hash password: {}", hash.error());
  auto token = generateVerificationToken();
  if (!token) return errors::Errorf("failed to generate verification token: {}", token.error());

  model::Customer c = replace ? *existing : model::Customer{};
  if (!replace) c.Email = req.Email;
  c.Password = std::move(*hash);
  c.FirstName = req.FirstName;
  c.LastName = req.LastName;
  c.Role = model::RoleUser;
  c.Provider = model::ProviderLocal;
  c.IsActive = true;
  c.EmailVerified = false;
  c.EmailVerificationToken = hashToken(*token);
  c.EmailVerificationExpires = Clock::now() + kVerificationTokenLifetime;
  c.Lang = orEnglish(req.Lang);
  // Rendered before the transaction: the language lookup reads the database.
  auto mail = mailIfOn([&](const emailService::EmailService& e) {
    return e.VerificationEmail(c.Email, *token, cfg_->App.BaseURL, orEnglish(req.Lang));
  });
  // The account and its mail commit together: no account whose verification mail is lost. A
  // mail that cannot be sent does not undo the registration. A replacement writes only while the
  // row is still the expired registration it was read as.
  bool lost = false;
  errors::Error err = commitWithMail(
      [&](sql::Tx& tx) -> errors::Error {
        if (!replace) return repo::CustomerRepo(tx).Insert(c);
        auto done = repo::CustomerRepo(tx).ReplacePending(c, existing->EmailVerificationToken, Clock::now());
        if (!done) return done.error();
        lost = !*done;
        return lost ? errLostRace : errors::Error{};
      },
      mail, *c.EmailVerificationExpires, "Verification email");
  if (err) {
    // The only unique index besides the id is the address: a registration of the same address
    // that won the race, or a soft-deleted account. The server's text, which quotes the address,
    // stays out of the answer and of the log.
    if (sql::IsDuplicateEntry(err) || lost) return rerr::ErrEmailExists;
    return errors::Errorf("failed to create user: {}", err);
  }
  return {};
}

errors::Result<Session> AuthService::CompleteRegistration(const model::CompleteRegistrationRequest& req) const {
  repo::CustomerRepo customers(*db_);
  auto customer = customers.Find(CustomerKey::VerificationToken, hashToken(req.Token));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return errors::Fail(rerr::ErrInvalidVerificationToken);
    return errors::Fail(errors::Errorf("database error: {}", customer.error()));
  }
  if (customer->EmailVerificationExpires && *customer->EmailVerificationExpires < Clock::now())
    return errors::Fail(rerr::ErrVerificationTokenExpired);
  // The link verifies an address that never was; it never reopens an account an administrator
  // closed, nor touches one verified since (a Google sign-in).
  if (customer->EmailVerified) return errors::Fail(rerr::ErrInvalidVerificationToken);
  if (!customer->IsActive) return errors::Fail(rerr::ErrUserInactive);
  customer->EmailVerified = true;
  customer->EmailVerificationToken.clear();
  customer->EmailVerificationExpires.reset();
  auto notice = mailIfOn([&](const emailService::EmailService& e) {
    return e.NewUserAdminNotification(customer->Email, customer->FullName(), cfg_->App.BaseURL);
  });
  errors::Error err = commitWithMail([&](sql::Tx& tx) { return repo::CustomerRepo(tx).Save(*customer); }, notice,
                                     Clock::now() + emailService::kAdminNotificationLife, "New user notification");
  if (err) return errors::Fail(errors::Errorf("failed to update user: {}", err));
  return issueSession(*customer);
}

errors::Error AuthService::RequestPasswordReset(const std::string& email) const {
  repo::CustomerRepo customers(*db_);
  auto customer = customers.Find(CustomerKey::Email, email);
  if (!customer && !errors::Is(customer.error(), sql::ErrNoRows))
    return errors::Errorf("database error: {}", customer.error());
  Clock::time_point now = Clock::now();
  bool serve = customer && customer->IsActive && customer->EmailVerified &&
               customer->Provider == model::ProviderLocal &&
               !(customer->LastPasswordResetRequest && now - *customer->LastPasswordResetRequest < kResetRequestInterval);
  model::Customer c = serve ? *customer : model::Customer{};
  if (!serve) c.Email = email;
  auto token = generateVerificationToken();
  if (!token) return errors::Errorf("failed to generate reset token: {}", token.error());
  c.PasswordResetToken = hashToken(*token);
  c.PasswordResetExpires = now + kResetTokenLifetime;
  c.LastPasswordResetRequest = now;
  auto mail = mailIfOn([&](const emailService::EmailService& e) {
    return e.PasswordResetEmail(c.Email, *token, cfg_->App.BaseURL, orEnglish(c.Lang));
  });
  // The token and the mail that carries it commit together. A request that is not served does
  // the same work and rolls it back.
  errors::Error err = commitWithMail([&](sql::Tx& tx) { return saveOrRehearse(tx, c, serve); }, mail,
                                     *c.PasswordResetExpires, "Password reset email", /*keep=*/serve);
  if (err) return errors::Errorf("failed to save reset token: {}", err);
  return {};
}

errors::Error AuthService::ResendVerification(const std::string& email) const {
  repo::CustomerRepo customers(*db_);
  auto customer = customers.Find(CustomerKey::Email, email);
  if (!customer && !errors::Is(customer.error(), sql::ErrNoRows))
    return errors::Errorf("database error: {}", customer.error());
  bool serve = customer && customer->IsActive && !customer->EmailVerified && customer->Provider == model::ProviderLocal;
  model::Customer c = serve ? *customer : model::Customer{};
  if (!serve) c.Email = email;
  auto token = generateVerificationToken();
  if (!token) return errors::Errorf("failed to generate verification token: {}", token.error());
  // The new link replaces the old one, which is dead from now on.
  c.EmailVerificationToken = hashToken(*token);
  c.EmailVerificationExpires = Clock::now() + kVerificationTokenLifetime;
  auto mail = mailIfOn([&](const emailService::EmailService& e) {
    return e.VerificationEmail(c.Email, *token, cfg_->App.BaseURL, orEnglish(c.Lang));
  });
  errors::Error err = commitWithMail([&](sql::Tx& tx) { return saveOrRehearse(tx, c, serve); }, mail,
                                     *c.EmailVerificationExpires, "Verification email", /*keep=*/serve);
  if (err) return errors::Errorf("failed to save verification token: {}", err);
  return {};
}

errors::Error AuthService::saveOrRehearse(sql::Tx& tx, model::Customer& c, bool serve) const {
  // A customer of id 0 matches no row: the same statement, nothing changed (and rolled back).
  if (!serve) c.ID = 0;
  return repo::CustomerRepo(tx).Save(c);
}

errors::Error AuthService::ResetPassword(const std::string& token, const std::string& newPassword) const {
  auto customer = repo::CustomerRepo(*db_).Find(CustomerKey::ResetToken, hashToken(token));
  if (!customer) {
    if (errors::Is(customer.error(), sql::ErrNoRows)) return rerr::ErrInvalidResetToken;
    return errors::Errorf("database error: {}", customer.error());
  }
  if (!customer->PasswordResetExpires || *customer->PasswordResetExpires < Clock::now())
    return rerr::ErrResetTokenExpired;
  if (validatePassword(newPassword)) return rerr::ErrInvalidPassword;
  auto hash = hashPassword(newPassword);
  if (!hash) return errors::Errorf("failed to hash password: {}", hash.error());
  customer->Password = std::move(*hash);
  customer->PasswordResetToken.clear();
  customer->PasswordResetExpires.reset();
  // The new password and the end of every session commit together or not at all: a reset whose
  // revocation failed must not leave the old sessions signed in under the new password. Both
  // writes give the same result when run again.
  repo::EnsureRefreshTokenTable(db_, repo::TableCheck::BeforeUse);
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) -> errors::Error {
    if (errors::Error e = repo::CustomerRepo(tx).Save(*customer)) return e;
    if (auto gone = repo::RefreshTokenRepo(tx).DeleteByCustomer(customer->ID); !gone)
      return errors::Errorf("failed to revoke refresh tokens: {}", gone.error());
    return {};
  });
  if (err) return errors::Errorf("failed to update password: {}", err);
  // The owner proved who they are: the guesses counted against the account end.
  throttle_.Clear(Action::SignIn, customer->Email);
  return {};
}

}  // namespace authService
