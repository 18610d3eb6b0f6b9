// The JSON envelope of success answers: "message", "items", "count", each left out when empty or
// absent. Make records the HTTP status with it; Send answers with both.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/utils/i18n/Translations.hpp"
#include "json/Writer.hpp"

namespace http {
class Ctx;
}

namespace response {

// Text type of the general message keys.
using ResponseMessage = std::string_view;
inline constexpr ResponseMessage MessageOK = "message_ok";
inline constexpr ResponseMessage MessageNOK = "message_nok";

template <class T>
struct Response {
  std::string Message;
  std::optional<T> Items;
  std::optional<int64_t> Count;
  int Status = 200;  // the answer's HTTP status; not part of the JSON
};

// Item types without a namespace of their own; declared before the templates that call them.
void ToJson(json::Writer& w, const std::map<std::string, std::string>& m);
// Nested objects; language ids as decimal text, every object's keys in ascending byte order.
void ToJson(json::Writer& w, const i18n::TranslationResponse& t);

// Items that are shared references are written as what they refer to.
template <class T>
void ToJson(json::Writer& w, const std::shared_ptr<T>& p) {
  if (!p) {
    w.Null();
    return;
  }
  ToJson(w, *p);
}

template <class T>
void ToJson(json::Writer& w, const Response<T>& r) {
  w.BeginObject();
  if (!r.Message.empty()) w.Field("message", r.Message);
  if (r.Items) {
    w.Key("items");
    ToJson(w, *r.Items);
  }
  if (r.Count) w.Field("count", *r.Count);
  w.EndObject();
}

template <class T>
Response<T> Make(int status, std::optional<T> items, std::optional<int64_t> count, std::string message) {
  return Response<T>{std::move(message), std::move(items), count, status};
}

// Bytes the items will take at least; 0 when not known ahead.
inline size_t sizeHint(const std::shared_ptr<const i18n::TranslationResponse>& t) {
  size_t n = 0;
  if (t)
    for (const auto& [id, scopes] : *t)
      for (const auto& [scope, comps] : *scopes)
        for (const auto& [comp, keys] : *comps) n += keys->json.size() + comp.size() + 4;
  return n;
}
template <class T>
size_t sizeHint(const T&) {
  return 0;
}

template <class T>
std::string Encode(const Response<T>& r) {
  json::Writer w(256 + r.Message.size() + (r.Items ? sizeHint(*r.Items) : 0));
  ToJson(w, r);
  return std::move(w).str();
}

// Answers with the envelope's status and JSON form.
errors::Error SendJSON(http::Ctx& c, int status, std::string body);
template <class T>
errors::Error Send(http::Ctx& c, const Response<T>& r) {
  return SendJSON(c, r.Status, Encode(r));
}

}  // namespace response
