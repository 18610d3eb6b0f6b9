// The catalogue beside the shop's product texts: every save through our routes keeps the texts it
// replaces as a revision and records a translation's source in the same transaction; the product
// list with each live language's state; revisions listed and restored; a language's row created.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ProductRevision.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"
#include "sql/Tx.hpp"

namespace catalogueService {

// Column names to their new texts.
using Fields = std::map<std::string, std::string>;

// The route names a revision carries.
inline constexpr std::string_view kRouteSave = "save";
inline constexpr std::string_view kRouteCreate = "create";
inline constexpr std::string_view kRouteRestore = "restore";
inline constexpr std::string_view kRouteApprove = "approve";

// One save of one row through our routes.
struct SaveRequest {
  uint64_t ProductID = 0;
  uint64_t ShopID = 0;
  uint64_t LangID = 0;
  Fields Texts;                        // the columns written; any of the table's twelve text columns
  uint64_t CustomerID = 0;             // who saves (kept with the revision)
  std::string Route{kRouteSave};
  std::optional<std::string> IfMatch;  // an If-Match value: the save goes only over that version
  uint64_t SourceLangID = 0;           // > 0: the texts are a translation from that language
  std::string SourceDigest;            // its TranslatedDigest as translated; empty: the current one
};

// Which products a list or a walk over ids takes; zero and empty place no condition.
struct ProductQuery {
  uint64_t ShopID = 0;
  std::string Q;  // part of a name in any language (case and accents aside), or an exact id
  uint64_t MissingIn = 0;
  uint64_t PresentIn = 0;
  uint64_t OutdatedIn = 0;
};

enum class LangState { Missing, Present, Outdated };
std::string_view StateName(LangState s);

struct LanguageState {
  uint64_t LangID = 0;
  std::string ISOCode;
  LangState State = LangState::Missing;
};

struct ProductItem {
  uint64_t ProductID = 0;
  uint64_t ShopID = 0;
  std::string Name;
  uint64_t NameLangID = 0;  // the language the name is in; 0 when the product has no row
  std::vector<LanguageState> Languages;
};

struct ProductPage {
  std::vector<ProductItem> Items;
  uint64_t Count = 0;  // every product that matches
};

// Answered when If-Match names another version than the row's current one: nothing was written.
extern const errors::Error ErrVersionConflict;  // "the texts were changed since they were read"
// Answered when the row to create exists already.
extern const errors::Error ErrRowExists;  // "the product already has texts in this language"
// Answered when the given link_rewrite is used by another product of the shop language.
extern const errors::Error ErrLinkRewriteTaken;  // "the friendly URL is used by another product"

// The longest link_rewrite the shop's table holds.
inline constexpr size_t kLinkRewriteMax = 128;

// The write of one save inside the caller's transaction, in this order: the catalogue's next
// generation is taken (which orders every writer before it touches a row); the row is locked; a
// stale IfMatch ends it with ErrVersionConflict; an existing row's texts are kept as a revision;
// the named columns are written (a missing row is made with them, every other text empty); a
// translation's provenance is recorded; the product's catalogue line is brought in step. Field
// names are not checked here: that is the caller's (the table refuses unknown ones).
errors::Error WriteRow(sql::Tx& tx, const SaveRequest& r);

// The whole save of one row inside the caller's transaction, for work that must land with it (an
// approved translation draft): a missing row is made as SaveFields makes it, an existing one is
// written by WriteRow. Field names are the caller's to check.
errors::Error SaveRowInTx(sql::Tx& tx, const SaveRequest& r);

// The product's line of the catalogue made again from its rows and provenance, stamped with the
// transaction's generation g (the rows shared-locked when asked, for a reader outside a save).
errors::Error RefreshEntry(sql::Runner& db, uint64_t g, uint64_t shopID, uint64_t productID, bool shareLock = false);

class CatalogueService {
 public:
  explicit CatalogueService(std::shared_ptr<sql::Pool> db) : db_(std::move(db)) {}

  // Saves the given fields of one row in one transaction, creating the row when it is missing
  // (link_rewrite then made from the name and unique in the shop language unless given), keeping a
  // revision of the previous texts (route r.Route), recording provenance when r.SourceLangID is
  // set; gives the row as saved. Fields: the eight savable ones plus link_rewrite and
  // meta_keywords (else ErrBadField); description, description_short and usage must be well-formed
  // markup (else ErrInvalidXHTML). A stale r.IfMatch is ErrVersionConflict; a failed statement is
  // "database error: ..." and leaves nothing written.
  errors::Result<model::ProductDescription> SaveFields(const SaveRequest& r) const;

  // Creates the row of a language that has none (route "create"): as SaveFields, but a row that
  // exists is ErrRowExists and nothing changes.
  errors::Result<model::ProductDescription> CreateLanguageRow(const SaveRequest& r) const;

  // A page of products of a shop in ascending id, names in langID (else the lowest language with
  // a name), each live language's state, and the count of all that match. page from 1.
  errors::Result<ProductPage> ListProducts(const ProductQuery& q, uint64_t langID, uint64_t page,
                                           uint64_t perPage) const;
  // The ids of the products matching q above afterID, ascending, at most limit.
  errors::Result<std::vector<uint64_t>> ProductIDs(const ProductQuery& q, uint64_t afterID, uint64_t limit) const;

  // The revisions of one row, newest first.
  errors::Result<std::vector<model::ProductRevision>> Revisions(uint64_t productID, uint64_t shopID,
                                                                uint64_t langID) const;
  // Writes a revision's texts back into its row (the texts replaced kept as a revision, route
  // "restore"); an unknown revision is ErrBadAttribute. Gives the row as restored.
  errors::Result<model::ProductDescription> RestoreRevision(uint64_t revisionID, uint64_t customerID) const;

  // Makes every catalogue line again from the shop's table (rows written by the shop itself
  // included) and drops lines of products that are gone; gives the number of products seen. Each
  // step holds a shared lock on the rows it reads until its lines are written, so a save running
  // meanwhile is never undone by an older reading. stopped, asked between steps, ends it early.
  errors::Result<uint64_t> Rebuild(const std::function<bool()>& stopped = {}) const;

 private:
  errors::Result<model::ProductDescription> write(const SaveRequest& r, bool create) const;
  std::shared_ptr<sql::Pool> db_;
};

// Brings the catalogue's tables in line over db (see repo::TableGuard).
void EnsureTables(const std::shared_ptr<sql::Pool>& db, bool atStart);

}  // namespace catalogueService
