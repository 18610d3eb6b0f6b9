// The catalogue's lines held in memory for the product list: filtered, counted and paged here, in
// a few milliseconds for 100,000 products, instead of by a scan in the database per request.
// kelmo_catalogue_products stays the truth: every transaction that changes lines first takes the
// next generation from kelmo_catalogue_state and stamps its lines with it; before each use the
// index reads the current generation and the lines stamped after the one it holds. The
// generation row is locked until commit, so a generation that can be read has every line of it
// and of all before it committed: no change is missed, whichever instance made it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "app/repo/CatalogueRepo.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace catalogueService {

class CatalogueIndex {
 public:
  // Takes in the lines changed since the last look over db (all of them at the first look, over
  // another handle than before, or when the generation went back, as after a restored backup).
  errors::Error Sync(const std::shared_ptr<sql::Pool>& db);
  // Product ids of the shop matching f in ascending order: the page after offset, and the count
  // of all that match.
  struct Page {
    std::vector<uint64_t> ids;
    uint64_t count = 0;
  };
  Page Find(const repo::CatalogueFilter& f, uint64_t offset, uint64_t limit) const;
  // The ids matching f above afterID, ascending, at most limit.
  std::vector<uint64_t> After(const repo::CatalogueFilter& f, uint64_t afterID, uint64_t limit) const;
  // The line of a product, if the index has it.
  std::optional<model::CatalogueEntry> Entry(uint64_t shopID, uint64_t productID) const;

 private:
  // One product: a small record in a contiguous array per shop, its folded names in the shop's arena,
  // so that a filter over 100,000 products reads a few megabytes in order. Languages below 64 are
  // bits; higher ones, which shops rarely have, go to the wide lists.
  struct Line {
    uint32_t product = 0;
    uint32_t keyLen = 0;
    uint64_t keyOff = 0;
    uint64_t langs = 0;
    uint64_t outdated = 0;
    uint64_t generation = 0;
    std::vector<uint64_t> wideLangs;
    std::vector<uint64_t> wideOutdated;
  };
  struct Shop {
    std::vector<Line> lines;  // ascending product
    std::string arena;        // the keys; rewritten without the dead ones when they are most of it
    size_t liveKeys = 0;
  };
  static bool hasLang(const Line& l, uint64_t lang, bool outdated);
  static bool matches(const Shop& s, const Line& l, const repo::CatalogueFilter& f);
  void apply(repo::StampedEntry& e);
  static void compact(Shop& s);

  mutable std::shared_mutex mu_;  // never held across a statement
  std::map<uint64_t, Shop> shops_;
  uint64_t generation_ = 0;
  bool loaded_ = false;
  std::weak_ptr<sql::Pool> pool_;  // known by its control block, as in repo::TableGuard
};

// The process's index.
CatalogueIndex& Index();

}  // namespace catalogueService
