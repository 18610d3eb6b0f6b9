// Revisions, provenance and the catalogue's lines written in the transaction of each save, and the
// product list read from the catalogue's lines with names from the shop's table.
#include "app/service/catalogueService/CatalogueService.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "app/langs/LangsRepo.hpp"
#include "app/repo/CatalogueRepo.hpp"
#include "app/service/catalogueService/CatalogueIndex.hpp"
#include "app/repo/ProductDescriptionRepo.hpp"
#include "app/repo/ProductRevisionRepo.hpp"
#include "app/service/catalogueService/Digest.hpp"
#include "app/service/catalogueService/Fold.hpp"
#include "app/service/productDescriptionService/Markup.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"

namespace catalogueService {

// Saves a product's texts in one language and serves the product list. SaveFields and
// CreateLanguageRow meet in write, which picks createRow or WriteRow; either takes a generation,
// writes the row and its provenance, and ends by deriving the catalogue line again, all in one
// transaction. List requests sync the in-memory index, take ids and states from it, and fetch
// names from the database just for the ids on the page. Rebuild derives the lines of the whole
// table again in short transactions.
const errors::Error ErrVersionConflict = errors::New("the texts were changed since they were read");
const errors::Error ErrRowExists = errors::New("the product already has texts in this language");
const errors::Error ErrLinkRewriteTaken = errors::New("the friendly URL is used by another product");

namespace {

using model::ProductDescription;

// The fields a save of ours may name, and those of them that hold markup.
constexpr std::string_view kSavable[] = {"description", "description_short", "meta_description", "meta_title",
                                         "name",        "available_now",     "available_later",  "usage",
                                         "link_rewrite", "meta_keywords"};
constexpr std::string_view kMarkup[] = {"description", "description_short", "usage"};
// Rows of the shop's table read per step of a rebuild (whole products only).
constexpr uint64_t kRebuildRows = 3000;
// Catalogue lines written per statement of a rebuild.
constexpr size_t kRebuildBatch = 500;

errors::Error databaseError(const errors::Error& err) { return errors::Errorf("database error: {}", err); }

// Runs in write before any database work. Markup is checked only in the fields the request names,
// since the others are not part of the save.
errors::Error checkFields(const Fields& texts) {
  for (const auto& [name, text] : texts)
    if (std::find(std::begin(kSavable), std::end(kSavable), name) == std::end(kSavable))
      return responseErrors::ErrBadField;
  for (std::string_view name : kMarkup) {
    auto it = texts.find(std::string(name));
    if (it != texts.end() && !productDescriptionService::isValidXHTML(it->second))
      return responseErrors::ErrInvalidXHTML;
  }
  return {};
}

// Stands in for a row that does not exist, so that version checks and digests treat it as one with
// empty texts.
ProductDescription emptyRow(uint64_t productID, uint64_t shopID, uint64_t langID) {
  ProductDescription p;
  p.ProductID = productID;
  p.ShopID = shopID;
  p.LangID = langID;
  return p;
}

// A link_rewrite for a new row: the given one, which must be free, else one made from the name,
// with "-2", "-3", ... until it is free in the shop language.
errors::Result<std::string> linkRewrite(sql::Runner& db, const SaveRequest& r) {
  repo::ProductDescriptionRepo rows(db);
  auto given = r.Texts.find("link_rewrite");
  std::string base;
  if (given != r.Texts.end() && !given->second.empty()) {
    base = given->second;
  } else {
    auto name = r.Texts.find("name");
    // The 8 characters held back leave room for a suffix from "-2" up to "-9999999" without
    // passing kLinkRewriteMax.
    base = Slug(name == r.Texts.end() ? std::string() : name->second, kLinkRewriteMax - 8);
    // A missing name, or one that leaves nothing usable in a slug, falls back to the product id.
    if (base.empty()) base = fmt::format("product-{}", r.ProductID);
  }
  auto taken = rows.LinkRewritesLike(r.ShopID, r.LangID, base);
  if (!taken) return errors::Fail(taken.error());
  std::set<std::string> used(taken->begin(), taken->end());
  if (!used.contains(base)) return base;
  // A link the caller chose is refused rather than altered; only a derived one gets a number.
  if (given != r.Texts.end() && !given->second.empty()) return errors::Fail(ErrLinkRewriteTaken);
  // With "red-shoe" and "red-shoe-2" in use the result is "red-shoe-3". The set is finite, so the
  // loop ends.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}", base, n);
    if (!used.contains(candidate)) return candidate;
  }
}

// A source language of 0 means the save is not a translation, and any provenance already stored is
// left alone. A digest given by the caller is stored as it is, so a source edited since that
// digest was taken shows up as outdated in entryOf.
errors::Error recordProvenance(sql::Tx& tx, const SaveRequest& r) {
  if (r.SourceLangID == 0) return {};
  std::string digest = r.SourceDigest;
  if (digest.empty()) {
    // Without a given digest the source counts as it stands now; it is read for update so that it
    // cannot change before this transaction ends.
    auto source = repo::ProductDescriptionRepo(tx).FindForUpdate(r.ProductID, r.ShopID, r.SourceLangID);
    if (!source) return source.error();
    digest = TranslatedDigest(source->value_or(emptyRow(r.ProductID, r.ShopID, r.SourceLangID)));
  }
  return repo::ProductProvenanceRepo(tx).Upsert({r.ProductID, r.ShopID, r.LangID, r.SourceLangID, digest},
                                                r.CustomerID);
}

// The generation comes first here, as in WriteRow and rebuildStep, so these transactions queue on
// its row before they take other locks. The plain Insert is deliberate in its effect: a row made
// meanwhile by someone else gives a duplicate entry, which write handles.
errors::Error createRow(sql::Tx& tx, const SaveRequest& r) {
  auto g = repo::CatalogueRepo(tx).NextGeneration();
  if (!g) return g.error();
  auto link = linkRewrite(tx, r);
  if (!link) return link.error();
  ProductDescription p = emptyRow(r.ProductID, r.ShopID, r.LangID);
  for (const auto& c : model::TextColumns())
    if (auto it = r.Texts.find(std::string(c.name)); it != r.Texts.end()) p.*c.field = it->second;
  // Set after the copy loop, so the derived link also replaces an empty link_rewrite from the
  // request.
  p.LinkRewrite = *link;
  if (errors::Error err = repo::ProductDescriptionRepo(tx).Insert(p)) return err;
  if (errors::Error err = recordProvenance(tx, r)) return err;
  return RefreshEntry(tx, *g, r.ShopID, r.ProductID);
}

// Builds the line from the product's rows in one shop. Langs keeps the order of the rows, so they
// must come ascending by language for the binary searches in ListProducts.
model::CatalogueEntry entryOf(uint64_t shopID, uint64_t productID, const std::vector<ProductDescription>& rows,
                              const std::vector<model::ProductProvenance>& provenance) {
  model::CatalogueEntry e{shopID, productID, {}, {}, {}};
  for (const ProductDescription& p : rows) {
    e.Langs.push_back(p.LangID);
    // The newline keeps names apart: "red" followed by "shoe" is not found by "redshoe".
    if (!e.SearchKey.empty()) e.SearchKey += '\n';
    e.SearchKey += Fold(p.Name);
  }
  for (const model::ProductProvenance& pv : provenance) {
    auto target = std::find_if(rows.begin(), rows.end(), [&](const auto& p) { return p.LangID == pv.LangID; });
    auto source = std::find_if(rows.begin(), rows.end(), [&](const auto& p) { return p.LangID == pv.SourceLangID; });
    // A source without a row has nothing to compare with: its translation stays as it is.
    if (target == rows.end() || source == rows.end()) continue;
    // The stored digest is of the source texts the translation was made from; a different one now
    // means the source has changed since.
    if (TranslatedDigest(*source) != pv.SourceDigest) e.Outdated.push_back(pv.LangID);
  }
  std::sort(e.Outdated.begin(), e.Outdated.end());
  return e;
}

// The searched text folded like the stored names; digits also name a product by its id.
repo::CatalogueFilter filterOf(const ProductQuery& q) {
  repo::CatalogueFilter f{q.ShopID, Fold(q.Q), std::nullopt, q.MissingIn, q.PresentIn, q.OutdatedIn};
  bool digits = std::all_of(q.Q.begin(), q.Q.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  // all_of is true for an empty text, hence the separate test. Ten digits reach at most
  // 9999999999, which stoull takes without overflow.
  if (!q.Q.empty() && digits && q.Q.size() <= 10) f.ProductID = std::stoull(q.Q);
  return f;
}

}  // namespace

std::string_view StateName(LangState s) {
  switch (s) {
    case LangState::Missing: return "missing";
    case LangState::Present: return "present";
    case LangState::Outdated: return "outdated";
  }
  // Reached only by a value outside the enum.
  return "missing";
}

// Overwrites the given columns of a row, making the row first if needed, and keeps the earlier
// texts as a revision. The order matters: the version is compared and the revision taken from the
// row read under lock, before Upsert changes it, and RefreshEntry comes last because it reads both
// the new texts and the new provenance.
errors::Error WriteRow(sql::Tx& tx, const SaveRequest& r) {
  auto g = repo::CatalogueRepo(tx).NextGeneration();
  if (!g) return g.error();
  repo::ProductDescriptionRepo rows(tx);
  // The row is made first when missing, so that concurrent first saves queue on its lock instead
  // of meeting on the gap before it.
  auto made = rows.EnsureRow(r.ProductID, r.ShopID, r.LangID);
  if (!made) return made.error();
  auto current = rows.FindForUpdate(r.ProductID, r.ShopID, r.LangID);
  if (!current) return current.error();
  ProductDescription before = current->value_or(emptyRow(r.ProductID, r.ShopID, r.LangID));
  // The row is locked by now, so no other save can slip in between this comparison and the write.
  if (r.IfMatch && !MatchesVersion(*r.IfMatch, before)) return ErrVersionConflict;
  // A row made just above had no earlier texts, so there is nothing to keep.
  if (!*made) {
    model::ProductRevision rev;
    rev.CreatedAt = std::chrono::system_clock::now();
    rev.CustomerID = r.CustomerID;
    rev.Route = r.Route;
    rev.Texts = std::move(before);
    if (errors::Error err = repo::ProductRevisionRepo(tx).Insert(rev)) return err;
  }
  repo::ColumnTexts texts;
  for (const auto& [name, text] : r.Texts) {
    // The column name passed on is the one from TextColumns, not the caller's string, and an
    // unknown name stops the save. Columns the request does not name are left out of the update.
    auto column = std::find_if(model::TextColumns().begin(), model::TextColumns().end(),
                               [&](const auto& c) { return c.name == name; });
    if (column == model::TextColumns().end()) return errors::Errorf("not a text column: {:?}", name);
    texts.emplace_back(column->name, text);
  }
  if (errors::Error err = rows.Upsert(r.ProductID, r.ShopID, r.LangID, std::move(texts))) return err;
  if (errors::Error err = recordProvenance(tx, r)) return err;
  return RefreshEntry(tx, *g, r.ShopID, r.ProductID);
}

// g has to come from NextGeneration in the same transaction, and the text and provenance writes
// must come before this call, since the line is derived from what the tables hold now.
errors::Error RefreshEntry(sql::Runner& db, uint64_t g, uint64_t shopID, uint64_t productID, bool shareLock) {
  auto rows = repo::ProductDescriptionRepo(db).ForProduct(productID, shopID, shareLock);
  if (!rows) return rows.error();
  repo::CatalogueRepo catalogue(db);
  // With its last row gone the product's line is cleared under g rather than just dropped, so the
  // index sees the change and CatalogueIndex::apply removes its copy.
  if (rows->empty()) return catalogue.Clear(shopID, productID, g);
  auto provenance = repo::ProductProvenanceRepo(db).ForProduct(productID, shopID);
  if (!provenance) return provenance.error();
  return catalogue.Upsert({entryOf(shopID, productID, *rows, *provenance)}, g);
}

errors::Result<ProductDescription> CatalogueService::write(const SaveRequest& r, bool create) const {
  if (errors::Error err = checkFields(r.Texts)) return errors::Fail(err);
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  // Read outside the transaction, so it only chooses the path. A row that appears afterwards is
  // caught by the duplicate entry check below.
  auto exists = repo::ProductDescriptionRepo(*db_).FindIfAny(r.ProductID, r.ShopID, r.LangID);
  if (!exists) return errors::Fail(databaseError(exists.error()));
  if (create && *exists) return errors::Fail(ErrRowExists);
  bool creating = !*exists;
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) { return creating ? createRow(tx, r) : WriteRow(tx, r); });
  if (sql::IsDuplicateEntry(err)) {
    // Made by someone else meanwhile: a creation refuses, a save goes over it.
    if (create) err = ErrRowExists;
    else err = sql::RunInTx(*db_, [&](sql::Tx& tx) { return WriteRow(tx, r); });
  }
  if (err) {
    // These three go out unwrapped so that callers can tell them from database failures.
    if (errors::Is(err, ErrVersionConflict) || errors::Is(err, ErrRowExists) || errors::Is(err, ErrLinkRewriteTaken))
      return errors::Fail(err);
    return errors::Fail(databaseError(err));
  }
  // Read back after the commit, so the result also holds the columns the request did not name.
  auto saved = repo::ProductDescriptionRepo(*db_).Find(r.ProductID, r.ShopID, r.LangID);
  if (!saved) return errors::Fail(databaseError(saved.error()));
  return saved;
}

