// Product-description handlers: check the signed-in user, parse the query (and the body of a
// save), call one service operation, answer the record, a message, or the catalogue's error.
#include "http/Form.hpp"
#include "app/delivery/web/api/restricted/ProductDescriptionHandler.hpp"

#include <array>
#include <charconv>

#include <boost/json.hpp>

#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "json/Writer.hpp"

namespace restricted {

namespace {

namespace bj = boost::json;
using productDescriptionService::Updates;
using responseErrors::ErrBadAttribute;
using responseErrors::ErrInvalidBody;
using responseErrors::SendError;

// The access guard's request value.
constexpr std::string_view kUserID = "userID";
constexpr std::string_view kSavedMessage = "product_description.successfully_updated_fields";

bool signedIn(const http::Ctx& c) { return c.LocalAs<uint64_t>(kUserID) != nullptr; }

// The named query identifiers in their order; nothing at the first that does not parse.
template <size_t N>
std::optional<std::array<uint64_t, N>> queryIDs(const http::Ctx& c, const std::array<std::string_view, N>& names) {
  std::array<uint64_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    auto id = parseID(c.Query(names[i]));
    if (!id) return std::nullopt;
    out[i] = *id;
  }
  return out;
}

constexpr std::array<std::string_view, 3> kRowQuery = {"productID", "productShopID", "productLangID"};
constexpr std::array<std::string_view, 4> kTranslateQuery = {"productID", "productShopID", "productFromLangID",
                                                             "productToLangID"};

errors::Error sendRecord(http::Ctx& c, const model::ProductDescription& p) {
  size_t size = 512;
  for (const auto& col : model::TextColumns()) size += (p.*col.field).size() + (p.*col.field).size() / 8;
  json::Writer w(size);
  model::ToJson(w, p);
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

}  // namespace

std::optional<uint64_t> parseID(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  if (ec != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

errors::Result<Updates> bindUpdates(const http::Ctx& c) {
  std::string type = c.ContentType();
  Updates out;
  if (type == "application/json") {
    boost::system::error_code ec;
    bj::value v = bj::parse(c.Body(), ec);
    if (ec) return errors::Fail(ErrInvalidBody);
    if (v.is_null()) return out;
    if (!v.is_object()) return errors::Fail(ErrInvalidBody);
    for (const auto& member : v.as_object()) {
      if (!member.value().is_string()) return errors::Fail(ErrInvalidBody);
      out[std::string(member.key())] = std::string(member.value().as_string());
    }
    return out;
  }
  if (type == "application/x-www-form-urlencoded") {
    for (auto& [k, v] : http::ParseQuery(c.Body())) out[std::move(k)] = std::move(v);
    return out;
  }
  if (type == "multipart/form-data") {
    auto fields = http::ParseMultipartForm(c.Body(), c.Get("Content-Type"));
    if (!fields) return errors::Fail(ErrInvalidBody);
    for (auto& [k, v] : *fields) out[std::move(k)] = std::move(v);
    return out;
  }
  return errors::Fail(ErrInvalidBody);
}

errors::Error ProductDescriptionHandler::GetProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kRowQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  auto p = srv_->GetProductDescription((*ids)[0], (*ids)[1], (*ids)[2]);
  if (!p) return SendError(c, p.error());
  return sendRecord(c, *p);
}

errors::Error ProductDescriptionHandler::SaveProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kRowQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  auto updates = bindUpdates(c);
  if (!updates) return SendError(c, updates.error());
  if (errors::Error err = srv_->SaveProductDescription((*ids)[0], (*ids)[1], (*ids)[2], *updates))
    return SendError(c, err);
  json::Writer w(128);
  w.BeginObject().Field("message", i18n::T_(c, kSavedMessage)).EndObject();
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

errors::Error ProductDescriptionHandler::TranslateProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kTranslateQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  auto p = srv_->TranslateProductDescription((*ids)[0], (*ids)[1], (*ids)[2], (*ids)[3]);
  if (!p) return SendError(c, p.error());
  return sendRecord(c, *p);
}

http::Group ProductDescriptionHandlerRoutes(http::Group router, const config::Config& cfg) {
  auto h = std::make_shared<ProductDescriptionHandler>(productDescriptionService::New(cfg));
  router.Get("/get-product-description", [h](http::Ctx& c) { return h->GetProductDescription(c); });
  router.Post("/save-product-description", [h](http::Ctx& c) { return h->SaveProductDescription(c); });
  router.Get("/translate-product-description", [h](http::Ctx& c) { return h->TranslateProductDescription(c); });
  return router;
}

}  // namespace restricted
