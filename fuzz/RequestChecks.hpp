// Properties of the request values (target, query, headers, cookies, content type) and of the
// request-language hints that hold for every request, shared by the fuzz target and the replay of
// its corpus in the tests. Each check returns an empty text or what went wrong.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/delivery/middleware/RequestLanguage.hpp"
#include "http/Ctx.hpp"

namespace fuzzcheck {

struct RequestInput {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Method, target, header block and body are separated by NUL bytes; header lines by '\n', a
// line's name and value by its first ':'. Missing parts are empty.
inline RequestInput splitRequestInput(std::string_view in) {
  auto next = [&in]() {
    size_t nul = in.find('\0');
    std::string_view part = in.substr(0, nul);
    in = nul == std::string_view::npos ? std::string_view{} : in.substr(nul + 1);
    return part;
  };
  RequestInput r;
  r.method = std::string(next());
  r.target = std::string(next());
  std::string_view block = next();
  r.body = std::string(in);
  while (!block.empty()) {
    size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view{} : block.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return r;
}

inline std::string percentEncodeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : s) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

inline std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The rule for a "lang_id" value, written out independently: digits only, non-zero, 32 bits.
inline std::optional<uint64_t> expectedLangID(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return v;
}

inline bool roundTrips(std::string_view s) {
  std::string encoded = percentEncodeAll(s);
  auto plain = http::PercentDecode(encoded, false), plus = http::PercentDecode(encoded, true);
  return plain && plus && *plain == s && *plus == s;
}

// At most this many distinct query keys, headers and cookie names are probed per input, so that
// a long input stays linear.
inline constexpr size_t kProbes = 16;

inline std::string CheckRequestInput(std::string_view input) {
  RequestInput in = splitRequestInput(input);
  http::Ctx c;
  c.SetRequest(in.method, in.target, in.headers, in.body, "127.0.0.1");

  if (c.Method() != in.method || c.OriginalURL() != in.target || c.Body() != in.body)
    return "method, target or body not kept as given";

  // Target: the query ends at '#', the path at '?' or '#'.
  std::string_view target = in.target;
  std::string_view noFragment = target.substr(0, target.find('#'));
  size_t q = noFragment.find('?');
  std::string_view wantQuery = q == std::string_view::npos ? std::string_view{} : noFragment.substr(q + 1);
  if (c.RawQuery() != wantQuery) return "raw query is not the text between '?' and '#'";
  std::string_view pathPart = noFragment.substr(0, q);
  if (auto decoded = http::PercentDecode(target, false); decoded && decoded->size() > target.size())
    return "decoding made a text longer";
  if (c.Path().size() > pathPart.size()) return "decoded path longer than the path as received";
  if (pathPart.find('%') == std::string_view::npos && pathPart.find("://") == std::string_view::npos &&
      c.Path() != pathPart)
    return "path without escapes changed by decoding";
  if (!roundTrips(c.Path())) return "path does not survive escaping every byte and decoding";

  // Query parameters: each key that the query holds is found, with its first value.
  auto pairs = http::ParseQuery(c.RawQuery());
  std::vector<std::string> keys;
  for (const auto& [k, v] : pairs) {
    if (keys.size() >= kProbes) break;
    if (!roundTrips(v)) return "query value does not survive escaping and decoding";
    bool seen = false;
    for (const auto& have : keys) seen = seen || have == k;
    if (seen) continue;
    keys.push_back(k);
    const std::string kDefault = "\x01" "default";
    std::string want = v.empty() ? kDefault : v;
    if (!c.HasQuery(k)) return "HasQuery misses a key of the query";
    if (c.Query(k, kDefault) != want) return "Query does not give the first value of its key";
  }
  for (std::string probe : {"lang_id", "\x02" "absent"}) {
    bool present = false;
    for (const auto& [k, v] : pairs) present = present || k == probe;
    if (c.HasQuery(probe) != present) return "HasQuery disagrees with the parsed query";
    if (!present && c.Query(probe, "d") != "d") return "an absent parameter does not give its default";
  }

  // Headers: the first of a name, whatever the case of the name asked for.
  std::vector<std::string> cookieHeaders;
  size_t probed = 0;
  for (const auto& [name, value] : in.headers) {
    if (lowerAscii(name) == "cookie") cookieHeaders.push_back(value);
    if (++probed > kProbes) continue;
    std::string first;
    bool found = false;
    for (const auto& [n, v] : in.headers)
      if (!found && lowerAscii(n) == lowerAscii(name)) {
        first = v;
        found = true;
      }
    if (c.Get(name) != first) return "Get does not give the first header of the name";
    if (c.Get(lowerAscii(name)) != c.Get(name)) return "header names are not case-insensitive";
  }

  // Cookies: a value never spans a ';' and always comes from a Cookie header.
  std::vector<std::string> names{"lang_id"};
  for (const auto& h : cookieHeaders) {
    std::string_view rest = h;
    while (!rest.empty() && names.size() < kProbes) {
      size_t semi = rest.find(';');
      std::string_view piece = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view name = piece.substr(0, eq);
      while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
      names.emplace_back(name);
    }
  }
  for (const auto& name : names) {
    std::string value = c.Cookies(name);
    if (value.find(';') != std::string::npos) return "cookie value spans a ';'";
    bool inHeader = value.empty();
    for (const auto& h : cookieHeaders) inHeader = inHeader || h.find(value) != std::string::npos;
    if (!inHeader) return "cookie value found in no Cookie header";
  }

  // Content type: the media type alone, lower-case, trimmed.
  std::string ct = c.ContentType();
  if (ct.find(';') != std::string::npos) return "content type keeps its parameters";
  if (ct != lowerAscii(ct)) return "content type not lower-cased";
  if (!ct.empty() && (ct.front() == ' ' || ct.front() == '\t' || ct.back() == ' ' || ct.back() == '\t'))
    return "content type not trimmed";
  if (lowerAscii(c.Get("Content-Type")).find(ct) == std::string::npos) return "content type not from the header";

  // Language hints, against the rule written out above.
  middleware::LanguageHints h = middleware::languageHints(c);
  if (h.queryID != expectedLangID(c.Query("lang_id"))) return "query lang_id read against the rule";
  if (h.cookieID != expectedLangID(c.Cookies("lang_id"))) return "cookie lang_id read against the rule";
  const std::string& code = h.acceptCode;
  if (code.find_first_of(",;-") != std::string::npos) return "language code keeps a separator";
  if (code != lowerAscii(code)) return "language code not lower-cased";
  if (lowerAscii(c.Get("Accept-Language")).find(code) == std::string::npos) return "language code not from the header";

  // A context reused for the next request of its connection answers as a fresh one.
  std::string path(c.Path()), rawQuery(c.RawQuery()), langQuery = c.Query("lang_id"),
      langCookie = c.Cookies("lang_id");
  c.Locals("langID", std::any(uint64_t{1}));
  c.Reset();
  if (c.Local("langID") != nullptr || !c.Path().empty()) return "Reset keeps state of the last request";
  c.SetRequest(in.method, in.target, in.headers, in.body, "127.0.0.1");
  if (c.Path() != path || c.RawQuery() != rawQuery || c.Query("lang_id") != langQuery ||
      c.Cookies("lang_id") != langCookie || c.ContentType() != ct)
    return "the same request read again after Reset differs";
  return "";
}

}  // namespace fuzzcheck
