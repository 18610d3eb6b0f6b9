// Message bodies that SMTP can carry: lines of at most 998 octets. Longer ones go as
// quoted-printable (RFC 2045), which every mail reader decodes back to the same bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace smtp {

// Longest text line SMTP carries, without its CR LF (RFC 5321 4.5.3.1.6).
inline constexpr size_t kMaxLineOctets = 998;
// Longest line quoted-printable writes, soft line break included.
inline constexpr size_t kQuotedPrintableLine = 76;

// True when a line of text (ended by LF, CR LF or the end) is longer than kMaxLineOctets.
bool HasLongLine(std::string_view text);

// Quoted-printable with CR LF line ends: line breaks of the text stay line breaks, "=", control
// characters and bytes above 126 become "=XX", blanks before a line end are encoded, and lines
// are broken softly ("=" at the end) at kQuotedPrintableLine.
std::string EncodeQuotedPrintable(std::string_view text);

}  // namespace smtp
