// URL-encoded and multipart form bodies. Values are views of the body where nothing needed
// decoding, else decoded into the body's memory.
#include "http/Form.hpp"


#include "http/HeaderValue.hpp"
#include "http/Percent.hpp"
#include "http/Text.hpp"

namespace http {

namespace {

constexpr size_t kMaxBoundary = 70;
constexpr std::string_view kCRLF = "\r\n";

Error malformed(std::string_view why) { return errors::Errorf("{}: {}", ErrInvalidBody, why); }

// The characters of a boundary (RFC 2046 bchars).
bool boundaryChar(char ch) {
  static constexpr std::string_view kOthers = "'()+_,-./:=? ";
  return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
         kOthers.find(ch) != std::string_view::npos;
}

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  for (char ch : b)
    if (!boundaryChar(ch)) return false;
  return true;
}

// The name of a part from its header block; isFile for a part that carries a file. Header lines
// are "Name: value" without folding; only Content-Disposition is read, and must be there once.
Error partName(std::string_view headers, std::string& name, bool& isFile) {
  bool named = false;
  while (!headers.empty()) {
    size_t eol = headers.find(kCRLF);
    std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + kCRLF.size());
    if (line.find_first_of("\r\n") != std::string_view::npos) return malformed("a part header line not ended by CRLF");
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' || line.front() == '\t')
      return malformed("a malformed part header line");
    if (!detail::EqualsNoCase(detail::TrimBlanks(line.substr(0, colon)), "Content-Disposition")) continue;
    if (named) return malformed("a part with two Content-Disposition headers");
    HeaderValue d;
    if (Error err = ParseHeaderValue(line.substr(colon + 1), /*mediaType=*/false, d)) return malformed(err.Message());
    const std::string* n = d.Param("name");
    if (d.value != "form-data" || !n) return malformed("a part that is not form data with a name");
    name = *n;
    named = true;
    isFile = d.Param("filename") != nullptr || d.Param("filename*") != nullptr;
  }
  if (!named) return malformed("a part without Content-Disposition");
  return {};
}

std::string_view keep(Body& out, const std::string& s) {
  if (s.empty()) return {};
  char* copy = static_cast<char*>(out.Memory().allocate(s.size(), 1));
  s.copy(copy, s.size());
  return {copy, s.size()};
}

}  // namespace

Error ReadURLEncoded(Body& out, std::string_view body) {
  Error err;
  EachPair(body, [&](std::string_view rawName, std::string_view rawValue) {
    // Even fully escaped, a longer name decodes to more than the limit: not worth decoding.
    if (rawName.size() > 3 * kMaxFieldNameBytes) {
      err = malformed("a field name too long");
      return false;
    }
    auto name = PercentDecode(rawName, true, out.Memory());
    auto value = PercentDecode(rawValue, true, out.Memory());
    err = name && value ? out.Add(*name, *value) : malformed("a malformed percent escape");
    return !err;
  });
  return err;
}

Error ReadMultipart(Body& out, std::string_view body, std::string_view boundary) {
  if (!validBoundary(boundary)) return malformed("a multipart boundary that is empty, too long or of other characters");
  const std::string dash = "--" + std::string(boundary);
  const std::string delimiter = std::string(kCRLF) + dash;

  // The first delimiter opens the body or ends the preamble's last line.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return malformed("a multipart body without a delimiter");
    pos = at + delimiter.size();
  }
  for (;;) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return {};  // the closing delimiter; the epilogue is ignored
    size_t blanks = 0;
    while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
    if (rest.substr(blanks, kCRLF.size()) != kCRLF) return malformed("a delimiter line not ended by CRLF");
    rest.remove_prefix(blanks + kCRLF.size());

    std::string_view headers;
    if (rest.starts_with(kCRLF)) {
      rest.remove_prefix(kCRLF.size());
    } else {
      size_t end = rest.substr(0, kMaxPartHeaderBytes + 2 * kCRLF.size()).find("\r\n\r\n");
      if (end == std::string_view::npos) return malformed("part headers not ended by an empty line within the limit");
      headers = rest.substr(0, end);
      rest.remove_prefix(end + 2 * kCRLF.size());
    }
    size_t contentEnd = rest.find(delimiter);
    if (contentEnd == std::string_view::npos) return malformed("a multipart body without its closing delimiter");
    std::string_view content = rest.substr(0, contentEnd);
    pos = static_cast<size_t>(rest.data() - body.data()) + contentEnd + delimiter.size();

    std::string name;
    bool isFile = false;
    if (Error err = partName(headers, name, isFile)) return err;
    if (Error err = isFile ? out.Skip() : out.Add(keep(out, name), content)) return err;
  }
}

}  // namespace http
