// Conditional and range answers of files: validators, HTTP dates, If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range and a single byte range, evaluated in that order.
#include "http/FileAnswer.hpp"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "http/Text.hpp"

namespace http::detail {

namespace {

// Decides how a GET or HEAD of a file is answered, working only on text and numbers.
// PlanFileAnswer runs the preconditions, then the cache checks, then the range, and the first rule
// that settles the answer returns. The date, tag and range readers below it take string views; the
// small ones cut what they matched off the front, so a format is a chain of calls joined by &&. No
// state is kept between calls.
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::string_view kLongDays[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};

// Reads exactly n digits (or, with a leading blank allowed, a blank then n-1 digits).
bool digits(std::string_view& s, size_t n, int& out, bool blankPadded = false) {
  // On failure s stays uncut, but out may already be overwritten, so callers use out only after
  // success.
  if (s.size() < n) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = s[i];
    // Only the first place may be blank: " 6" gives 6, as asctime pads its day.
    if (i == 0 && blankPadded && ch == ' ') continue;
    if (ch < '0' || ch > '9') return false;
    out = out * 10 + (ch - '0');
  }
  s.remove_prefix(n);
  return true;
}

// Cuts lit off only on a full match, so a failed try leaves s ready for the next candidate.
bool literal(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

bool month(std::string_view& s, int& out) {
  for (int i = 0; i < 12; ++i)
    if (literal(s, kMonths[i])) {
      // Zero-based, as tm_mon wants it: "Nov" gives 10.
      out = i;
      return true;
    }
  return false;
}

// names must hold seven entries. The weekday is only consumed, since day, month and year alone fix
// the date.
bool dayName(std::string_view& s, const std::string_view* names) {
  for (int i = 0; i < 7; ++i)
    if (literal(s, names[i])) return true;
  return false;
}

bool clock(std::string_view& s, std::tm& tm) {
  return digits(s, 2, tm.tm_hour) && literal(s, ":") && digits(s, 2, tm.tm_min) && literal(s, ":") &&
         digits(s, 2, tm.tm_sec);
}

std::optional<std::chrono::system_clock::time_point> toTime(std::tm& tm) {
  // The digits carry no sign, so only the day needs a lower bound. Second 60 is let through for
  // leap seconds.
  if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60) return std::nullopt;
  // timegm reads the fields as UTC, so the server's time zone has no influence.
  std::time_t t = ::timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

// One entity-tag from the front of s ("W/" and the quoted opaque part); false when malformed.
bool entityTag(std::string_view& s, bool& weak, std::string_view& opaque) {
  weak = literal(s, "W/");
  if (s.empty() || s.front() != '"') return false;
  size_t end = s.find('"', 1);
  if (end == std::string_view::npos) return false;
  // The quotes stay in opaque because the tag from StrongETag has them too, and the two are
  // compared directly.
  opaque = s.substr(0, end + 1);
  s.remove_prefix(end + 1);
  return true;
}

// Whether the list (or "*") holds our tag; strong comparison refuses weak tags on either side.
bool listMatches(std::string_view list, std::string_view etag, bool strong) {
  list = TrimBlanks(list);
  if (list == "*") return true;
  while (!list.empty()) {
    list = TrimBlanks(list);
    // Skips separators and empty elements, so "a" , , "b" in quotes still yields both tags.
    if (!list.empty() && list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    bool weak = false;
    std::string_view opaque;
    // A malformed element ends the search, but tags before it have already been compared.
    if (!entityTag(list, weak, opaque)) return false;
    if (opaque == etag && !(strong && weak)) return true;
    list = TrimBlanks(list);
    if (!list.empty() && list.front() != ',') return false;
  }
  return false;
}

// HTTP dates have no fraction, so file times are compared with them in whole seconds.
int64_t toSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A number of digits only, saturated at the largest value instead of overflowing.
bool number(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    uint64_t d = static_cast<uint64_t>(ch - '0');
    // The test comes before the multiplication, which could wrap. Once at the maximum, out stays
    // there for the remaining digits.
    out = out > (std::numeric_limits<uint64_t>::max() - d) / 10 ? std::numeric_limits<uint64_t>::max() : out * 10 + d;
  }
  return true;
}

// Ignore and Whole both lead to the full file; first and last are set only for Part.
enum class RangeKind { Ignore, Whole, Part, Unsatisfiable };

// The Range header against a file of size bytes.
RangeKind parseRange(std::string_view header, uint64_t size, uint64_t& first, uint64_t& last) {
  header = TrimBlanks(header);
  size_t eq = header.find('=');
  if (eq == std::string_view::npos || !EqualsNoCase(TrimBlanks(header.substr(0, eq)), "bytes")) return RangeKind::Ignore;
  std::string_view range;  // the last one named
  int ranges = 0;
  std::string_view rest = header.substr(eq + 1);
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = TrimBlanks(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.empty()) continue;
    // One item without a dash discards the whole header, even if other items are well formed.
    if (item.find('-') == std::string_view::npos) return RangeKind::Ignore;
    range = item;
    ++ranges;
  }
  if (ranges == 0) return RangeKind::Ignore;
  if (ranges > 1) return RangeKind::Whole;
  size_t dash = range.find('-');
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  if (a.empty()) {  // the last b bytes
    uint64_t n = 0;
    if (!number(b, n)) return RangeKind::Ignore;
    if (n == 0 || size == 0) return RangeKind::Unsatisfiable;
    // With size 1000, "bytes=-200" gives 800 to 999; a suffix longer than the file starts at 0
    // instead of wrapping below it.
    first = n >= size ? 0 : size - n;
    last = size - 1;
    return RangeKind::Part;
  }
  // An open end keeps the maximum and is clamped below: with size 1000, "500-" gives 500 to 999.
  uint64_t from = 0, to = std::numeric_limits<uint64_t>::max();
  if (!number(a, from)) return RangeKind::Ignore;
  if (!b.empty()) {
    if (!number(b, to)) return RangeKind::Ignore;
    if (to < from) return RangeKind::Ignore;
  }
  // Also catches every start in an empty file, so size - 1 below cannot wrap.
  if (from >= size) return RangeKind::Unsatisfiable;
  first = from;
  last = to >= size ? size - 1 : to;
  return RangeKind::Part;
}

}  // namespace

