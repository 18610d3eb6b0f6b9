// The product-description service: reading and saving one row of the shop's ps_product_lang, and
// translating its texts through the language model without disturbing their markup.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/Config.hpp"
#include "app/model/ProductDescription.hpp"
#include "errors/Error.hpp"
#include "openai/Responses.hpp"
#include "sql/Pool.hpp"

namespace productDescriptionService {

// The model every translation asks.
inline constexpr std::string_view kTranslationModel = "gpt-4.1-mini";

// Field names (the columns) and their new texts.
using Updates = std::map<std::string, std::string>;

// The eight fields a save may write and a translation translates, in the prompt's order.
struct Field {
  std::string_view column;
  std::string model::ProductDescription::*member;
  std::string_view tag;  // wraps the field in the prompt and in the answer
  bool markup;           // checked before a save; plain text otherwise
};
std::span<const Field> Fields();
// The field of the column name (exact), or null.
const Field* FindField(std::string_view column);

// What one call of the model made of some fields of a row.
struct Translated {
  Updates texts;  // column -> translated text, merged back into its stored markup
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
};

// What a save through our routes carries beside its texts: who saves, the version it was made
// over (an If-Match value) and, for a translation, its source language and that source's digest.
struct SaveContext {
  uint64_t CustomerID = 0;
  std::optional<std::string> IfMatch;
  uint64_t SourceLangID = 0;
  std::string SourceDigest;
};

class ProductDescriptionService {
 public:
  ProductDescriptionService(std::shared_ptr<sql::Pool> db, openai::Client client);

  // The row of the three ids; no row, or a failed read, is "database error: ..." around the cause
  // (sql::ErrNoRows for a missing row).
  errors::Result<model::ProductDescription> GetProductDescription(uint64_t productID, uint64_t productShopID,
                                                                  uint64_t productLangID) const;
  // Sets exactly the named columns of the row; a missing row is made with them and every other
  // text empty (an empty save makes it empty), in one statement. Before anything is written it
  // refuses a name outside the eight updatable fields (ErrBadField), markup that is not
  // well-formed (ErrInvalidXHTML) and a text longer than its column (ErrBadField). A failed write
  // is "database error: ..." around the cause. Every save first keeps the row's previous texts as
  // a revision, in the transaction of the write; a stale ctx.IfMatch is
  // catalogueService::ErrVersionConflict and writes nothing.
  errors::Error SaveProductDescription(uint64_t productID, uint64_t productShopID, uint64_t productLangID,
                                       const Updates& updates, const SaveContext& ctx = {}) const;
  // The source language's row with its eight translatable texts translated by the model into the
  // target language; lang_id stays the source's, and nothing is written. Stored markup that is
  // not well-formed is ErrInvalidXHTML before the model is asked. The model's failure is
  // ErrOpenAIResponseFail, an answer that breaks the format ErrOpenAIBadOutput.
  errors::Result<model::ProductDescription> TranslateProductDescription(uint64_t productID, uint64_t productShopID,
                                                                        uint64_t productFromLangID,
                                                                        uint64_t productToLangID,
                                                                        std::string* sourceDigest = nullptr) const;
  // One call of the model over the given fields of source (in the prompt's order whatever the
  // order given), into the language isoCode; the same prompt, reduction, merge and errors as
  // TranslateProductDescription, which is this over all eight fields.
  errors::Result<Translated> TranslateFields(const model::ProductDescription& source, std::string_view isoCode,
                                             const std::vector<const Field*>& fields) const;

 private:
  std::shared_ptr<sql::Pool> db_;
  openai::Client client_;
};

// The service over the process-wide database handle, with a client of the model made from the
// settings (OPENAI_API_KEY, OPENAI_BASE_URL, SSL_CERT_FILE).
std::shared_ptr<ProductDescriptionService> New(const config::Config& cfg);

// The same with a client told of the model's refusals (see openai::Options::refused).
std::shared_ptr<ProductDescriptionService> New(const config::Config& cfg,
                                               std::function<void(std::chrono::steady_clock::duration)> refused);

// The prompt for translating p into the language isoCode, before its markup is reduced.
std::string buildPrompt(const model::ProductDescription& p, std::string_view isoCode);
// The same over some of the fields only, in the prompt's order.
std::string buildPrompt(const model::ProductDescription& p, std::string_view isoCode,
                        const std::vector<const Field*>& fields);

}  // namespace productDescriptionService
