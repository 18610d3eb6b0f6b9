// Restricted routes of product descriptions: read, save and translate one product's texts in one
// shop language. They run behind the access guard, whose "userID" request value they require.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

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

// A query identifier: a decimal integer with an optional sign within the signed 64-bit range,
// taken as unsigned; nothing when it is missing, empty or malformed.
std::optional<uint64_t> parseID(std::string_view text);

// The body of a save: a JSON object of texts (null: none), or a URL-encoded or multipart form.
// Any other content type, malformed JSON or a value that is not a text is ErrInvalidBody.
errors::Result<productDescriptionService::Updates> bindUpdates(const http::Ctx& c);

}  // namespace restricted
