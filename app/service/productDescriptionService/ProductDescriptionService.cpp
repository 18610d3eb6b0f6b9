// Storage of product descriptions in the shop's table and their translation by the model.
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"

#include <algorithm>

#include "app/db/Db.hpp"
#include "app/metrics/Metrics.hpp"
#include "app/repo/ProductDescriptionRepo.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/service/productDescriptionService/FieldLimits.hpp"
#include "app/service/productDescriptionService/Markup.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "sql/Tx.hpp"

namespace productDescriptionService {

namespace {

using model::ProductDescription;
using responseErrors::ErrBadField;
using responseErrors::ErrInvalidXHTML;
using responseErrors::ErrOpenAIBadOutput;
using responseErrors::ErrOpenAIResponseFail;

// Reads and saves a product's texts in one language and has the model translate them. The table
// below drives it: validation, saving, the prompt and the splitting of the answer all walk it, so
// its order is the prompt's order and its tags must be the same on both sides of the model call. A
// translation reads the source row, builds and reduces the prompt, sends it, then cuts each field
// out of the answer by its tag and merges it into the stored text. Nothing is written on that
// path; a save is a separate call that validates first and then writes in a transaction.
constexpr Field kFields[] = {
    {"description", &ProductDescription::Description, "translation_of_product_description", true},
    {"description_short", &ProductDescription::DescriptionShort, "translation_of_product_short_description", true},
    {"meta_description", &ProductDescription::MetaDescription, "translation_of_product_meta_description", false},
    {"meta_title", &ProductDescription::MetaTitle, "translation_of_product_meta_title", false},
    {"name", &ProductDescription::Name, "translation_of_product_name", false},
    {"available_now", &ProductDescription::AvailableNow, "translation_of_display_text_available_now", false},
    {"available_later", &ProductDescription::AvailableLater, "translation_of_display_text_available_later", false},
    {"usage", &ProductDescription::Usage, "translation_of_product_usage", true},
};

// Hands out addresses inside the table, because the selection in buildPrompt and TranslateFields
// compares pointers, not column names. A pointer to a copied Field would match nothing there and
// its field would be skipped.
std::vector<const Field*> allFields() {
  std::vector<const Field*> out;
  for (const Field& f : kFields) out.push_back(&f);
  return out;
}

errors::Error databaseError(const errors::Error& err) { return errors::Errorf("database error: {}", err); }

}  // namespace

std::span<const Field> Fields() { return kFields; }

// The result points into the static table, so it stays valid for the program's life and can go
// straight into a field selection.
const Field* FindField(std::string_view column) {
  for (const Field& f : kFields)
    if (f.column == column) return &f;
  return nullptr;
}

ProductDescriptionService::ProductDescriptionService(std::shared_ptr<sql::Pool> db, openai::Client client)
    : db_(std::move(db)), client_(std::move(client)) {}

std::shared_ptr<ProductDescriptionService> New(const config::Config& cfg) { return New(cfg, nullptr); }

std::shared_ptr<ProductDescriptionService> New(const config::Config& cfg,
                                               std::function<void(std::chrono::steady_clock::duration)> refused) {
  openai::Options opts;
  opts.refused = std::move(refused);
  opts.apiKey = cfg.OpenAI.APIKey;
  opts.baseURL = cfg.OpenAI.BaseURL;
  opts.caFile = cfg.TLS.CertFile;
  opts.observe = [](const openai::CallReport& r) {
    metrics::ObserveCall(metrics::Peer::Model, r.elapsed, r.retries, static_cast<bool>(r.error));
  };
  // Rounded up, so that a positive setting below a millisecond does not become 0: 400 microseconds
  // give 1 ms and 1500 give 2 ms. Zero and negative settings are both passed as 0.
  opts.attemptTimeout = cfg.OpenAI.AttemptTimeout.count() > 0
                            ? std::chrono::ceil<std::chrono::milliseconds>(cfg.OpenAI.AttemptTimeout)
                            : std::chrono::milliseconds(0);
  // The handle is taken from db::DB at this moment, so that must be set before the call. With a
  // null handle the service is still built, and its reads and saves answer "no database handle".
  return std::make_shared<ProductDescriptionService>(db::DB, openai::Client(std::move(opts)));
}

errors::Result<ProductDescription> ProductDescriptionService::GetProductDescription(uint64_t productID,
                                                                                    uint64_t productShopID,
                                                                                    uint64_t productLangID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  auto p = repo::ProductDescriptionRepo(*db_).Find(productID, productShopID, productLangID);
  if (!p) return errors::Fail(databaseError(p.error()));
  return p;
}

errors::Error ProductDescriptionService::SaveProductDescription(uint64_t productID, uint64_t productShopID,
                                                                uint64_t productLangID, const Updates& updates,
                                                                const SaveContext& ctx) const {
  // Unknown names must be refused here, since the later loops go over the table and would drop
  // such a text without a word.
  for (const auto& [name, text] : updates)
    if (!FindField(name)) return ErrBadField;
  for (const Field& f : kFields) {
    if (!f.markup) continue;
    auto it = updates.find(std::string(f.column));
    if (it != updates.end() && !isValidXHTML(it->second)) return ErrInvalidXHTML;
  }
  if (errors::Error err = checkLengths(updates)) return err;
  // Tested after the checks of the input, so that a bad request gets its own error even without a
  // database.
  if (!db_) return databaseError(errors::New("no database handle"));

  // One upsert, so that concurrent first saves of a row cannot collide; in a transaction with the
  // revision it keeps, which a conflict runs again as a whole.
  catalogueService::EnsureTables(db_, false);
  catalogueService::SaveRequest req;
  req.ProductID = productID;
  req.ShopID = productShopID;
  req.LangID = productLangID;
  // Columns missing from updates stay out of the request. A name that is present with an empty
  // text is kept, which is how a text gets cleared.
  for (const Field& f : kFields)
    if (auto it = updates.find(std::string(f.column)); it != updates.end()) req.Texts.emplace(f.column, it->second);
  req.CustomerID = ctx.CustomerID;
  req.IfMatch = ctx.IfMatch;
  req.SourceLangID = ctx.SourceLangID;
  req.SourceDigest = ctx.SourceDigest;
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) { return catalogueService::WriteRow(tx, req); });
  // Handed back without the "database error" wrapping: it answers the caller's IfMatch and is no
  // failure of the database.
  if (errors::Is(err, catalogueService::ErrVersionConflict)) return err;
  if (err) return databaseError(err);
  return {};
}

