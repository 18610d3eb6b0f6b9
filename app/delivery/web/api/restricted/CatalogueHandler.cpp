// Catalogue handlers: check the signed-in user, parse the query (and the body of a creation),
// call one service operation, answer in the envelope or with the row and its version.
#include "app/delivery/web/api/restricted/CatalogueHandler.hpp"

#include "app/db/Db.hpp"
#include "app/delivery/web/api/restricted/ProductDescriptionHandler.hpp"
#include "app/model/Customer.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "http/Ctx.hpp"
#include "http/ID.hpp"
#include "json/Writer.hpp"

namespace restricted {

namespace {

using catalogueService::ErrLinkRewriteTaken;
using catalogueService::ErrRowExists;
using catalogueService::ErrVersionConflict;
using responseErrors::ErrBadAttribute;
using responseErrors::ErrInvalidBody;
using responseErrors::SendError;

constexpr uint64_t kDefaultPerPage = 50;
// A larger per_page is refused, not cut down: 200 passes, 201 is an error.
constexpr uint64_t kMaxPerPage = 200;

// Null when the request carries no user ID. The pointer leads into the request's own locals, so it
// must not be kept beyond the request.
const uint64_t* userID(const http::Ctx& c) { return c.LocalAs<uint64_t>("userID"); }

// A positive identifier in the query; nothing when absent, else false when it is no such number.
std::optional<bool> optionalID(const http::Ctx& c, std::string_view name, uint64_t& out) {
  // A parameter that is present but empty, such as "page=", counts as absent.
  if (!c.HasQuery(name) || c.Query(name).empty()) return std::nullopt;
  http::ID id = http::ParseID(c.Query(name));
  // Zero is refused along with negative and malformed numbers, which leaves 0 free to mean "not
  // given" in the callers. The output is written only on success.
  if (!id.ok() || id.value <= 0) return false;
  out = id.asUnsigned();
  return true;
}

// Absent and invalid are both false here, so the caller cannot tell them apart and answers both
// with the same error.
bool requiredID(const http::Ctx& c, std::string_view name, uint64_t& out) {
  auto got = optionalID(c, name, out);
  return got && *got;
}

// An absent parameter passes and leaves the output untouched, so its starting value is the
// default: without "page", page stays 1.
bool allowedID(const http::Ctx& c, std::string_view name, uint64_t& out) {
  auto got = optionalID(c, name, out);
  return !got || *got;
}

// Driven by the column table, so a column added there appears in the revisions' answer without a
// change here.
void writeTexts(json::Writer& w, const model::ProductDescription& p) {
  w.BeginObject();
  for (const auto& col : model::TextColumns()) w.Field(col.name, p.*col.field);
  w.EndObject();
}

// The source of a translation saved or created: sourceLangID and sourceDigest of the query.
bool bindSource(const http::Ctx& c, uint64_t& langID, std::string& digest) {
  if (!allowedID(c, "sourceLangID", langID)) return false;
  digest = c.Query("sourceDigest");
  // A digest says nothing without the language it was taken from, so it is refused alone. A
  // language without a digest is accepted.
  if (!digest.empty() && langID == 0) return false;
  if (digest.size() > 64) return false;
  return true;
}

}  // namespace

bool BindSaveSource(const http::Ctx& c, uint64_t& langID, std::string& digest) { return bindSource(c, langID, digest); }

errors::Error SendVersionedRecord(http::Ctx& c, const model::ProductDescription& p, int status) {
  size_t size = 512;
  // Room for each text plus an eighth for escaping: a single text of 800 bytes adds 900 to the
  // 512.
  for (const auto& col : model::TextColumns()) size += (p.*col.field).size() + (p.*col.field).size() / 8;
  json::Writer w(size);
  w.BeginObject().Key("items");
  model::ToJson(w, p);
  w.EndObject();
  // Computed from the same row as the body, so the version always belongs to the texts sent with
  // it.
  c.Set("ETag", catalogueService::ETagOf(p));
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

// Three errors of the catalogue service become a 409 with a translated message; the rest go
// through SendError. The errors are recognised with errors::Is, and a new kind of conflict needs
// its own line and text key.
errors::Error SendCatalogueError(http::Ctx& c, const errors::Error& err, const model::ProductDescription* current) {
  const char* key = nullptr;
  int status = 409;
  if (errors::Is(err, ErrVersionConflict)) key = "error.err_version_conflict";
  if (errors::Is(err, ErrRowExists)) key = "error.err_row_exists";
  if (errors::Is(err, ErrLinkRewriteTaken)) key = "error.err_link_rewrite_taken";
  if (!key) return SendError(c, err);
  json::Writer w(1024);
  w.BeginObject().Field("message", i18n::T_(c, key));
  // With the current row and its ETag in the answer, the client can compare and try again without
  // another read.
  if (current) {
    w.Key("items");
    model::ToJson(w, *current);
    c.Set("ETag", catalogueService::ETagOf(*current));
  }
  w.EndObject();
  c.Status(status);
  return c.SendJSON(std::move(w).str());
}

errors::Error CatalogueHandler::ListProducts(http::Ctx& c) const {
  if (!userID(c)) return SendError(c, ErrInvalidBody);
  catalogueService::ProductQuery q;
  uint64_t langID = 0, page = 1, perPage = kDefaultPerPage;
  // The checks stop at the first bad parameter, and all of them give the same error. The limits on
  // page and per_page keep their product at or below 429,496,729,600, far inside 64 bits.
  if (!requiredID(c, "shop_id", q.ShopID) || !allowedID(c, "lang_id", langID) ||
      !allowedID(c, "missing_in", q.MissingIn) || !allowedID(c, "present_in", q.PresentIn) ||
      !allowedID(c, "outdated_in", q.OutdatedIn) || !allowedID(c, "page", page) ||
      !allowedID(c, "per_page", perPage) || perPage > kMaxPerPage || page > (1ull << 31))
    return SendError(c, ErrBadAttribute);
  q.Q = c.Query("q");
  auto listed = srv_->ListProducts(q, langID, page, perPage);
  if (!listed) return SendError(c, listed.error());
  // An estimate that takes the first item's number of languages for all: 50 items with 4 languages
  // give 256 + 50 * (160 + 192) = 17,856. The inner test is needed because Items[0] would be read
  // even for an empty page.
  size_t size = 256 + listed->Items.size() * (160 + 48 * (listed->Items.empty() ? 0 : listed->Items[0].Languages.size()));
  json::Writer w(size);
  w.BeginObject().Key("items").BeginArray();
  for (const auto& item : listed->Items) {
    w.BeginObject()
        .Field("product_id", item.ProductID)
        .Field("shop_id", item.ShopID)
        .Field("name", item.Name)
        .Field("name_lang_id", item.NameLangID)
        .Key("languages")
        .BeginArray();
    for (const auto& l : item.Languages)
      w.BeginObject()
          .Field("lang_id", l.LangID)
          .Field("iso_code", l.ISOCode)
          .Field("state", catalogueService::StateName(l.State))
          .EndObject();
    w.EndArray().EndObject();
  }
  // The count is the one the service reports, not the number of items written above.
  w.EndArray().Field("count", listed->Count).EndObject();
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

errors::Error CatalogueHandler::Revisions(http::Ctx& c) const {
  if (!userID(c)) return SendError(c, ErrInvalidBody);
  uint64_t productID = 0, shopID = 0, langID = 0;
  if (!requiredID(c, "productID", productID) || !requiredID(c, "productShopID", shopID) ||
      !requiredID(c, "productLangID", langID))
    return SendError(c, ErrBadAttribute);
  auto list = srv_->Revisions(productID, shopID, langID);
  if (!list) return SendError(c, list.error());
  // Adds up the texts of all revisions first, since each entry carries the full set of text
  // columns and not just a difference.
  size_t size = 256;
  for (const auto& r : *list)
    for (const auto& col : model::TextColumns()) size += (r.Texts.*col.field).size() + 24;
  json::Writer w(size);
  w.BeginObject().Key("items").BeginArray();
  for (const auto& r : *list) {
    w.BeginObject()
        .Field("revision_id", r.ID)
        .Field("created_at", r.CreatedAt)
        .Field("customer_id", r.CustomerID)
        .Field("customer_email", r.CustomerEmail)
        .Field("route", r.Route)
        .Key("texts");
    writeTexts(w, r.Texts);
    w.EndObject();
  }
  // Unlike in ListProducts, the count here is simply the number of revisions in this answer.
  w.EndArray().Field("count", static_cast<uint64_t>(list->size())).EndObject();
  c.Status(200);
  return c.SendJSON(std::move(w).str());
}

errors::Error CatalogueHandler::RestoreRevision(http::Ctx& c) const {
  const uint64_t* user = userID(c);
  if (!user) return SendError(c, ErrInvalidBody);
  uint64_t revisionID = 0;
  if (!requiredID(c, "revisionID", revisionID)) return SendError(c, ErrBadAttribute);
  // The user's ID goes along with the revision's, so the service knows who restored it. The answer
  // is the row as restored, with its ETag.
  auto restored = srv_->RestoreRevision(revisionID, *user);
  if (!restored) return SendError(c, restored.error());
  return SendVersionedRecord(c, *restored);
}

errors::Error CatalogueHandler::CreateProductLanguage(http::Ctx& c) const {
  const uint64_t* user = userID(c);
  if (!user) return SendError(c, ErrInvalidBody);
  catalogueService::SaveRequest r;
  // The whole query is checked before the body is read, so a bad identifier is reported ahead of a
  // bad body.
  if (!requiredID(c, "productID", r.ProductID) || !requiredID(c, "productShopID", r.ShopID) ||
      !requiredID(c, "productLangID", r.LangID) || !bindSource(c, r.SourceLangID, r.SourceDigest))
    return SendError(c, ErrBadAttribute);
  auto body = bindUpdates(c);
  if (!body) return SendError(c, body.error());
  r.Texts = std::move(*body);
  // The author and the route are set here, from the signed-in user and a constant, and not from
  // the query or the body.
  r.CustomerID = *user;
  r.Route = catalogueService::kRouteCreate;
  auto created = srv_->CreateLanguageRow(r);
  // No current row is passed, so a conflict is answered with the message alone, without "items" or
  // an ETag.
  if (!created) return SendCatalogueError(c, created.error(), nullptr);
  return SendVersionedRecord(c, *created, 201);
}

void CatalogueHandlerRoutes(http::Group restricted, http::Group productDescription) {
  // Runs before the service is made and the routes are registered, so no request can reach these
  // handlers ahead of it.
  catalogueService::EnsureTables(db::DB, /*atStart=*/true);
  auto h = std::make_shared<CatalogueHandler>(std::make_shared<catalogueService::CatalogueService>(db::DB));
  restricted.Get("/products", [h](http::Ctx& c) { return h->ListProducts(c); });
  productDescription.Get("/revisions", [h](http::Ctx& c) { return h->Revisions(c); });
  productDescription.Post("/restore-revision", [h](http::Ctx& c) { return h->RestoreRevision(c); });
  productDescription.Post("/create-product-language", [h](http::Ctx& c) { return h->CreateProductLanguage(c); });
}

}  // namespace restricted