// For a caller that has its own transaction. Unlike write, it checks no fields, does not try again
// on a duplicate entry and returns errors unwrapped.
errors::Error SaveRowInTx(sql::Tx& tx, const SaveRequest& r) {
  auto exists = repo::ProductDescriptionRepo(tx).FindIfAny(r.ProductID, r.ShopID, r.LangID);
  if (!exists) return exists.error();
  return *exists ? WriteRow(tx, r) : createRow(tx, r);
}

errors::Result<ProductDescription> CatalogueService::SaveFields(const SaveRequest& r) const { return write(r, false); }

errors::Result<ProductDescription> CatalogueService::CreateLanguageRow(const SaveRequest& r) const {
  // A row about to be created has no earlier version to match.
  if (r.IfMatch) return errors::Fail(responseErrors::ErrBadAttribute);
  return write(r, true);
}

errors::Result<ProductPage> CatalogueService::ListProducts(const ProductQuery& q, uint64_t langID, uint64_t page,
                                                           uint64_t perPage) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  if (errors::Error err = Index().Sync(db_)) return errors::Fail(databaseError(err));
  // Pages count from 1: page 3 with 20 per page skips 40 matches. Page 0 would wrap around in
  // unsigned arithmetic, so callers must not pass it.
  auto found = Index().Find(filterOf(q), (page - 1) * perPage, perPage);
  const std::vector<uint64_t>& ids = found.ids;
  ProductPage out;
  out.Count = found.count;
  // A page past the end has no items but still carries the full count.
  if (ids.empty()) return out;

  auto langs = langs::LangsRepo().GetActive();
  if (!langs) return errors::Fail(databaseError(langs.error()));
  std::sort(langs->begin(), langs->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  auto names = repo::ProductDescriptionRepo(*db_).NamesOf(q.ShopID, ids);
  if (!names) return errors::Fail(databaseError(names.error()));
  // ids and names are walked side by side, with row carried over from one product to the next.
  // This needs the names grouped by product in the same ascending order as ids. A product without
  // rows takes none and keeps an empty name.
  size_t row = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    ProductItem item{ids[i], q.ShopID, {}, 0, {}};
    bool exact = false;
    for (; row < names->size() && sql::RowView(*names, row).Uint("id_product") == item.ProductID; ++row) {
      sql::RowView r(*names, row);
      uint64_t lang = r.Uint("id_lang");
      std::string name = r.Text("name");
      // The remaining rows of the product are still stepped over, or the next product would not
      // find its own.
      if (exact) continue;
      if (lang == langID) {
        item.Name = std::move(name);
        item.NameLangID = lang;
        // The requested language wins even with an empty name. Otherwise the first row counts
        // until a non-empty name replaces an empty one: for langID 3, rows 1 "" and 2 "Lamp" give
        // "Lamp" with NameLangID 2.
        exact = true;
      } else if (item.NameLangID == 0 || (item.Name.empty() && !name.empty())) {
        item.Name = std::move(name);
        item.NameLangID = lang;
      }
    }
    // The states come from the same lines the filters read, so a page agrees with its filter.
    auto e = Index().Entry(q.ShopID, item.ProductID);
    for (const auto& l : *langs) {
      LangState s = LangState::Missing;
      if (e && std::binary_search(e->Langs.begin(), e->Langs.end(), l.ID))
        s = std::binary_search(e->Outdated.begin(), e->Outdated.end(), l.ID) ? LangState::Outdated
                                                                             : LangState::Present;
      item.Languages.push_back({l.ID, l.ISOCode, s});
    }
    out.Items.push_back(std::move(item));
  }
  return out;
}

