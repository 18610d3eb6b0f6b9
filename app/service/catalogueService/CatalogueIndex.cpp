// The in-memory lines of the product list and their catch-up by generation.
#include "app/service/catalogueService/CatalogueIndex.hpp"

#include <algorithm>
#include <mutex>

namespace catalogueService {

namespace {

// Answers product list queries from memory. Sync brings the per-shop arrays of lines up to the
// database's current generation, and Find, After and Entry then read them under a shared lock.
// Changes go in through apply, which keeps a shop's lines ascending by product for the binary
// searches and its names in one arena string, rewritten by compact when too much of it is dead.
// The readers do not refresh anything themselves, so Sync has to run before them.
constexpr uint64_t kBits = 64;

bool inList(const std::vector<uint64_t>& list, uint64_t lang) {
  return std::find(list.begin(), list.end(), lang) != list.end();
}

// The bits of the languages below 64; the others into wide.
uint64_t maskOf(const std::vector<uint64_t>& langs, std::vector<uint64_t>& wide) {
  uint64_t mask = 0;
  wide.clear();
  for (uint64_t l : langs) {
    if (l < kBits) mask |= uint64_t{1} << l;
    else wide.push_back(l);
  }
  return mask;
}

}  // namespace

CatalogueIndex& Index() {
  static CatalogueIndex index;
  return index;
}

errors::Error CatalogueIndex::Sync(const std::shared_ptr<sql::Pool>& db) {
  if (!db) return errors::New("no database handle");
  repo::CatalogueRepo repo(*db);
  auto current = repo.Generation();
  if (!current) return current.error();
  // Compares control blocks, not addresses: the weak_ptr keeps its block alive, so a new pool
  // cannot be mistaken for a freed one.
  auto same = [&] { return !pool_.owner_before(db) && !db.owner_before(pool_); };
  uint64_t since;
  {
    std::unique_lock lk(mu_);
    // After this reset since is 0, so ChangedAfter reads the lines from the beginning.
    if (!loaded_ || !same() || *current < generation_) {
      shops_.clear();
      generation_ = 0;
      loaded_ = false;
      pool_ = db;
    }
    if (loaded_ && *current == generation_) return {};
    since = generation_;
  }
  auto changed = repo.ChangedAfter(since, *current);
  if (!changed) return changed.error();
  std::unique_lock lk(mu_);
  if (!same()) return {};  // another handle came meanwhile; its look takes over
  for (auto& e : *changed) apply(e);
  // Another Sync may have moved further while this one was reading; max keeps its progress.
  generation_ = std::max(generation_, *current);
  loaded_ = true;
  return {};
}

// Called with mu_ held exclusively. An entry without languages is a removal.
void CatalogueIndex::apply(repo::StampedEntry& e) {
  Shop& shop = shops_[e.Entry.ShopID];
  auto& lines = shop.lines;
  uint32_t product = static_cast<uint32_t>(e.Entry.ProductID);
  // New products mostly come last: look there first.
  auto it = !lines.empty() && lines.back().product < product
                ? lines.end()
                : std::lower_bound(lines.begin(), lines.end(), product,
                                   [](const Line& l, uint32_t p) { return l.product < p; });
  bool found = it != lines.end() && it->product == product;
  // Another look may have taken in a newer state of the line meanwhile.
  if (found && it->generation >= e.Generation) return;
  if (e.Entry.Langs.empty()) {
    if (found) {
      shop.liveKeys -= it->keyLen;
      lines.erase(it);
    }
    return;
  }
  if (!found) it = lines.insert(it, Line{});
  Line& l = *it;
  const std::string& key = e.Entry.SearchKey;
  // A key that fits overwrites the old one: going from 20 bytes to 12 leaves 8 dead and takes 8
  // off liveKeys. A longer key is appended and its old bytes all become dead.
  if (found && key.size() <= l.keyLen) {
    shop.arena.replace(l.keyOff, key.size(), key);
    shop.liveKeys -= l.keyLen - key.size();
  } else {
    if (found) shop.liveKeys -= l.keyLen;
    l.keyOff = shop.arena.size();
    shop.arena += key;
    shop.liveKeys += key.size();
  }
  l.product = product;
  l.keyLen = static_cast<uint32_t>(key.size());
  l.langs = maskOf(e.Entry.Langs, l.wideLangs);
  l.outdated = maskOf(e.Entry.Outdated, l.wideOutdated);
  l.generation = e.Generation;
  // With 10000 live bytes the arena is rewritten once it passes 24096; the fixed 4096 spares small
  // shops frequent rewrites.
  if (shop.arena.size() > 2 * shop.liveKeys + 4096) compact(shop);
}

// Each offset is read against the old arena before it is replaced, so the new string may be
// swapped in only after the loop.
void CatalogueIndex::compact(Shop& s) {
  std::string arena;
  arena.reserve(s.liveKeys);
  for (Line& l : s.lines) {
    uint64_t off = arena.size();
    arena.append(s.arena, l.keyOff, l.keyLen);
    l.keyOff = off;
  }
  s.arena = std::move(arena);
}

// Shifting a 64-bit value by 64 or more is undefined, so higher languages must take the list path.
bool CatalogueIndex::hasLang(const Line& l, uint64_t lang, bool outdated) {
  if (lang < kBits) return ((outdated ? l.outdated : l.langs) >> lang) & 1;
  return inList(outdated ? l.wideOutdated : l.wideLangs, lang);
}

// A language filter of 0 is off. PresentIn excludes outdated translations. A matching product id
// replaces the name search but not the language filters, which are tested first.
bool CatalogueIndex::matches(const Shop& s, const Line& l, const repo::CatalogueFilter& f) {
  if (f.MissingIn && hasLang(l, f.MissingIn, false)) return false;
  if (f.PresentIn && (!hasLang(l, f.PresentIn, false) || hasLang(l, f.PresentIn, true))) return false;
  if (f.OutdatedIn && !hasLang(l, f.OutdatedIn, true)) return false;
  if (f.FoldedQuery.empty() || (f.ProductID && *f.ProductID == l.product)) return true;
  std::string_view key(s.arena.data() + l.keyOff, l.keyLen);
  return key.find(f.FoldedQuery) != std::string_view::npos;
}

CatalogueIndex::Page CatalogueIndex::Find(const repo::CatalogueFilter& f, uint64_t offset, uint64_t limit) const {
  Page out;
  std::shared_lock lk(mu_);
  auto shop = shops_.find(f.ShopID);
  if (shop == shops_.end()) return out;
  for (const Line& l : shop->second.lines) {
    if (!matches(shop->second, l, f)) continue;
    // Counting goes on past the page: with 25 matches, offset 20 and limit 10 give 5 ids and count
    // 25.
    if (out.count >= offset && out.ids.size() < limit) out.ids.push_back(l.product);
    ++out.count;
  }
  return out;
}

// upper_bound leaves out afterID itself, so a caller can pass the last id it got to continue.
std::vector<uint64_t> CatalogueIndex::After(const repo::CatalogueFilter& f, uint64_t afterID, uint64_t limit) const {
  std::vector<uint64_t> out;
  std::shared_lock lk(mu_);
  auto shop = shops_.find(f.ShopID);
  if (shop == shops_.end()) return out;
  const auto& lines = shop->second.lines;
  auto it = std::upper_bound(lines.begin(), lines.end(), afterID,
                             [](uint64_t id, const Line& l) { return id < l.product; });
  for (; it != lines.end() && out.size() < limit; ++it)
    if (matches(shop->second, *it, f)) out.push_back(it->product);
  return out;
}

std::optional<model::CatalogueEntry> CatalogueIndex::Entry(uint64_t shopID, uint64_t productID) const {
  std::shared_lock lk(mu_);
  auto shop = shops_.find(shopID);
  if (shop == shops_.end()) return std::nullopt;
  const auto& lines = shop->second.lines;
  auto it = std::lower_bound(lines.begin(), lines.end(), productID,
                             [](const Line& l, uint64_t p) { return l.product < p; });
  if (it == lines.end() || it->product != productID) return std::nullopt;
  model::CatalogueEntry e{shopID, productID, {}, {}, {}};
  // Walking the bits upwards yields these languages in ascending order, which the binary searches
  // in ListProducts need. SearchKey stays empty.
  for (uint64_t b = 0; b < kBits; ++b) {
    if ((it->langs >> b) & 1) e.Langs.push_back(b);
    if ((it->outdated >> b) & 1) e.Outdated.push_back(b);
  }
  e.Langs.insert(e.Langs.end(), it->wideLangs.begin(), it->wideLangs.end());
  e.Outdated.insert(e.Outdated.end(), it->wideOutdated.begin(), it->wideOutdated.end());
  return e;
}

}  // namespace catalogueService
