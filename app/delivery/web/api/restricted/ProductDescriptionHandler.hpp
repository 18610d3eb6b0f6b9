// Restricted routes of product descriptions: read, save and translate one product's texts in one
// shop language. They run behind the access guard, whose "userID" request value they require.
#pragma once

#include <cstdint>
#include <memory>

#include "app/config/Config.hpp"
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"
#include "http/App.hpp"

namespace restricted {

class ProductDescriptionHandler {
 public:
  explicit ProductDescriptionHandler(std::shared_ptr<productDescriptionService::ProductDescriptionService> srv)
      : srv_(std::move(srv)) {}

  errors::Error GetProductDescription(http::Ctx& c) const;
  errors::Error SaveProductDescription(http::Ctx& c) const;
  errors::Error TranslateProductDescription(http::Ctx& c) const;

 private:
  std::shared_ptr<productDescriptionService::ProductDescriptionService> srv_;
};

// Makes the service and the handler and registers the three routes on router (the group
// /api/v1/restricted/product-description); gives the group back.
http::Group ProductDescriptionHandlerRoutes(http::Group router, const config::Config& cfg);

// The body of a save, read by the rules of every body (http::Body): its fields by their names as
// written, a later one winning. A body that cannot be read, or a JSON value that is not a text
// (null included), is ErrInvalidBody; a JSON body null or an empty form gives no fields.
errors::Result<productDescriptionService::Updates> bindUpdates(const http::Ctx& c);

}  // namespace restricted