// Continues by id instead of by offset, so products added or removed between two calls do not
// shift the rest.
errors::Result<std::vector<uint64_t>> CatalogueService::ProductIDs(const ProductQuery& q, uint64_t afterID,
                                                                   uint64_t limit) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  if (errors::Error err = Index().Sync(db_)) return errors::Fail(databaseError(err));
  return Index().After(filterOf(q), afterID, limit);
}

errors::Result<std::vector<model::ProductRevision>> CatalogueService::Revisions(uint64_t productID, uint64_t shopID,
                                                                                uint64_t langID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  auto list = repo::ProductRevisionRepo(*db_).ListForRow(productID, shopID, langID);
  if (!list) return errors::Fail(databaseError(list.error()));
  return list;
}

// The restore goes through WriteRow, so the texts it replaces become a revision themselves and it
// can be undone the same way. A row deleted since then is made again.
errors::Result<ProductDescription> CatalogueService::RestoreRevision(uint64_t revisionID, uint64_t customerID) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  auto rev = repo::ProductRevisionRepo(*db_).Find(revisionID);
  if (!rev) {
    // An unknown revision id is the caller's mistake, not a database failure.
    if (errors::Is(rev.error(), sql::ErrNoRows)) return errors::Fail(responseErrors::ErrBadAttribute);
    return errors::Fail(databaseError(rev.error()));
  }
  SaveRequest r;
  r.ProductID = rev->Texts.ProductID;
  r.ShopID = rev->Texts.ShopID;
  r.LangID = rev->Texts.LangID;
  r.CustomerID = customerID;
  r.Route = kRouteRestore;
  // Every text column is copied, so a field that was empty in the revision becomes empty again.
  for (const auto& c : model::TextColumns()) r.Texts[std::string(c.name)] = rev->Texts.*c.field;
  errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) { return WriteRow(tx, r); });
  if (err) return errors::Fail(databaseError(err));
  auto saved = repo::ProductDescriptionRepo(*db_).Find(r.ProductID, r.ShopID, r.LangID);
  if (!saved) return errors::Fail(databaseError(saved.error()));
  return saved;
}

