// The cross-site refusal: Fetch metadata first, the Origin header where a browser sends no such
// metadata.
#include "app/delivery/middleware/CrossSiteMiddleware.hpp"

#include "app/utils/responseErrors/ResponseErrors.hpp"

namespace middleware {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool markedCrossSite(std::string_view fetchSite) {
  std::string site = lower(fetchSite);
  return site == "cross-site" || site == "same-site";
}

}  // namespace

std::string originOf(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return {};
  std::string scheme = lower(url.substr(0, sep));
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host = lower(authority);
  // The port follows the last colon, unless that colon is inside a bracketed IPv6 address.
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    std::string_view port = std::string_view(host).substr(colon + 1);
    if (port.empty() || (scheme == "http" && port == "80") || (scheme == "https" && port == "443")) host.resize(colon);
  }
  if (host.empty()) return {};
  return scheme + "://" + host;
}

http::Handler CrossSiteMiddleware(std::string baseURL) {
  return [allowed = originOf(baseURL)](http::Ctx& c) -> errors::Error {
    if (!c.Get("Authorization").empty()) return c.Next();
    if (markedCrossSite(c.Get("Sec-Fetch-Site"))) return responseErrors::SendError(c, responseErrors::ErrCrossSiteRequest);
    std::string_view origin = c.Get("Origin");
    if (origin.empty()) return c.Next();
    std::string from = originOf(origin);
    // An opaque origin ("null": a sandboxed frame, a redirect from elsewhere) matches nothing.
    if (from.empty() || (from != allowed && from != originOf("http://" + std::string(c.Get("Host")))))
      return responseErrors::SendError(c, responseErrors::ErrCrossSiteRequest);
    return c.Next();
  };
}

}  // namespace middleware
