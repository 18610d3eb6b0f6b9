// Body binding: the three body forms and the key matching rule.
#include "http/Bind.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "http/Text.hpp"
#include "text/Utf8.hpp"

namespace http {

namespace {

// Index of the field a body key fills, or -1.
int fieldOf(const std::vector<std::string_view>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < keys.size(); ++i)
    if (detail::EqualsNoCase(keys[i], key)) return static_cast<int>(i);
  return -1;
}

Error assign(const std::vector<std::string_view>& keys, std::vector<std::string>& out, std::string_view key,
             std::string value) {
  int i = fieldOf(keys, key);
  if (i < 0) return {};
  if (!text::ValidUTF8(value)) return errors::Errorf("invalid UTF-8 in field {}", keys[i]);
  out[i] = std::move(value);
  return {};
}

Error bindJSON(std::string_view body, const std::vector<std::string_view>& keys, std::vector<std::string>& out) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return errors::Errorf("invalid JSON body: {}", ec.message());
  if (v.is_null()) return {};
  if (!v.is_object()) return errors::New("JSON body is not an object");
  for (const auto& member : v.as_object()) {
    int i = fieldOf(keys, member.key());
    if (i < 0) continue;
    if (member.value().is_null()) continue;
    if (!member.value().is_string()) return errors::Errorf("JSON field {} is not a string", keys[i]);
    out[i] = std::string(member.value().get_string());
  }
  return {};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding that refuses malformed escapes; '+' is a space.
errors::Result<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return errors::Fail(errors::New("malformed escape in form body"));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Error bindForm(std::string_view body, const std::vector<std::string_view>& keys, std::vector<std::string>& out) {
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key) return key.error();
    if (!value) return value.error();
    if (Error err = assign(keys, out, *key, std::move(*value))) return err;
  }
  return {};
}

// The parameters of a header value "type; a=b; c="d"" (names lower-cased, quoted values unescaped).
errors::Result<std::vector<std::pair<std::string, std::string>>> headerParams(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> params;
  size_t semi = value.find(';');
  if (semi == std::string_view::npos) return params;
  std::string_view rest = value.substr(semi + 1);
  while (true) {
    rest = detail::TrimBlanks(rest);
    if (rest.empty()) return params;
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return errors::Fail(errors::New("malformed header parameter"));
    std::string name(detail::TrimBlanks(rest.substr(0, eq)));
    for (char& ch : name)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    rest = detail::TrimBlanks(rest.substr(eq + 1));
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        val.push_back(rest[i]);
      }
      if (i >= rest.size()) return errors::Fail(errors::New("unterminated quoted header parameter"));
      rest = rest.substr(i + 1);
      rest = detail::TrimBlanks(rest);
      if (!rest.empty() && rest.front() != ';') return errors::Fail(errors::New("malformed header parameter"));
    } else {
      size_t end = rest.find(';');
      val = std::string(detail::TrimBlanks(rest.substr(0, end)));
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    }
    params.emplace_back(std::move(name), std::move(val));
    if (!rest.empty() && rest.front() == ';') rest.remove_prefix(1);
  }
}

const std::string* param(const std::vector<std::pair<std::string, std::string>>& params, std::string_view name) {
  for (const auto& [k, v] : params)
    if (k == name) return &v;
  return nullptr;
}

Error bindMultipart(std::string_view contentType, std::string_view body, const std::vector<std::string_view>& keys,
                    std::vector<std::string>& out) {
  auto params = headerParams(contentType);
  if (!params) return params.error();
  const std::string* boundary = param(*params, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70) return errors::New("multipart body without a boundary");
  const std::string delimiter = "--" + *boundary;
  const std::string nextDelimiter = "\r\n" + delimiter;

  // The first delimiter, at the start or after the preamble's last line break.
  size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    size_t found = body.find(nextDelimiter);
    if (found == std::string_view::npos) return errors::New("multipart body without parts");
    pos = found + nextDelimiter.size();
  }
  while (true) {
    std::string_view rest = body.substr(pos);
    if (rest.starts_with("--")) return {};  // closing delimiter
    size_t lineEnd = rest.find("\r\n");
    if (lineEnd == std::string_view::npos || !detail::TrimBlanks(rest.substr(0, lineEnd)).empty())
      return errors::New("malformed multipart delimiter line");
    rest = rest.substr(lineEnd + 2);
    std::string_view headers, content;
    if (rest.starts_with("\r\n")) {
      content = rest.substr(2);
    } else {
      size_t headersEnd = rest.find("\r\n\r\n");
      if (headersEnd == std::string_view::npos) return errors::New("malformed multipart part headers");
      headers = rest.substr(0, headersEnd);
      content = rest.substr(headersEnd + 4);
    }
    size_t contentEnd = content.find(nextDelimiter);
    if (contentEnd == std::string_view::npos) return errors::New("multipart body without its closing delimiter");

    std::string name;
    bool isFile = false;
    while (!headers.empty()) {
      size_t eol = headers.find("\r\n");
      std::string_view line = headers.substr(0, eol);
      headers = eol == std::string_view::npos ? std::string_view{} : headers.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return errors::New("malformed multipart part header");
      std::string_view hname = detail::TrimBlanks(line.substr(0, colon));
      if (!detail::EqualsNoCase(hname, "Content-Disposition")) continue;
      std::string_view hvalue = detail::TrimBlanks(line.substr(colon + 1));
      if (!detail::EqualsNoCase(detail::TrimBlanks(hvalue.substr(0, hvalue.find(';'))), "form-data")) continue;
      auto dispo = headerParams(hvalue);
      if (!dispo) return dispo.error();
      if (const std::string* n = param(*dispo, "name")) name = *n;
      if (const std::string* f = param(*dispo, "filename"); f && !f->empty()) isFile = true;
    }
    if (!name.empty() && !isFile) {
      if (Error err = assign(keys, out, name, std::string(content.substr(0, contentEnd)))) return err;
    }
    pos = static_cast<size_t>(content.data() - body.data()) + contentEnd + nextDelimiter.size();
  }
}

}  // namespace

errors::Result<std::vector<std::string>> BindFields(const Ctx& c, const std::vector<std::string_view>& keys) {
  std::vector<std::string> out(keys.size());
  std::string type = c.ContentType();
  Error err;
  if (type == "application/json" || (type.size() > 5 && type.ends_with("+json")))
    err = bindJSON(c.Body(), keys, out);
  else if (type == "application/x-www-form-urlencoded")
    err = bindForm(c.Body(), keys, out);
  else if (type == "multipart/form-data")
    err = bindMultipart(c.Get("Content-Type"), c.Body(), keys, out);
  else
    err = type.empty() ? errors::New("request has no content type") : errors::Errorf("unsupported content type {}", type);
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace http
