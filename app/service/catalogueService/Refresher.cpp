// The rebuild loop of the catalogue's lines.
#include "app/service/catalogueService/Refresher.hpp"

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/service/catalogueService/CatalogueService.hpp"
#include "log/Log.hpp"

namespace catalogueService {

Refresher::Refresher(std::chrono::milliseconds interval) : interval_(interval), thread_([this] { run(); }) {}

Refresher::~Refresher() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void Refresher::run() {
  auto stopped = [this] {
    std::lock_guard lk(mu_);
    return stop_;
  };
  while (!stopped()) {
    if (auto db = db::DB) {
      auto start = std::chrono::steady_clock::now();
      auto seen = CatalogueService(db).Rebuild(stopped);
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!seen) logger::Print("Warning: product list not rebuilt: " + seen.error().Message());
      else if (!stopped()) logger::Print(fmt::format("Product list rebuilt: {} products in {:.1f}s", *seen, took.count()));
    }
    std::unique_lock lk(mu_);
    wake_.wait_for(lk, interval_, [this] { return stop_; });
  }
}

}  // namespace catalogueService
