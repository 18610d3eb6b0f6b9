// The client address of a request that came through proxies: X-Forwarded-For is believed only as
// far as it was written by proxies the operator trusts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Error.hpp"

namespace http {

// An IPv4 or IPv6 address; IPv4 is held as the IPv4-mapped IPv6 address, so that a peer seen
// through a dual-stack socket ("::ffff:10.0.0.1") is the same address as "10.0.0.1".
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // "10.0.0.1", "2001:db8::1", "::ffff:10.0.0.1". Nothing else: no port, brackets or zone.
  static std::optional<IpAddress> Parse(std::string_view text);
  // The usual text: dotted quad for IPv4 (mapped ones included), RFC 5952 form for IPv6.
  std::string String() const;
};

class TrustedProxies {
 public:
  // One address ("127.0.0.1", "::1") or range ("10.0.0.0/8", "fd00::/8"; host bits are ignored).
  // An entry that is neither is refused with an error naming it.
  errors::Error Add(std::string_view entry);
  bool Empty() const { return ranges_.empty(); }
  bool Trusts(const IpAddress& a) const;

  // The client address of a request from peer with these X-Forwarded-For field values, in the
  // order received. An untrusted peer is the client. Otherwise the entries are walked from the
  // right past trusted addresses: the first untrusted one is the client. When every entry is
  // trusted the left-most is; a malformed entry (or "unknown") ends the walk and the last address
  // walked past is the client, since the entries left of it cannot be told apart from made-up
  // ones. Entries may carry a port ("10.0.0.1:443", "[2001:db8::1]:443").
  std::string ClientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor) const;

 private:
  struct Range {
    IpAddress base;  // host bits cleared
    int prefix;      // over the 128 bits of the mapped form
  };
  std::vector<Range> ranges_;
};

}  // namespace http
