// The in-memory lines of the product list and their catch-up by generation.
#include "app/service/catalogueService/CatalogueIndex.hpp"

#include <algorithm>
#include <mutex>

namespace catalogueService {

namespace {

uint64_t keyOf(uint64_t shopID, uint64_t productID) { return (shopID << 32) | (productID & 0xFFFFFFFFu); }

bool has(const std::vector<uint64_t>& list, uint64_t lang) { return std::binary_search(list.begin(), list.end(), lang); }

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
  auto same = [&] { return !pool_.owner_before(db) && !db.owner_before(pool_); };
  uint64_t since;
  {
    std::unique_lock lk(mu_);
    if (!loaded_ || !same() || *current < generation_) {
      lines_.clear();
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
  for (auto& e : *changed) {
    auto [it, added] = lines_.try_emplace(keyOf(e.Entry.ShopID, e.Entry.ProductID));
    Line& l = it->second;
    // Another look may have taken in a newer state of the line meanwhile.
    if (!added && l.generation >= e.Generation) continue;
    if (e.Entry.Langs.empty()) {
      lines_.erase(it);
      continue;
    }
    l.langs = std::move(e.Entry.Langs);
    l.outdated = std::move(e.Entry.Outdated);
    l.key = std::move(e.Entry.SearchKey);
    l.generation = e.Generation;
  }
  generation_ = std::max(generation_, *current);
  loaded_ = true;
  return {};
}

bool CatalogueIndex::matches(const Line& l, uint64_t productID, const repo::CatalogueFilter& f) {
  if (!f.FoldedQuery.empty() && l.key.find(f.FoldedQuery) == std::string::npos &&
      !(f.ProductID && *f.ProductID == productID))
    return false;
  if (f.MissingIn && has(l.langs, f.MissingIn)) return false;
  if (f.PresentIn && (!has(l.langs, f.PresentIn) || has(l.outdated, f.PresentIn))) return false;
  if (f.OutdatedIn && !has(l.outdated, f.OutdatedIn)) return false;
  return true;
}

CatalogueIndex::Page CatalogueIndex::Find(const repo::CatalogueFilter& f, uint64_t offset, uint64_t limit) const {
  Page out;
  std::shared_lock lk(mu_);
  auto end = lines_.upper_bound(keyOf(f.ShopID, 0xFFFFFFFFu));
  for (auto it = lines_.lower_bound(keyOf(f.ShopID, 0)); it != end; ++it) {
    uint64_t product = it->first & 0xFFFFFFFFu;
    if (!matches(it->second, product, f)) continue;
    if (out.count >= offset && out.ids.size() < limit) out.ids.push_back(product);
    ++out.count;
  }
  return out;
}

std::vector<uint64_t> CatalogueIndex::After(const repo::CatalogueFilter& f, uint64_t afterID, uint64_t limit) const {
  std::vector<uint64_t> out;
  if (afterID >= 0xFFFFFFFFu) return out;
  std::shared_lock lk(mu_);
  auto end = lines_.upper_bound(keyOf(f.ShopID, 0xFFFFFFFFu));
  for (auto it = lines_.upper_bound(keyOf(f.ShopID, afterID)); it != end && out.size() < limit; ++it) {
    uint64_t product = it->first & 0xFFFFFFFFu;
    if (matches(it->second, product, f)) out.push_back(product);
  }
  return out;
}

std::optional<model::CatalogueEntry> CatalogueIndex::Entry(uint64_t shopID, uint64_t productID) const {
  std::shared_lock lk(mu_);
  auto it = lines_.find(keyOf(shopID, productID));
  if (it == lines_.end()) return std::nullopt;
  return model::CatalogueEntry{shopID, productID, it->second.langs, it->second.outdated, {}};
}

}  // namespace catalogueService
