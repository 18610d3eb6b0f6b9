// The catalogue of fixed error values services return for foreseen failures, with the client's
// translated message and the HTTP status of each. Matched by identity through any wrapping.
#pragma once

#include <string>

#include "errors/Error.hpp"

namespace http {
class Ctx;
}

namespace responseErrors {

extern const errors::Error ErrInvalidBody;
extern const errors::Error ErrInvalidCredentials;
extern const errors::Error ErrNotAuthenticated;
extern const errors::Error ErrUserNotFound;
extern const errors::Error ErrUserInactive;
extern const errors::Error ErrEmailNotVerified;
extern const errors::Error ErrEmailExists;
extern const errors::Error ErrInvalidToken;
extern const errors::Error ErrTokenExpired;
extern const errors::Error ErrFirstLastNameRequired;
extern const errors::Error ErrEmailRequired;
extern const errors::Error ErrEmailPasswordRequired;
extern const errors::Error ErrTokenRequired;
extern const errors::Error ErrRefreshTokenRequired;
extern const errors::Error ErrInvalidResetToken;
extern const errors::Error ErrResetTokenExpired;
extern const errors::Error ErrPasswordsDoNotMatch;
extern const errors::Error ErrInvalidPassword;
extern const errors::Error ErrTokenPasswordRequired;
extern const errors::Error ErrInvalidVerificationToken;
extern const errors::Error ErrVerificationTokenExpired;
extern const errors::Error ErrBadAttribute;
extern const errors::Error ErrBadField;
extern const errors::Error ErrInvalidXHTML;
extern const errors::Error ErrOpenAIResponseFail;
extern const errors::Error ErrOpenAIBadOutput;
// Accounts: an address that mail could not carry as it is, and too many attempts in a while.
extern const errors::Error ErrInvalidEmail;
extern const errors::Error ErrTooManyAttempts;

// A request that a browser marked as sent from another site, on a route signed in by cookie (403).
extern const errors::Error ErrCrossSiteRequest;

// Translation key of the first catalogue value err matches ("error.err_internal_server_error" if none).
const char* ErrorKey(const errors::Error& err);
// The client's message for err in the request's language, given by its id (the key when there is
// no text, or no language was chosen: 0).
std::string GetErrorCode(uint64_t requestLang, const errors::Error& err);
// HTTP status for err; 500 for anything outside the catalogue.
int GetErrorStatus(const errors::Error& err);
// The usual error answer: GetErrorStatus with {"error": GetErrorCode}.
errors::Error SendError(http::Ctx& c, const errors::Error& err);
// The same with a status of the caller's choice (a refused input, say).
errors::Error SendErrorStatus(http::Ctx& c, int status, const errors::Error& err);

}  // namespace responseErrors
