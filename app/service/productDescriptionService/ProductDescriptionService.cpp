// Storage of product descriptions in the shop's table and their translation by the model.
#include "app/service/productDescriptionService/ProductDescriptionService.hpp"

#include <span>

#include "app/db/Db.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/service/productDescriptionService/Markup.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"

namespace productDescriptionService {

namespace {

using model::ProductDescription;
using responseErrors::ErrBadField;
using responseErrors::ErrInvalidXHTML;
using responseErrors::ErrOpenAIBadOutput;
using responseErrors::ErrOpenAIResponseFail;

// The fields a save may write and a translation translates, in the prompt's order. Markup fields
// are checked before a save; the others are plain text.
struct Field {
  std::string_view column;
  std::string ProductDescription::*member;
  std::string_view tag;  // wraps the field in the prompt and in the answer
  bool markup;
};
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

constexpr std::string_view kKeyCondition = " WHERE `id_product` = ? AND `id_shop` = ? AND `id_lang` = ?";

std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

std::string columnList() {
  std::string out = "`id_product`, `id_shop`, `id_lang`";
  for (const auto& c : model::TextColumns()) out += ", " + quoted(c.name);
  return out;
}

const std::string& selectStatement() {
  static const std::string sql = "SELECT " + columnList() + " FROM " + quoted(ProductDescription::TableName()) +
                                 std::string(kKeyCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

const std::string& insertStatement() {
  static const std::string sql = [] {
    std::string marks = "?, ?, ?";
    for (size_t i = 0; i < model::TextColumns().size(); ++i) marks += ", ?";
    return "INSERT INTO " + quoted(ProductDescription::TableName()) + " (" + columnList() + ") VALUES (" + marks + ")";
  }();
  return sql;
}

std::vector<sql::Value> keyArgs(uint64_t productID, uint64_t shopID, uint64_t langID) {
  return {sql::Value(productID), sql::Value(shopID), sql::Value(langID)};
}

ProductDescription fromRow(const sql::Rows& rows) {
  sql::RowView r(rows, 0);
  ProductDescription p;
  p.ProductID = r.Uint("id_product");
  p.ShopID = r.Uint("id_shop");
  p.LangID = r.Uint("id_lang");
  for (const auto& c : model::TextColumns()) p.*c.field = r.Text(c.name);
  return p;
}

const Field* updatable(std::string_view name) {
  for (const Field& f : kFields)
    if (f.column == name) return &f;
  return nullptr;
}

errors::Error databaseError(const errors::Error& err) { return errors::Errorf("database error: {}", err); }

}  // namespace

ProductDescriptionService::ProductDescriptionService(std::shared_ptr<sql::Pool> db, openai::Client client)
    : db_(std::move(db)), client_(std::move(client)) {}

std::shared_ptr<ProductDescriptionService> New(const config::Config& cfg) {
  openai::Options opts;
  opts.apiKey = cfg.OpenAI.APIKey;
  opts.baseURL = cfg.OpenAI.BaseURL;
  opts.caFile = cfg.TLS.CertFile;
  opts.attemptTimeout = cfg.OpenAI.AttemptTimeout.count() > 0
                            ? std::chrono::ceil<std::chrono::milliseconds>(cfg.OpenAI.AttemptTimeout)
                            : std::chrono::milliseconds(0);
  return std::make_shared<ProductDescriptionService>(db::DB, openai::Client(std::move(opts)));
}

errors::Result<ProductDescription> ProductDescriptionService::GetProductDescription(uint64_t productID,
                                                                                    uint64_t productShopID,
                                                                                    uint64_t productLangID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  auto rows = db_->QueryRow(selectStatement(), keyArgs(productID, productShopID, productLangID));
  if (!rows) return errors::Fail(databaseError(rows.error()));
  return fromRow(*rows);
}

errors::Error ProductDescriptionService::SaveProductDescription(uint64_t productID, uint64_t productShopID,
                                                                uint64_t productLangID, const Updates& updates) const {
  for (const auto& [name, text] : updates)
    if (!updatable(name)) return ErrBadField;
  for (const Field& f : kFields) {
    if (!f.markup) continue;
    auto it = updates.find(std::string(f.column));
    if (it != updates.end() && !isValidXHTML(it->second)) return ErrInvalidXHTML;
  }
  if (!db_) return databaseError(errors::New("no database handle"));

  auto existing = db_->QueryRow(selectStatement(), keyArgs(productID, productShopID, productLangID));
  if (!existing && errors::Is(existing.error(), sql::ErrNoRows)) {
    std::vector<sql::Value> args = keyArgs(productID, productShopID, productLangID);
    args.resize(args.size() + model::TextColumns().size(), sql::Value(std::string()));
    if (auto inserted = db_->Exec(insertStatement(), args); !inserted) return databaseError(inserted.error());
  } else if (!existing) {
    return databaseError(existing.error());
  }
  if (updates.empty()) return {};

  // Column names come from our own table, never from the request.
  std::string sql = "UPDATE " + quoted(ProductDescription::TableName()) + " SET ";
  std::vector<sql::Value> args;
  for (const Field& f : kFields) {
    auto it = updates.find(std::string(f.column));
    if (it == updates.end()) continue;
    if (!args.empty()) sql += ", ";
    sql += quoted(f.column) + " = ?";
    args.emplace_back(it->second);
  }
  sql += kKeyCondition;
  for (auto& v : keyArgs(productID, productShopID, productLangID)) args.push_back(std::move(v));
  if (auto updated = db_->Exec(sql, args); !updated) return databaseError(updated.error());
  return {};
}

std::string buildPrompt(const ProductDescription& p, std::string_view isoCode) {
  std::string out;
  for (const Field& f : kFields) {
    out += &f == kFields ? "Translate to " : "\n\nRemember: translate to ";
    out.append(isoCode).append(" without changing the html structure.\n\n");
    out.append("<").append(f.tag).append(">");
    // Plain text is not markup: escaped, a "&" in a name cannot break the prompt.
    out += f.markup ? p.*f.member : escapePlainText(p.*f.member);
    out.append("</").append(f.tag).append(">");
  }
  return out;
}

errors::Result<ProductDescription> ProductDescriptionService::TranslateProductDescription(
    uint64_t productID, uint64_t productShopID, uint64_t productFromLangID, uint64_t productToLangID) const {
  auto source = GetProductDescription(productID, productShopID, productFromLangID);
  if (!source) return errors::Fail(source.error());
  if (!langsService::LangSrv) return errors::Fail(errors::New("no language service"));
  auto target = langsService::LangSrv->GetLanguageById(productToLangID);
  if (!target) return errors::Fail(target.error());

  std::string prompt = cleanForPrompt(buildPrompt(*source, target->ISOCode));
  auto answer = client_.CreateResponse(kTranslationModel, prompt);
  if (!answer) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIResponseFail, answer.error()));
  if (answer->status != "completed")
    return errors::Fail(errors::Errorf("{}: status {:?}", ErrOpenAIResponseFail, answer->status));

  ProductDescription out = *source;
  for (const Field& f : kFields) {
    const std::string& stored = (*source).*f.member;
    auto merged = resolveResponse(f.markup ? stored : escapePlainText(stored), answer->outputText, f.tag);
    if (!merged) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIBadOutput, f.tag));
    if (f.markup) {
      out.*f.member = std::move(*merged);
      continue;
    }
    auto plain = unescapePlainText(*merged);
    if (!plain) return errors::Fail(errors::Errorf("{}: {}", ErrOpenAIBadOutput, f.tag));
    out.*f.member = std::move(*plain);
  }
  return out;
}

}  // namespace productDescriptionService