std::string buildPrompt(const ProductDescription& p, std::string_view isoCode) {
  return buildPrompt(p, isoCode, allFields());
}

// For the plain field name holding "A & B" and the language "de" this gives "Translate to de
// without changing the html structure.", a blank line, then "A &amp; B" inside the field's tag.
// Later fields open with the "Remember" sentence instead. An empty selection gives an empty
// prompt.
std::string buildPrompt(const ProductDescription& p, std::string_view isoCode, const std::vector<const Field*>& fields) {
  std::string out;
  bool first = true;
  for (const Field& f : kFields) {
    if (std::find(fields.begin(), fields.end(), &f) == fields.end()) continue;
    out += first ? "Translate to " : "\n\nRemember: translate to ";
    first = false;
    out.append(isoCode).append(" without changing the html structure.\n\n");
    out.append("<").append(f.tag).append(">");
    // Plain text is not markup: escaped, a "&" in a name cannot break the prompt.
    out += f.markup ? p.*f.member : escapePlainText(p.*f.member);
    out.append("</").append(f.tag).append(">");
  }
  return out;
}

errors::Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(
    uint64_t productID, uint64_t productShopID, uint64_t productFromLangID, uint64_t productToLangID,
    std::string* sourceDigest) const {
  auto source = GetProductDescription(productID, productShopID, productFromLangID);
  if (!source) return errors::Fail(source.error());
  // Taken from the very row that gets translated, so that a later save can name the texts it was
  // made from. It is filled in even when a step below fails.
  if (sourceDigest) *sourceDigest = catalogueService::TranslatedDigest(*source);
  if (!langsService::LangSrv) return errors::Fail(errors::New("no language service"));
  auto target = langsService::LangSrv->GetLanguageById(productToLangID);
  if (!target) return errors::Fail(target.error());
  // Stored markup that is not well-formed can never be merged with any answer: refused before the
  // model is paid for.
  for (const Field& f : kFields)
    if (f.markup && !isValidXHTML((*source).*f.member))
      return errors::Fail(errors::Errorf("{}: stored {}", ErrInvalidXHTML, f.column));

  auto translated = TranslateFields(*source, target->ISOCode, allFields());
  if (!translated) return errors::Fail(translated.error());
  ProductDescription out = *source;
  // The lookup finds each column, because TranslateFields either delivers all the fields asked for
  // or fails.
  for (const Field& f : kFields) out.*f.member = std::move(translated->texts[std::string(f.column)]);
  return out;
}

errors::Result<Translated> ProductDescriptionService::TranslateFields(const ProductDescription& source,
                                                                     std::string_view isoCode,
                                                                     const std::vector<const Field*>& fields) const {
  // The reduction runs over the finished prompt: the instructions survive as text and the wrapping
  // tags as elements. The markup fields of source must be well-formed, because the reduction stops
  // at the first tokenizer error and would cut off the rest of the prompt.
  std::string prompt = cleanForPrompt(buildPrompt(source, isoCode, fields));
  auto answer = client_.CreateResponse(kTranslationModel, prompt);
  if (!answer) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIResponseFail, answer.error()));
  // A response can arrive without being finished, and its text may then end in the middle of a
  // field.
  if (answer->status != "completed")
    return errors::Fail(errors::Errorf("{}: status {:?}", ErrOpenAIResponseFail, answer->status));

  Translated out{{}, answer->inputTokens, answer->outputTokens};
  for (const Field& f : kFields) {
    if (std::find(fields.begin(), fields.end(), &f) == fields.end()) continue;
    const std::string& stored = source.*f.member;
    // A plain text takes the detour through markup so that one merge serves both kinds. A stored
    // "A & B" goes in as "A &amp; B", an answer "C &amp; D" comes out of the merge unchanged, and
    // unescapePlainText turns it into "C & D".
    auto merged = resolveResponse(f.markup ? stored : escapePlainText(stored), answer->outputText, f.tag);
    // One field that cannot be merged fails the whole call, so callers never get a partial set of
    // texts.
    if (!merged) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIBadOutput, f.tag));
    if (f.markup) {
      out.texts[std::string(f.column)] = std::move(*merged);
      continue;
    }
    auto plain = unescapePlainText(*merged);
    if (!plain) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIBadOutput, f.tag));
    out.texts[std::string(f.column)] = std::move(*plain);
  }
  return out;
}

}  // namespace productDescriptionService
