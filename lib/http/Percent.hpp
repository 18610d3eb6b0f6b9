// Percent-encoding of the texts the server reads and writes. Form bodies, query strings and paths
// are decoded by this one rule (over Boost.URL): a '%' must start an escape of two hexadecimal
// digits, and every other byte stands for itself.
#pragma once

#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// The decoded text, or nothing when a '%' does not start an escape; plusAsSpace makes '+' a
// blank (form bodies and query strings).
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace);
// The same into memory of r, for texts that live as long as r; a text with nothing to decode is
// given back as it is, without a copy.
std::optional<std::string_view> PercentDecode(std::string_view s, bool plusAsSpace, std::pmr::memory_resource& r);

// Calls f(rawName, rawValue) for each pair of an "a=1&b=x+y" text (a query string or a URL-encoded
// body), in order and undecoded: pairs split at '&' with empty pieces skipped, name and value at
// the first '=' (a piece without one is a name with an empty value). Stops at the first f that
// returns false, and then returns false itself.
template <class F>
bool EachPair(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (!f(piece.substr(0, eq), eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1))) return false;
  }
  return true;
}

// Percent-encoding of everything but the unreserved characters (letters, digits, "-._~"), so
// that '+', '&', '=' and blanks survive in query and form values.
std::string PercentEncode(std::string_view s);
// "a=1&b=2" from the pairs, each name and value percent-encoded, in their order.
std::string EncodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace http