namespace {

// One step of a rebuild in tx: the lines of the whole products among the rows after *after,
// written where they differ from the stored ones (an unchanged line keeps its generation, so the
// servers' copies have nothing to take in); moves *after on and adds the products seen; false in
// *more when the table has no rows left.
errors::Error rebuildStep(sql::Tx& tx, uint64_t& after, uint64_t& seen, bool& more) {
  repo::CatalogueRepo catalogue(tx);
  auto g = catalogue.NextGeneration();
  if (!g) return g.error();
  auto chunk = repo::ProductDescriptionRepo(tx).NamesAfter(after, kRebuildRows);
  if (!chunk) return chunk.error();
  // A full chunk may or may not be the last. If the rows end exactly at 3000, one more step finds
  // none and stops the loop.
  more = chunk->size() == kRebuildRows;
  if (chunk->empty()) return {};
  size_t end = chunk->size();
  // The last product may go on past the chunk: it starts the next one, unless it fills it.
  if (more) {
    // If the last 4 of 3000 rows belong to product 812, end becomes 2996 and the next step reads
    // 812 from its first row.
    uint64_t last = sql::RowView(*chunk, end - 1).Uint("id_product");
    while (end > 0 && sql::RowView(*chunk, end - 1).Uint("id_product") == last) --end;
    // A single product fills the chunk; without this the step would have no last product and could
    // not move on.
    if (end == 0) end = chunk->size();
  }
  uint64_t lastProduct = sql::RowView(*chunk, end - 1).Uint("id_product");
  std::map<uint64_t, model::CatalogueEntry> lines;  // by shop << 32 | product
  for (size_t i = 0; i < end; ++i) {
    sql::RowView r(*chunk, i);
    uint64_t product = r.Uint("id_product");
    uint64_t shop = r.Uint("id_shop");
    // The shop sits in the high 32 bits and the product in the low ones: shop 2, product 5 gives
    // 8589934597. Product ids must therefore stay below 2^32.
    auto [it, added] = lines.try_emplace((shop << 32) | product, model::CatalogueEntry{shop, product, {}, {}, {}});
    // Counts a product once for each shop it has rows in.
    if (added) ++seen;
    else it->second.SearchKey += '\n';
    it->second.Langs.push_back(r.Uint("id_lang"));
    it->second.SearchKey += Fold(r.Text("name"));
  }
  // The translations whose sources changed, by the digest the database makes of the sources.
  auto outdated = repo::ProductProvenanceRepo(tx).Outdated(after, lastProduct, TranslatedColumns());
  if (!outdated) return outdated.error();
  for (const auto& [shop, product, lang] : *outdated)
    if (auto it = lines.find((shop << 32) | product); it != lines.end()) it->second.Outdated.push_back(lang);
  std::vector<uint64_t> keys;
  for (const auto& [key, line] : lines) keys.push_back(key);
  auto stored = catalogue.FindMany(keys);
  if (!stored) return stored.error();
  for (const auto& s : *stored) {
    auto it = lines.find((s.ShopID << 32) | s.ProductID);
    // The lists are compared element by element, so the same languages in another order count as a
    // difference and the line is written again.
    if (it != lines.end() && it->second.Langs == s.Langs && it->second.Outdated == s.Outdated &&
        it->second.SearchKey == s.SearchKey)
      lines.erase(it);
  }
  std::vector<model::CatalogueEntry> batch;
  for (auto& [key, line] : lines) {
    batch.push_back(std::move(line));
    if (batch.size() < kRebuildBatch) continue;
    if (errors::Error err = catalogue.Upsert(batch, *g)) return err;
    batch.clear();
  }
  // Writes what is left of the last batch, which is empty when no line differed.
  if (errors::Error err = catalogue.Upsert(batch, *g)) return err;
  after = lastProduct;
  return {};
}

}  // namespace

