// Address ranges and the walk over X-Forwarded-For.
#include "http/Proxies.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "http/Text.hpp"

namespace http {

namespace {

constexpr int kV4MappedPrefix = 96;  // ::ffff:0:0/96
constexpr int kAddressBits = 128;
constexpr size_t kMaxAddressText = 64;  // longer than any address text

// Parsing into an unsigned refuses a sign, and the end check refuses trailing text: "443" passes,
// "+443", "443x" and "65536" do not.
bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && v <= 65535;
}

// One X-Forwarded-For entry: an address, an IPv4 address with a port, or a bracketed IPv6
// address with or without a port.
std::optional<IpAddress> parseEntry(std::string_view e) {
  if (e.starts_with('[')) {
    size_t close = e.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = e.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && isPort(rest.substr(1)))) return std::nullopt;
    // For "[::1]:443" close is 4, so the three characters "::1" are parsed.
    auto a = IpAddress::Parse(e.substr(1, close - 1));
    if (a && a->v4) return std::nullopt;  // brackets are for IPv6 only
    return a;
  }
  if (auto a = IpAddress::Parse(e)) return a;
  // "10.0.0.1:443": one colon only, else it would be an IPv6 address.
  size_t colon = e.find(':');
  if (colon == std::string_view::npos || e.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!isPort(e.substr(colon + 1))) return std::nullopt;
  auto a = IpAddress::Parse(e.substr(0, colon));
  if (a && !a->v4) return std::nullopt;
  return a;
}

// Compares whole bytes first, then the remaining high bits of the next one. Prefix 108 gives 13
// bytes and 4 bits, with mask 0xf0. A prefix of 128 returns before the byte past the end would be
// read.
bool samePrefix(const IpAddress& a, const IpAddress& b, int prefix) {
  int whole = prefix / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), static_cast<size_t>(whole)) != 0) return false;
  int rest = prefix % 8;
  if (rest == 0) return true;
  auto mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.bytes[static_cast<size_t>(whole)] & mask) == (b.bytes[static_cast<size_t>(whole)] & mask);
}

}  // namespace

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // The strict limit leaves room in buf for the terminating NUL that inet_pton needs.
  if (text.empty() || text.size() >= kMaxAddressText) return std::nullopt;
  char buf[kMaxAddressText];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress a;
  in_addr v4{};
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    a.bytes[10] = a.bytes[11] = 0xff;
    std::memcpy(a.bytes.data() + 12, &v4, 4);
    a.v4 = true;
    return a;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) != 1) return std::nullopt;
  std::memcpy(a.bytes.data(), &v6, 16);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  a.v4 = std::memcmp(a.bytes.data(), kMapped, sizeof kMapped) == 0;
  return a;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN];
  const char* out = v4 ? inet_ntop(AF_INET, bytes.data() + 12, buf, sizeof buf)
                       : inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return out ? std::string(out) : std::string();
}

errors::Error TrustedProxies::Add(std::string_view entry) {
  std::string_view e = detail::TrimBlanks(entry);
  size_t slash = e.find('/');
  auto base = IpAddress::Parse(e.substr(0, slash));
  if (!base) return errors::Errorf("not an address or range: \"{}\"", entry);
  // The prefix is read on the scale of the base's family: up to 32 for IPv4, mapped spelling
  // included, else up to 128. Without a slash the range is the single address.
  int bits = base->v4 ? 32 : kAddressBits;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    std::string_view p = e.substr(slash + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), prefix);
    if (p.empty() || ec != std::errc() || end != p.data() + p.size() || prefix < 0 || prefix > bits)
      return errors::Errorf("not an address or range: \"{}\"", entry);
  }
  if (base->v4) prefix += kV4MappedPrefix;
  for (int i = prefix; i < kAddressBits; ++i)
    base->bytes[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  ranges_.push_back(Range{*base, prefix});
  return {};
}

bool TrustedProxies::Trusts(const IpAddress& a) const {
  for (const Range& r : ranges_)
    if (samePrefix(a, r.base, r.prefix)) return true;
  return false;
}

std::string TrustedProxies::ClientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor) const {
  auto at = IpAddress::Parse(peer);
  // A peer outside the ranges could write anything into the header, so the header is ignored and
  // the peer's text returned unchanged.
  if (!at || !Trusts(*at)) return std::string(peer);
  IpAddress client = *at;
  for (auto field = forwardedFor.rbegin(); field != forwardedFor.rend(); ++field) {
    std::string_view rest = *field;
    while (true) {
      size_t comma = rest.rfind(',');
      std::string_view item = detail::TrimBlanks(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!item.empty()) {
        auto a = parseEntry(item);
        // Nothing left of an unreadable entry counts; the answer is the last trusted hop reached.
        if (!a) return client.String();
        client = *a;
        if (!Trusts(client)) return client.String();
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  // Every hop was trusted, so this is the leftmost address, or the peer itself when no entry was
  // given.
  return client.String();
}

}  // namespace http
