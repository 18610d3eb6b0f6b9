// Properties of the body reader (every content type, every body form) that hold for any input,
// shared by the fuzz target and the replay of its corpus in the tests. Each check returns an empty
// text or what went wrong.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Body.hpp"
#include "http/Percent.hpp"
#include "text/Utf8.hpp"

namespace fuzzcheck {

struct ReadField {
  std::string name;
  std::string text;
  http::Body::Kind kind;
  bool operator==(const ReadField&) const = default;
};

// The fields of a body, or nothing when it is refused (which must leave no field behind).
inline std::optional<std::vector<ReadField>> readBody(std::string_view contentType, std::string_view body,
                                                      std::string* problem) {
  http::Body b;
  if (http::Error err = b.Read(contentType, body)) {
    if (!b.Fields().empty()) *problem = "a refused body keeps fields";
    if (!errors::Is(err, http::ErrInvalidBody)) *problem = "a refusal that is not an invalid body";
    return std::nullopt;
  }
  std::vector<ReadField> out;
  for (const auto& f : b.Fields()) out.push_back({std::string(f.name), std::string(f.text), f.kind});
  return out;
}

inline std::string jsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char b : s) {
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20) {
      out += "\\u00";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  return out + "\"";
}

// The fields written again in each body form; each form must read them back as they were. A
// multipart part cannot hold a name with a control character or a value with the delimiter.
inline std::string CheckReencoded(const std::vector<ReadField>& fields) {
  std::string json = "{", form, multipart;
  const std::string boundary = "fuzz-boundary-0a7c";
  bool multipartFits = true;
  for (const auto& f : fields) {
    if (json.size() > 1) json += ",";
    json += jsonString(f.name) + ":";
    json += f.kind == http::Body::Kind::Text ? jsonString(f.text) : f.kind == http::Body::Kind::Null ? "null" : "0";
    if (!form.empty()) form += "&";
    form += http::PercentEncode(f.name) + "=" + http::PercentEncode(f.text);
    std::string quoted;
    for (unsigned char b : f.name) {
      if (b < 0x20 || b == 0x7f) multipartFits = false;
      if (b == '"' || b == '\\') quoted.push_back('\\');
      quoted.push_back(static_cast<char>(b));
    }
    if (f.text.find("\r\n--" + boundary) != std::string::npos) multipartFits = false;
    multipart += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quoted + "\"\r\n\r\n" + f.text + "\r\n";
  }
  json += "}";
  multipart += "--" + boundary + "--\r\n";

  std::string problem;
  auto again = readBody("application/json", json, &problem);
  if (!problem.empty()) return problem;
  if (!again || *again != fields) return "fields written as JSON do not read back the same";
  bool allText = true;
  for (const auto& f : fields) allText = allText && f.kind == http::Body::Kind::Text;
  if (!allText) return "";
  again = readBody("application/x-www-form-urlencoded", form, &problem);
  if (!problem.empty()) return problem;
  if (!again || *again != fields) return "fields written URL-encoded do not read back the same";
  if (!multipartFits) return "";
  again = readBody("multipart/form-data; boundary=" + boundary, multipart, &problem);
  if (!problem.empty()) return problem;
  if (!again || *again != fields) return "fields written as multipart do not read back the same";
  return "";
}

// The input is the Content-Type header, a NUL byte and the body (no NUL: the whole input is a
// body of the type before its first line feed).
inline std::string CheckBodyInput(std::string_view input) {
  size_t split = input.find('\0');
  if (split == std::string_view::npos) split = input.find('\n');
  std::string_view type = split == std::string_view::npos ? input : input.substr(0, split);
  std::string_view body = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

  std::string problem;
  auto fields = readBody(type, body, &problem);
  if (!problem.empty()) return problem;
  if (!fields) return "";
  if (fields->size() > http::kMaxBodyFields) return "more fields than the limit";
  for (const auto& f : *fields) {
    if (f.name.size() > http::kMaxFieldNameBytes) return "a name longer than the limit";
    if (!text::ValidUTF8(f.name) || !text::ValidUTF8(f.text)) return "a field that is not valid UTF-8";
    if (f.kind != http::Body::Kind::Text && !f.text.empty()) return "a JSON value that is no text kept a text";
  }
  return CheckReencoded(*fields);
}

}  // namespace fuzzcheck