// Each step has its own transaction, so the generation row is held for one step at a time and
// saves can go in between. Stopping takes effect between steps and returns the count so far; the
// steps already committed stay, and the orphans are not cleared.
errors::Result<uint64_t> CatalogueService::Rebuild(const std::function<bool()>& stopped) const {
  if (!db_) return errors::Fail(databaseError(errors::New("no database handle")));
  EnsureTables(db_, false);
  uint64_t after = 0;
  uint64_t seen = 0;
  for (bool more = true; more;) {
    if (stopped && stopped()) return seen;
    uint64_t stepAfter = after, stepSeen = 0;
    errors::Error err = sql::RunInTx(*db_, [&](sql::Tx& tx) {
      // The body starts from the outer values each time, so running it again would count nothing
      // twice; after and seen move on only once the step has succeeded.
      stepAfter = after;
      stepSeen = 0;
      return rebuildStep(tx, stepAfter, stepSeen, more);
    });
    if (err) return errors::Fail(databaseError(err));
    after = stepAfter;
    seen += stepSeen;
  }
  // The walk only meets products that have rows, so lines left without them need this separate
  // pass. Its own generation lets the indexes notice the cleared lines.
  errors::Error err = sql::RunInTx(*db_, [](sql::Tx& tx) -> errors::Error {
    repo::CatalogueRepo catalogue(tx);
    auto g = catalogue.NextGeneration();
    if (!g) return g.error();
    auto cleared = catalogue.ClearOrphans(*g);
    if (!cleared) return cleared.error();
    return {};
  });
  if (err) return errors::Fail(databaseError(err));
  return seen;
}

// The service's methods call this with atStart false before their first statement, after checking
// that db is set.
void EnsureTables(const std::shared_ptr<sql::Pool>& db, bool atStart) {
  auto when = atStart ? repo::TableCheck::AtStart : repo::TableCheck::BeforeUse;
  repo::EnsureProductRevisionTable(db, when);
  repo::EnsureProductProvenanceTable(db, when);
  repo::EnsureCatalogueTable(db, when);
  repo::EnsureCatalogueStateTable(db, when);
}

}  // namespace catalogueService
