// Error catalogue: values, keys, statuses.
#include "app/utils/responseErrors/ResponseErrors.hpp"

#include <utility>

#include "app/utils/i18n/Translations.hpp"
#include "http/Ctx.hpp"
#include "json/Writer.hpp"

namespace responseErrors {

using errors::New;

// The tables below hold the addresses of these values, so a new error needs an object here plus a
// row in kKeys and one in kStatuses. Without the rows it is answered as an internal server error
// with status 500. The texts given to New do not reach the client through SendError, which sends
// the translation found under the key.
const errors::Error ErrInvalidBody = New("invalid request body");
const errors::Error ErrInvalidCredentials = New("invalid email or password");
const errors::Error ErrNotAuthenticated = New("not authenticated");
// Answered with 400, not 404, like the other account state errors; only a duplicate email has its
// own status, 409.
const errors::Error ErrUserNotFound = New("user not found");
const errors::Error ErrUserInactive = New("user account is inactive");
const errors::Error ErrEmailNotVerified = New("email not verified");
const errors::Error ErrEmailExists = New("email already exists");
const errors::Error ErrInvalidToken = New("invalid token");
const errors::Error ErrTokenExpired = New("token has expired");
const errors::Error ErrFirstLastNameRequired = New("first and last name is required");
const errors::Error ErrEmailRequired = New("email is required");
const errors::Error ErrEmailPasswordRequired = New("email and password are required");
const errors::Error ErrTokenRequired = New("token is required");
const errors::Error ErrRefreshTokenRequired = New("refresh token is required");
const errors::Error ErrInvalidResetToken = New("invalid reset token");
const errors::Error ErrResetTokenExpired = New("reset token has expired");
const errors::Error ErrPasswordsDoNotMatch = New("passwords do not match");
// Rewording this leaves the client's message as it is, since that comes from the text stored under
// "error.err_invalid_password".
const errors::Error ErrInvalidPassword = New(
    "password must be at least 10 characters long and contain at least one lowercase letter, one uppercase "
    "letter, and one digit");
const errors::Error ErrTokenPasswordRequired = New("token and password are required");
const errors::Error ErrInvalidVerificationToken = New("invalid verification token");
const errors::Error ErrVerificationTokenExpired = New("verification token has expired");
const errors::Error ErrBadAttribute = New("bad attribute");
const errors::Error ErrBadField = New("this field can not be updated");
// Its key is spelled "error.err_invalid_html", without the x, and stored translations have to use
// that spelling.
const errors::Error ErrInvalidXHTML = New("text is not in xhtml format");
// This and the next value give 503, which sets a failed OpenAI call apart from the 500 of an
// unknown error.
const errors::Error ErrOpenAIResponseFail = New("OpenAI responded with failure");
const errors::Error ErrOpenAIBadOutput = New("OpenAI response does not obey the format");
const errors::Error ErrInvalidEmail = New("invalid email address");
const errors::Error ErrTooManyAttempts = New("too many attempts");

const errors::Error ErrCrossSiteRequest = New("request sent from another site");

namespace {

// In the order the message lookup tests them.
const std::pair<const errors::Error*, const char*> kKeys[] = {
    {&ErrInvalidBody, "error.err_invalid_body"},
    {&ErrInvalidCredentials, "error.err_invalid_credentials"},
    {&ErrNotAuthenticated, "error.err_not_authenticated"},
    {&ErrUserNotFound, "error.err_user_not_found"},
    {&ErrUserInactive, "error.err_user_inactive"},
    {&ErrEmailNotVerified, "error.err_email_not_verified"},
    {&ErrEmailExists, "error.err_email_exists"},
    {&ErrInvalidToken, "error.err_invalid_token"},
    {&ErrTokenExpired, "error.err_token_expired"},
    {&ErrFirstLastNameRequired, "error.err_first_last_name_required"},
    {&ErrEmailRequired, "error.err_email_required"},
    {&ErrEmailPasswordRequired, "error.err_email_password_required"},
    {&ErrTokenRequired, "error.err_token_required"},
    {&ErrRefreshTokenRequired, "error.err_refresh_token_required"},
    {&ErrInvalidResetToken, "error.err_invalid_reset_token"},
    {&ErrResetTokenExpired, "error.err_reset_token_expired"},
    {&ErrPasswordsDoNotMatch, "error.err_passwords_do_not_match"},
    {&ErrInvalidPassword, "error.err_invalid_password"},
    {&ErrTokenPasswordRequired, "error.err_token_password_required"},
    {&ErrInvalidVerificationToken, "error.err_invalid_verification_token"},
    {&ErrVerificationTokenExpired, "error.err_verification_token_expired"},
    {&ErrBadAttribute, "error.err_bad_attribute"},
    {&ErrBadField, "error.err_bad_field"},
    {&ErrInvalidXHTML, "error.err_invalid_html"},
    {&ErrOpenAIResponseFail, "error.err_openai_response_fail"},
    {&ErrOpenAIBadOutput, "error.err_openai_bad_output"},

    {&ErrCrossSiteRequest, "error.err_cross_site_request"},
    {&ErrInvalidEmail, "error.err_invalid_email"},
    {&ErrTooManyAttempts, "error.err_too_many_attempts"},
};

// In the order the status lookup tests them.
const std::pair<const errors::Error*, int> kStatuses[] = {
    {&ErrInvalidCredentials, 401},       {&ErrNotAuthenticated, 401},
    {&ErrInvalidToken, 401},             {&ErrTokenExpired, 401},
    {&ErrInvalidBody, 400},              {&ErrUserNotFound, 400},
    {&ErrUserInactive, 400},             {&ErrEmailNotVerified, 400},
    {&ErrFirstLastNameRequired, 400},    {&ErrEmailRequired, 400},
    {&ErrEmailPasswordRequired, 400},    {&ErrTokenRequired, 400},
    {&ErrRefreshTokenRequired, 400},     {&ErrPasswordsDoNotMatch, 400},
    {&ErrTokenPasswordRequired, 400},    {&ErrInvalidResetToken, 400},
    {&ErrResetTokenExpired, 400},        {&ErrInvalidVerificationToken, 400},
    {&ErrVerificationTokenExpired, 400}, {&ErrInvalidPassword, 400},
    {&ErrBadAttribute, 400},             {&ErrBadField, 400},
    {&ErrInvalidXHTML, 400},             {&ErrEmailExists, 409},
    {&ErrOpenAIResponseFail, 503},       {&ErrOpenAIBadOutput, 503},

    {&ErrCrossSiteRequest, 403},
    {&ErrInvalidEmail, 400},             {&ErrTooManyAttempts, 429},
};

}  // namespace

// Walks kKeys from the top and takes the first value that err is or wraps, so row order decides
// when several match. The result points to a string literal and stays valid for the whole run.
const char* ErrorKey(const errors::Error& err) {
  for (const auto& [value, key] : kKeys)
    if (errors::Is(err, *value)) return key;
  // The fallback has the same form as the table's keys: T_ splits it at the first dot into
  // component "error" and key "err_internal_server_error".
  return "error.err_internal_server_error";
}

// No format arguments are passed, so in a stored text only "%%" changes, to "%". For
// ErrTokenExpired and language 0 the result is "error.err_token_expired" itself.
std::string GetErrorCode(uint64_t requestLang, const errors::Error& err) {
  return i18n::T_(requestLang, ErrorKey(err));
}

// kStatuses is ordered differently from kKeys: an error matching both ErrInvalidBody and
// ErrInvalidToken would get the key of the first but the 401 of the second.
int GetErrorStatus(const errors::Error& err) {
  for (const auto& [value, status] : kStatuses)
    if (errors::Is(err, *value)) return status;
  return 500;
}

// Status and message are looked up separately from the same err; text added by wrapping does not
// show in the answer.
errors::Error SendError(http::Ctx& c, const errors::Error& err) { return SendErrorStatus(c, GetErrorStatus(err), err); }

// The given status replaces only the one from the table; the message still follows err. The
// returned error is the outcome of sending, not err.
errors::Error SendErrorStatus(http::Ctx& c, int status, const errors::Error& err) {
  json::Writer w(128);
  w.BeginObject().Field("error", GetErrorCode(i18n::requestLangID(c), err)).EndObject();
  // SendJSON takes just the body, so the status is put on the context before it.
  c.Status(status);
  // The move lets the writer hand over its text, so w must not be used after this.
  return c.SendJSON(std::move(w).str());
}

}  // namespace responseErrors