std::string StrongETag(const FileVersion& v) {
  // Hexadecimal fields with the quotes included: inode 31, size 4096 and time 255 s 16 ns give
  // "1f-1000-ff.10".
  return fmt::format("\"{:x}-{:x}-{:x}.{:x}\"", v.ino, v.size, v.mtimeSec, v.mtimeNsec);
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  s = TrimBlanks(s);
  std::tm tm{};
  std::string_view t = s;
  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
  if (dayName(t, kDays) && literal(t, ", ") && digits(t, 2, tm.tm_mday) && literal(t, " ") && month(t, tm.tm_mon) &&
      literal(t, " ") && digits(t, 4, tm.tm_year) && literal(t, " ") && clock(t, tm) && literal(t, " GMT") &&
      t.empty()) {
    // tm_year counts from 1900, so 1994 becomes 94.
    tm.tm_year -= 1900;
    return toTime(tm);
  }
  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT (two-digit years from 1970 on)
  t = s;
  // The failed attempt may have filled some fields, so the next format starts from a clean tm and
  // the full text.
  tm = {};
  if (dayName(t, kLongDays) && literal(t, ", ") && digits(t, 2, tm.tm_mday) && literal(t, "-") &&
      month(t, tm.tm_mon) && literal(t, "-") && digits(t, 2, tm.tm_year) && literal(t, " ") && clock(t, tm) &&
      literal(t, " GMT") && t.empty()) {
    // 94 stays 1994, while 69 becomes 169, meaning 2069.
    if (tm.tm_year < 70) tm.tm_year += 100;
    return toTime(tm);
  }
  // asctime: Sun Nov  6 08:49:37 1994
  t = s;
  tm = {};
  if (dayName(t, kDays) && literal(t, " ") && month(t, tm.tm_mon) && literal(t, " ") &&
      digits(t, 2, tm.tm_mday, /*blankPadded=*/true) && literal(t, " ") && clock(t, tm) && literal(t, " ") &&
      digits(t, 4, tm.tm_year) && t.empty()) {
    tm.tm_year -= 1900;
    return toTime(tm);
  }
  return std::nullopt;
}

FilePlan PlanFileAnswer(const FileRequest& req, const FileVersion& v, std::string_view etag) {
  FilePlan whole{200, 0, v.size};
  // Preconditions first: a client that edits against a version it knows.
  if (!req.ifMatch.empty()) {
    // If-Match, when present, decides alone; If-Unmodified-Since is then not looked at.
    if (!listMatches(req.ifMatch, etag, /*strong=*/true)) return {412, 0, 0};
  } else if (!req.ifUnmodifiedSince.empty()) {
    auto since = ParseHTTPDate(req.ifUnmodifiedSince);
    // An unreadable date gives no since, and the condition is skipped rather than failed.
    if (since && v.mtimeSec > toSeconds(*since)) return {412, 0, 0};
  }
  // Then the cache's question: is its copy still good?
  if (!req.ifNoneMatch.empty()) {
    // Weak comparison is enough here, so a tag sent back with "W/" still gives 304.
    if (listMatches(req.ifNoneMatch, etag, /*strong=*/false)) return {304, 0, 0};
  } else if (!req.ifModifiedSince.empty()) {
    auto since = ParseHTTPDate(req.ifModifiedSince);
    // Equality counts as unchanged, since Last-Modified sends this same second back to the client.
    if (since && v.mtimeSec <= toSeconds(*since)) return {304, 0, 0};
  }
  // Ranges are defined for GET only.
  if (req.range.empty() || req.method != "GET") return whole;
  if (!req.ifRange.empty()) {
    std::string_view ir = TrimBlanks(req.ifRange);
    bool same = false;
    if (ir.starts_with("\"") || ir.starts_with("W/")) {
      same = !ir.starts_with("W/") && ir == etag;
    } else if (auto date = ParseHTTPDate(ir)) {
      // Must be the exact second, not merely later, because the client wants to join bytes to the
      // copy it holds.
      same = toSeconds(*date) == v.mtimeSec;
    }
    // The client's part belongs to another version, so it gets the full file with 200 instead of a
    // mismatched piece.
    if (!same) return whole;
  }
  uint64_t first = 0, last = 0;
  switch (parseRange(req.range, v.size, first, last)) {
    case RangeKind::Ignore:
    case RangeKind::Whole:
      return whole;
    case RangeKind::Unsatisfiable:
      return {416, 0, 0};
    case RangeKind::Part:
      // last is inclusive, hence the + 1: 500 to 999 is 500 bytes.
      return {206, first, last - first + 1};
  }
  return whole;
}

}  // namespace http::detail
