// The SMTP peers that scripts/test.sh starts (scripts/smtp_peer.py) and what they recorded: the
// messages each accepted and the AUTH attempts it saw. Settings come from TM_TEST_SMTP_PORT,
// TM_TEST_SMTP_TLS_PORT, TM_TEST_SMTP_NOAUTH_PORT, TM_TEST_SMTP_SILENT_PORT,
// TM_TEST_SMTP_STALL_PORT, TM_TEST_SMTP_SLOW_PORT, TM_TEST_SMTP_USER, TM_TEST_SMTP_PASSWORD,
// TM_TEST_SMTP_SPOOL and TM_TEST_SMTP_CA.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "errors/Error.hpp"

namespace testsupport {

struct Mail {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> MailOptions;
  std::string Data;  // as received, CR LF line ends, dots unstuffed
  bool TLS = false;
  std::string Login;  // authenticated user, empty when none

  // First value of a header line of Data (exact name); empty when absent.
  std::string Header(const std::string& name) const;
  // Names of the header lines, in their order.
  std::vector<std::string> HeaderNames() const;
  // What follows the empty line, decoded when it came quoted-printable (as a mail reader shows it).
  std::string Body() const;
  // What follows the empty line, as received.
  std::string RawBody() const;
  // The 64 hexadecimal characters after the first "token=" of the body.
  std::string Token() const;
};

struct AuthAttempt {
  std::string Mechanism;
  std::string Login;
  bool Ok = false;
  bool TLS = false;
};

struct SmtpPeers {
  int AuthPort = 0;    // plain text, AUTH required
  int TLSPort = 0;     // STARTTLS required, then AUTH
  int NoAuthPort = 0;  // extensions without AUTH
  int SilentPort = 0;  // accepts, never greets
  int StallPort = 0;   // as NoAuthPort, but never answers the end of the data
  int SlowPort = 0;    // as NoAuthPort, every reply half a second late
  std::string User;
  std::string Password;
  std::string CAFile;  // the STARTTLS peer's self-signed certificate (names localhost only)
  std::string Spool;

  // Fails with a message saying how to start them when the settings are missing.
  static errors::Result<SmtpPeers> FromEnv();

  // Messages a peer ("auth", "tls", "noauth") accepted for that recipient, oldest first.
  std::vector<Mail> MailsTo(const std::string& peer, const std::string& recipient) const;
  // As MailsTo (only those that which accepts, when given), once at least n arrived or, at the
  // latest, after timeout: mail goes out through the outbox, after the request that queued it
  // answered.
  std::vector<Mail> AwaitMailsTo(const std::string& peer, const std::string& recipient, size_t n = 1,
                                 const std::function<bool(const Mail&)>& which = {},
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // AUTH attempts a peer saw with that login, oldest first.
  std::vector<AuthAttempt> AuthAttempts(const std::string& peer, const std::string& login) const;
};

// An address no earlier call of this process gave, for telling one test's mails from another's.
std::string UniqueAddress(const std::string& tag);

}  // namespace testsupport
