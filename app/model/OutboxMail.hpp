// A mail waiting in kelmo_mail_outbox: rendered when the request that causes it commits, sent by
// whichever instance leases it first.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

struct OutboxMail {
  using Time = std::chrono::system_clock::time_point;

  uint64_t ID = 0;
  std::string Kind;  // which of the system's mails, for the log
  std::string Recipient;
  std::string Subject;
  std::string Body;  // the HTML document
  Time DueAt;        // not sent before; while leased, the lease's end
  Time ValidUntil;   // not sent after: the end of the link's validity
  uint32_t Attempts = 0;
  std::string LastError;
  std::string LeaseOwner;  // the instance sending it, empty when none
  std::optional<Time> LeaseUntil;
  std::optional<Time> AttemptedAt;  // the last attempt's start
  std::optional<Time> SentAt;
  std::optional<Time> GivenUpAt;
  Time CreatedAt;

  static constexpr std::string_view TableName() { return "kelmo_mail_outbox"; }
};

}  // namespace model
