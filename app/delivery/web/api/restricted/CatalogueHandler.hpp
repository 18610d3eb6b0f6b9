// Restricted routes of the catalogue: the product list with each language's state, a row's
// revisions and their restore, and the creation of a language's row. Behind the access guard.
#pragma once

#include <memory>

#include "app/service/catalogueService/CatalogueService.hpp"
#include "http/App.hpp"

namespace http {
class Ctx;
}
namespace model {
struct ProductDescription;
}

namespace restricted {

class CatalogueHandler {
 public:
  explicit CatalogueHandler(std::shared_ptr<catalogueService::CatalogueService> srv) : srv_(std::move(srv)) {}

  errors::Error ListProducts(http::Ctx& c) const;
  errors::Error Revisions(http::Ctx& c) const;
  errors::Error RestoreRevision(http::Ctx& c) const;
  errors::Error CreateProductLanguage(http::Ctx& c) const;

 private:
  std::shared_ptr<catalogueService::CatalogueService> srv_;
};

// Brings the catalogue's tables in line, makes the service and the handler, and registers
// GET /products on restricted and the other three routes on productDescription.
void CatalogueHandlerRoutes(http::Group restricted, http::Group productDescription);

// The answer to the catalogue's own errors (a conflict is 409 with the row's current texts in
// "items"); any other error as the error catalogue says.
errors::Error SendCatalogueError(http::Ctx& c, const errors::Error& err, const model::ProductDescription* current);

// sourceLangID (a positive id, or absent) and sourceDigest (only with it) of a save's query; false
// when they are malformed.
bool BindSaveSource(const http::Ctx& c, uint64_t& langID, std::string& digest);

// {"items": the row} with its version in the ETag header, status 200 unless given.
errors::Error SendVersionedRecord(http::Ctx& c, const model::ProductDescription& p, int status = 200);

}  // namespace restricted
