// Multipart form bodies: the boundary of the Content-Type header, the parts between its
// delimiters, and each part's name from its Content-Disposition header.
#include <optional>

#include "http/Form.hpp"
#include "http/Ctx.hpp"
#include "http/Text.hpp"

namespace http {

namespace {

// The boundary may be 70 characters long; a longer one is not a multipart body.
constexpr size_t kMaxBoundary = 70;

struct Param {
  std::string name;  // lower-cased
  std::string value;
};

// The value before the first ';' and the parameters after it ("a=b", "a=\"quoted \\\" text\"").
std::pair<std::string, std::vector<Param>> splitParams(std::string_view header) {
  size_t semi = header.find(';');
  std::string head = detail::ToLower(detail::TrimBlanks(header.substr(0, semi)));
  std::vector<Param> params;
  size_t i = semi == std::string_view::npos ? header.size() : semi + 1;
  while (i < header.size()) {
    size_t eq = header.find_first_of("=;", i);
    if (eq == std::string_view::npos || header[eq] == ';') {
      i = eq == std::string_view::npos ? header.size() : eq + 1;
      continue;
    }
    Param p{detail::ToLower(detail::TrimBlanks(header.substr(i, eq - i))), {}};
    i = eq + 1;
    while (i < header.size() && (header[i] == ' ' || header[i] == '\t')) ++i;
    if (i < header.size() && header[i] == '"') {
      for (++i; i < header.size() && header[i] != '"'; ++i) {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        p.value.push_back(header[i]);
      }
      i = header.find(';', i);
      i = i == std::string_view::npos ? header.size() : i + 1;
    } else {
      size_t end = header.find(';', i);
      p.value = detail::TrimBlanks(header.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? header.size() : end + 1;
    }
    params.push_back(std::move(p));
  }
  return {std::move(head), std::move(params)};
}

const std::string* param(const std::vector<Param>& params, std::string_view name) {
  for (const auto& p : params)
    if (p.name == name) return &p.value;
  return nullptr;
}

// The end of the line starting at i (its line feed), or npos.
size_t lineEnd(std::string_view s, size_t i) { return s.find('\n', i); }

Error malformed(std::string_view why) { return errors::Errorf("malformed multipart body: {}", why); }

}  // namespace

errors::Result<std::vector<std::pair<std::string, std::string>>> ParseMultipartForm(std::string_view body,
                                                                                   std::string_view contentType) {
  auto [media, params] = splitParams(contentType);
  const std::string* boundary = param(params, "boundary");
  if (media != "multipart/form-data" || !boundary || boundary->empty() || boundary->size() > kMaxBoundary)
    return errors::Fail(malformed("no boundary"));
  const std::string dash = "--" + *boundary;
  const std::string delimiter = "\n" + dash;

  // The first delimiter opens the body or follows a preamble.
  size_t pos;
  if (body.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = body.find(delimiter);
    if (at == std::string_view::npos) return errors::Fail(malformed("no delimiter"));
    pos = at + delimiter.size();
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (;;) {
    if (body.substr(pos, 2) == "--") return fields;  // the closing delimiter
    size_t eol = lineEnd(body, pos);
    if (eol == std::string_view::npos) return errors::Fail(malformed("a delimiter ends the body"));
    std::string_view rest = body.substr(pos, eol - pos);
    if (rest.ends_with('\r')) rest.remove_suffix(1);
    if (!detail::TrimBlanks(rest).empty()) return errors::Fail(malformed("text after a delimiter"));
    pos = eol + 1;

    // Headers up to an empty line.
    std::string disposition;
    for (;;) {
      size_t end = lineEnd(body, pos);
      if (end == std::string_view::npos) return errors::Fail(malformed("unfinished part headers"));
      std::string_view line = body.substr(pos, end - pos);
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = end + 1;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return errors::Fail(malformed("part header without a colon"));
      if (detail::ToLower(detail::TrimBlanks(line.substr(0, colon))) == "content-disposition")
        disposition = detail::TrimBlanks(line.substr(colon + 1));
    }

    size_t next = body.find(delimiter, pos - 1);
    if (next == std::string_view::npos) return errors::Fail(malformed("no closing delimiter"));
    size_t contentEnd = next;
    if (contentEnd > pos && body[contentEnd - 1] == '\r') --contentEnd;
    std::string_view content = next < pos ? std::string_view{} : body.substr(pos, contentEnd - pos);
    pos = next + delimiter.size();

    auto [kind, dispParams] = splitParams(disposition);
    const std::string* name = param(dispParams, "name");
    const std::string* file = param(dispParams, "filename");
    if (kind != "form-data" || !name || name->empty() || (file && !file->empty())) continue;
    fields.emplace_back(*name, std::string(content));
  }
}

}  // namespace http
