// Sends one message over SMTP and closes the connection: greeting, EHLO (HELO when refused),
// STARTTLS whenever the server offers it (the certificate checked against the host name), AUTH
// PLAIN when credentials are given and the server announced extensions, MAIL, RCPT, DATA with dot
// stuffing, QUIT. On a coroutine every wait (name lookup, connecting, the TLS handshake, each reply
// and write) parks the coroutine on its loop, so a silent server holds no thread; on an ordinary
// thread the same call blocks. Each step and the whole exchange are bounded by the limits below.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Error.hpp"

namespace smtp {

inline constexpr std::chrono::seconds kConnectTimeout{30};
// For each command written and each reply read, the TLS handshake included.
inline constexpr std::chrono::seconds kReplyTimeout{30};
// For the whole exchange, from the name lookup to the reply to QUIT: a server that answers each
// step just in time still cannot hold a message longer.
inline constexpr std::chrono::seconds kExchangeTimeout{60};
// How long before a shutdown's deadline an exchange on a draining loop is cut short.
inline constexpr std::chrono::seconds kDrainMargin{1};
// Longest reply accepted (all of its lines).
inline constexpr size_t kMaxReplyBytes = 64 * 1024;

struct PlainAuth {
  std::string identity;  // authorisation identity, usually empty
  std::string username;
  std::string password;
};

struct Options {
  std::string host;
  uint16_t port = 25;
  // The name this client gives in EHLO/HELO.
  std::string helloName = "localhost";
  // Credentials for AUTH PLAIN. They are sent only over TLS or to a loopback host; when the
  // server lists extensions but no AUTH, the send fails. A server that answers only HELO lists
  // none, and no authentication is attempted.
  std::optional<PlainAuth> auth;
  // CA bundle for the server's certificate; empty: OpenSSL's default paths (SSL_CERT_FILE,
  // SSL_CERT_DIR, then the system store).
  std::string caFile;
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds replyTimeout = kReplyTimeout;
  std::chrono::milliseconds exchangeTimeout = kExchangeTimeout;
  // On a coroutine whose loop drains (a shutdown began), the exchange ends this long before the
  // shutdown's deadline ("smtp: reply: shutting down"), so that its request can still answer.
  std::chrono::milliseconds drainMargin = kDrainMargin;
};

// A refusal of a line that would break the command stream.
extern const errors::Error ErrLineBreak;  // "smtp: A line must not contain CR or LF"
// A refusal of an address that would carry more than an address into MAIL FROM or RCPT TO (an
// SMTP parameter after a blank or a closing angle bracket).
extern const errors::Error ErrBadAddress;  // "smtp: invalid address"

// False for an empty address and for one holding a blank, an angle bracket or a control character
// (ASCII or C1, and the no-break space).
bool ValidAddress(std::string_view address);

// Sends msg (header lines, empty line, body) from the envelope sender to the recipients. Sender
// and recipients holding CR or LF are refused before any connection is made. Errors that come
// from a server reply carry its three-digit code (ReplyCode).
errors::Error SendMail(const Options& opts, std::string_view from, const std::vector<std::string>& to,
                       std::string_view msg);

// The reply code an error of SendMail carries, 0 when it did not come from a reply.
int ReplyCode(const errors::Error& err);

// "localhost" or a loopback IP address literal. Decided by the name alone, never by resolving it.
bool IsLoopbackHost(std::string_view host);

// msg as DATA transmits it: every line ended by CR LF (a bare LF becomes CR LF), a leading dot
// doubled, and the final ".".
std::string DotStuff(std::string_view msg);

}  // namespace smtp
