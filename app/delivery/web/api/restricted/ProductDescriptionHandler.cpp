// Product-description handlers: check the signed-in user, parse the query (and the body of a
// save), call one service operation, answer the record, a message, or the catalogue's error.
#include "app/delivery/web/api/restricted/ProductDescriptionHandler.hpp"

#include <array>
#include <optional>

#include "app/delivery/web/api/restricted/CatalogueHandler.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "http/Body.hpp"
#include "http/ID.hpp"
#include "json/Writer.hpp"

namespace restricted {

namespace {

using productDescriptionService::Updates;
using responseErrors::ErrBadAttribute;
using responseErrors::ErrInvalidBody;
using responseErrors::SendError;

// The access guard's request value.
constexpr std::string_view kUserID = "userID";
constexpr std::string_view kSavedMessage = "product_description.successfully_updated_fields";

// Looks only at whether the guard left a user id of type uint64_t. The handlers answer a missing
// one with ErrInvalidBody before they parse any query.
bool signedIn(const http::Ctx& c) { return c.LocalAs<uint64_t>(kUserID) != nullptr; }

// The named query identifiers in their order, used as unsigned; nothing at the first that is
// missing, empty, malformed or out of the signed range.
template <size_t N>
std::optional<std::array<uint64_t, N>> queryIDs(const http::Ctx& c, const std::array<std::string_view, N>& names) {
  // N comes from the list of names, so position i in the result belongs to names[i]. The callers
  // pick ids by index, and since all are uint64_t a wrong order would still compile.
  std::array<uint64_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    http::ID id = http::ParseID(c.Query(names[i]));
    if (!id.ok()) return std::nullopt;
    out[i] = id.asUnsigned();
  }
  return out;
}

// The order is a contract: indexes 0, 1 and 2 are handed to the service as product, shop and
// language.
constexpr std::array<std::string_view, 3> kRowQuery = {"productID", "productShopID", "productLangID"};
constexpr std::array<std::string_view, 4> kTranslateQuery = {"productID", "productShopID", "productFromLangID",
                                                             "productToLangID"};

errors::Error sendRecord(http::Ctx& c, const model::ProductDescription& p) {
  size_t size = 512;
  // Estimates the output from the texts' lengths plus an eighth for escaping: a text of 8000 bytes
  // adds 8000 + 1000 = 9000 to the base of 512.
  for (const auto& col : model::TextColumns()) size += (p.*col.field).size() + (p.*col.field).size() / 8;
  json::Writer w(size);
  model::ToJson(w, p);
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

// Who saves, the If-Match version and a translation's source; a malformed source is
// ErrBadAttribute. Read after the route's own inputs, so that their answers come first.
errors::Error bindSaveContext(const http::Ctx& c, productDescriptionService::SaveContext& ctx) {
  if (const uint64_t* user = c.LocalAs<uint64_t>(kUserID)) ctx.CustomerID = *user;
  // An empty header value leaves IfMatch as the context was made, so the service can tell a save
  // without a version from one with a version.
  if (std::string_view ifMatch = c.Get("If-Match"); !ifMatch.empty()) ctx.IfMatch = std::string(ifMatch);
  if (!BindSaveSource(c, ctx.SourceLangID, ctx.SourceDigest)) return ErrBadAttribute;
  return {};
}

}  // namespace

errors::Result<Updates> bindUpdates(const http::Ctx& c) {
  http::Body body;
  // Read gives an error that tests true on failure, so whatever the cause the caller sees
  // ErrInvalidBody.
  if (body.Read(c)) return errors::Fail(ErrInvalidBody);
  Updates out;
  for (const http::Body::Field& f : body.Fields()) {
    // One field that is not text refuses the whole body; the fields gathered before it are
    // dropped, so no partial set reaches the service.
    if (f.kind != http::Body::Kind::Text) return errors::Fail(ErrInvalidBody);
    // With title=A followed by title=B the map ends with B; a plain insert would keep A.
    out.insert_or_assign(std::string(f.name), std::string(f.text));
  }
  return out;
}

errors::Error ProductDescriptionHandler::GetProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kRowQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  auto p = srv_->GetProductDescription((*ids)[0], (*ids)[1], (*ids)[2]);
  if (!p) return SendError(c, p.error());
  // The tag is computed from the same record that is sent, so header and body agree. It has to be
  // set before sendRecord sends the answer.
  c.Set("ETag", catalogueService::ETagOf(*p));
  return sendRecord(c, *p);
}

errors::Error ProductDescriptionHandler::SaveProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kRowQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  auto updates = bindUpdates(c);
  if (!updates) return SendError(c, updates.error());
  productDescriptionService::SaveContext ctx;
  if (errors::Error err = bindSaveContext(c, ctx)) return SendError(c, err);
  if (errors::Error err = srv_->SaveProductDescription((*ids)[0], (*ids)[1], (*ids)[2], *updates, ctx)) {
    // Only a version conflict is answered with the row's current texts; every other error goes out
    // as it is.
    if (!errors::Is(err, catalogueService::ErrVersionConflict)) return SendError(c, err);
    // Read after the refused save, to show the client what it conflicts with. If this read fails
    // too, the conflict is still answered, with a null row.
    auto current = srv_->GetProductDescription((*ids)[0], (*ids)[1], (*ids)[2]);
    return SendCatalogueError(c, err, current ? &*current : nullptr);
  }
  // The save returns no record, so the new tag needs another read. A failure here only leaves the
  // ETag out: the save has succeeded and is answered with 200.
  if (auto saved = srv_->GetProductDescription((*ids)[0], (*ids)[1], (*ids)[2]))
    c.Set("ETag", catalogueService::ETagOf(*saved));
  json::Writer w(128);
  w.BeginObject().Field("message", i18n::T_(c, kSavedMessage)).EndObject();
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

errors::Error ProductDescriptionHandler::TranslateProductDescription(http::Ctx& c) const {
  if (!signedIn(c)) return SendError(c, ErrInvalidBody);
  auto ids = queryIDs(c, kTranslateQuery);
  if (!ids) return SendError(c, ErrBadAttribute);
  // Filled by the service through the pointer and sent as a header, which keeps the body in the
  // same shape as a plain read.
  std::string sourceDigest;
  auto p = srv_->TranslateProductDescription((*ids)[0], (*ids)[1], (*ids)[2], (*ids)[3], &sourceDigest);
  if (!p) return SendError(c, p.error());
  c.Set("X-Source-Digest", sourceDigest);
  return sendRecord(c, *p);
}

http::Group ProductDescriptionHandlerRoutes(http::Group router, const config::Config& cfg) {
  // Each route's lambda holds its own copy of the shared pointer, so the handler lives on after
  // this function returns.
  auto h = std::make_shared<ProductDescriptionHandler>(productDescriptionService::New(cfg));
  router.Get("/get-product-description", [h](http::Ctx& c) { return h->GetProductDescription(c); });
  router.Post("/save-product-description", [h](http::Ctx& c) { return h->SaveProductDescription(c); });
  router.Get("/translate-product-description", [h](http::Ctx& c) { return h->TranslateProductDescription(c); });
  return router;
}

}  // namespace restricted
